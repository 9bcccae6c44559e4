// The alert list, count and acknowledgement; diagnostics and its downloadable report; and the
// health summary that the dashboard and the operator tools read.
#include <fmt/format.h>

#include <string>

#include "api/api.h"
#include "api/auth.h"
#include "api/json_list.h"
#include "api/query.h"
#include "api/scope.h"
#include "base/json_writer.h"
#include "base/version.h"
#include "diagnostics/diagnostics.h"
#include "diagnostics/report.h"

namespace api {

using storage::Db;
using storage::EachRow;
using storage::Stmt;

namespace {

// Writes one element of the alert list. Each statement joins a key and its value with the comma
// operator, so the unbraced if before ack_at covers both; split by a semicolon, the value would be
// written without its key. An alert that has no acknowledgement time gets no ack_at at all, rather
// than a null or a 0.
void writeAlert(base::JsonWriter& w, const storage::AlertEvent& a) {
  w.BeginObject();
  w.Key("id"), w.Int(a.ID);
  w.Key("rule_name"), w.String(a.RuleName);
  w.Key("severity"), w.String(a.Severity);
  w.Key("metric"), w.String(a.Metric);
  w.Key("current_value"), w.Float(a.CurrentValue);
  w.Key("threshold_value"), w.Float(a.ThresholdValue);
  w.Key("domain"), w.String(a.Domain);
  w.Key("message"), w.String(a.Message);
  w.Key("created_at"), w.Int(a.CreatedAt);
  w.Key("acknowledged"), w.Bool(a.Acknowledged);
  if (a.AckAt) w.Key("ack_at"), w.Int(*a.AckAt);
  w.EndObject();
}

// The endpoint and last_error are left out while empty, backoff_until and server_sample_rate while
// 0, so a reader must treat these four as optional. last_send_at and last_status are written even
// when they are 0.
void writeCloud(base::JsonWriter& w, const collector::CloudStatus& c) {
  w.BeginObject();
  w.Key("enabled"), w.Bool(c.Enabled);
  if (!c.Endpoint.empty()) w.Key("endpoint"), w.String(c.Endpoint);
  w.Key("connected"), w.Bool(c.Connected);
  w.Key("auth_failed"), w.Bool(c.AuthFailed);
  w.Key("plan_exhausted"), w.Bool(c.PlanExhausted);
  w.Key("last_send_at"), w.Int(c.LastSendAt);
  if (!c.LastError.empty()) w.Key("last_error"), w.String(c.LastError);
  w.Key("last_status"), w.Int(c.LastStatus);
  if (c.BackoffUntil != 0) w.Key("backoff_until"), w.Int(c.BackoffUntil);
  w.Key("trace_sample_rate"), w.Int(c.TraceSampleRate);
  if (c.ServerSampleRate != 0) w.Key("server_sample_rate"), w.Int(c.ServerSampleRate);
  w.Key("sent_traces"), w.Int(c.SentTraces);
  w.Key("sent_aggregates"), w.Int(c.SentAggregates);
  w.Key("dropped_traces"), w.Int(c.DroppedTraces);
  w.Key("dropped_quota"), w.Int(c.DroppedQuota);
  w.Key("buffered_files"), w.Int(c.BufferedFiles);
  w.Key("buffered_bytes"), w.Int(c.BufferedBytes);
  w.Key("pending_traces"), w.Int(c.PendingTraces);
  w.Key("sites"), w.Int(c.Sites);
  w.Key("control_messages"), w.Int(c.ControlMessages);
  w.EndObject();
}

void writeOtlp(base::JsonWriter& w, const collector::ExportStatus& o) {
  w.BeginObject();
  w.Key("enabled"), w.Bool(o.Enabled);
  // A disabled exporter answers with enabled alone. The object must still be closed on this early
  // way out, or the members handleHealth writes next would land inside it.
  if (!o.Enabled) return w.EndObject();
  if (!o.Endpoint.empty()) w.Key("endpoint"), w.String(o.Endpoint);
  if (!o.Protocol.empty()) w.Key("protocol"), w.String(o.Protocol);
  w.Key("exported_traces"), w.Int(o.ExportedTraces);
  w.Key("exported_spans"), w.Int(o.ExportedSpans);
  w.Key("failed_requests"), w.Int(o.FailedRequests);
  w.Key("dropped_traces"), w.Int(o.DroppedTraces);
  w.Key("skipped_traces"), w.Int(o.SkippedTraces);
  w.Key("rejected_spans"), w.Int(o.RejectedSpans);
  w.Key("buffered_files"), w.Int(o.BufferedFiles);
  w.Key("buffered_bytes"), w.Int(o.BufferedBytes);
  w.Key("queued_traces"), w.Int(o.QueuedTraces);
  w.Key("last_status"), w.Int(o.LastStatus);
  if (!o.LastError.empty()) w.Key("last_error"), w.String(o.LastError);
  w.Key("last_export_at"), w.Int(o.LastExportAt);
  if (o.BackoffUntil != 0) w.Key("backoff_until"), w.Int(o.BackoffUntil);
  w.EndObject();
}

void writeInput(base::JsonWriter& w, const collector::InputStatus& in) {
  w.BeginObject();
  w.Key("mode"), w.String(in.Mode);
  w.Key("shm_path"), w.String(in.SHMPath);
  w.Key("jsonl_path"), w.String(in.JSONLPath);
  w.Key("glob"), w.Bool(in.Glob);
  w.Key("rings");
  // Null and an empty array differ here: null says that the status carries no ring list, [] that
  // it carries one with no rings in it.
  if (!in.Rings) {
    w.Null();
  } else {
    w.BeginArray();
    for (const collector::RingStatus& s : *in.Rings) {
      w.BeginObject();
      w.Key("path"), w.String(s.Path);
      w.Key("version"), w.Uint(s.Version);
      w.Key("records"), w.Uint(s.Records);
      w.Key("drops"), w.Uint(s.Drops);
      w.Key("fill_pct"), w.Float(s.FillPct);
      w.EndObject();
    }
    w.EndArray();
  }
  // Unlike rings, this key is missing when there is nothing to tell. handleHealth turns the same
  // entries into degraded reasons, there without the fix.
  if (!in.Unreadable.empty()) {
    w.Key("unreadable");
    w.BeginArray();
    for (const collector::InputProblem& p : in.Unreadable) {
      w.BeginObject();
      w.Key("path"), w.String(p.Path);
      w.Key("error"), w.String(p.Error);
      if (!p.Fix.empty()) w.Key("fix"), w.String(p.Fix);
      w.EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
}

// The domain as it may stand in a quoted file name: letters, digits and ".-_:" are kept, any
// other byte (a quote, a line end, a path separator) becomes "_".
std::string fileNamePart(std::string_view s) {
  std::string out;
  for (char c : s) {
    // The ranges are spelled out so that the result does not depend on the locale. Bytes of a
    // multi-byte character match none of them and are replaced one by one, so the output is as
    // long as the input: a/b"c becomes a_b_c, and a two-byte letter becomes two underscores.
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '.' || c == '-' || c == '_' || c == ':';
    out += keep ? c : '_';
  }
  return out;
}

}  // namespace

Response API::handleAlerts(const Request& r) const {
  const int64_t limit = queryInt(r, "limit", 50);
  // Only the number 1 adds acknowledged alerts to the list; 0, the default, and other numbers such
  // as 2 leave them out.
  const bool include_ack = queryInt(r, "ack", 0) == 1;
  const std::string severity = r.QueryText("severity");
  auto alerts = store_.GetAlerts(limit, include_ack, severity, Restriction(r));
  if (!alerts) return ErrorResponse(500, alerts.Err().Message());
  std::string out;
  base::JsonWriter w(out);
  w.BeginObject();
  w.Key("alerts");
  WriteListOrNull(w, *alerts, [&](const storage::AlertEvent& a) { writeAlert(w, a); });
  // This is the length of the list just written, after the limit and the severity filter. The
  // number of active alerts comes from handleAlertCount instead.
  w.Key("count"), w.Int(static_cast<int64_t>(alerts->size()));
  w.EndObject();
  return JSONResponse(std::move(out));
}

Response API::handleAlertCount(const Request& r) const {
  base::Result<int64_t> count = store_.GetActiveAlertCount(Restriction(r));
  if (!count) return ErrorResponse(500, count.Err().Message());
  std::string out;
  base::JsonWriter w(out);
  w.BeginObject();
  w.Key("count"), w.Int(*count);
  w.EndObject();
  return JSONResponse(std::move(out));
}

// Acknowledging needs only an id, which says nothing about the domain it belongs to. For a
// restricted token the alert's domain is therefore looked up first and checked before anything is
// written; an unrestricted token skips the lookup.
Response API::handleAlertAck(const Request& r) const {
  const auto id = ParseInt(r.Param("id"));
  if (!id) return ErrorResponse(400, "invalid alert id");
  if (const storage::HostRestriction restriction = Restriction(r); restriction.Restricted()) {
    // Stays unset when no row has the id, which an empty string could not tell apart from an alert
    // stored with an empty domain.
    std::optional<std::string> domain;
    base::Status s = read([&](Db& db) {
      return EachRow(db, "SELECT domain FROM alerts WHERE id = ?", {*id},
                     [&](const Stmt& st) { domain = st.Text(0); });
    });
    if (!s) return ErrorResponse(500, s.Err().Message());
    // An unknown id and an alert of another domain get the same 403, so a restricted token cannot
    // tell from the answer which ids exist. A failed lookup has already answered 500 above, so it
    // never reaches the write.
    if (!domain || !restriction.Allows(*domain)) return ErrorResponse(403, kDomainNotAllowed);
  }
  if (auto s = store_.AcknowledgeAlert(*id); !s) return ErrorResponse(500, s.Err().Message());
  std::string out;
  base::JsonWriter w(out);
  w.BeginObject();
  w.Key("ok"), w.Bool(true);
  w.Key("id"), w.Int(*id);
  w.EndObject();
  return JSONResponse(std::move(out));
}

Response API::handleDiagnostics(const Request& r) const {
  std::string given = r.Param("domain");
  // The domain in the path wins over the one in the query. When both are empty, DefaultDomain
  // decides, and its refusal has to be returned before choice.domain is used.
  if (given.empty()) given = r.QueryText("domain");
  DomainChoice choice = DefaultDomain(r, given);
  if (choice.refusal) return std::move(*choice.refusal);
  const Scope scope = ReadScope(r, now());
  const int64_t window = scope.window;
  auto ctx =
      diagnostics::LoadTracesForDiag(store_, choice.domain, window, scope.restriction);
  if (!ctx) return ErrorResponse(500, ctx.Err().Message());
  std::string out;
  base::JsonWriter w(out);
  // With no traces in the window the engine is not run and a short answer is written by hand. Its
  // health_score of 100 then means that nothing was found to judge, which trace_count 0 tells
  // apart from a healthy site.
  if (ctx->TotalReqs == 0) {
    w.BeginObject();
    w.Key("domain"), w.String(choice.domain);
    w.Key("window_min"), w.Int(window);
    w.Key("trace_count"), w.Int(0);
    w.Key("findings"), w.BeginArray(), w.EndArray();
    w.Key("health_score"), w.Int(100);
    w.Key("summary"), w.String("No traces found for the specified domain and time window.");
    w.EndObject();
    return JSONResponse(std::move(out));
  }
  diagnostics::DiagReport report = diagnostics::NewDiagEngine().Analyze(*ctx);
  // Set before the report is written, so that it names the window that ReadScope settled on, the
  // same value the short answer above gives as window_min.
  report.WindowMin = window;
  diagnostics::WriteDiagReportJSON(w, report);
  return JSONResponse(std::move(out));
}

// The domain comes from the path alone and is checked directly, without the fallback to a single
// allowed domain that handleDiagnostics has. There is no short answer for an empty window either:
// the engine runs on the empty context and the client still gets a file.
Response API::handleDiagReport(const Request& r) const {
  const std::string domain = r.Param("domain");
  const Scope scope = ReadScope(r, now());
  if (!scope.restriction.Allows(domain)) return ErrorResponse(403, kDomainNotAllowed);
  const int64_t window = scope.window;
  auto ctx = diagnostics::LoadTracesForDiag(store_, domain, window, scope.restriction);
  if (!ctx) return ErrorResponse(500, ctx.Err().Message());
  diagnostics::DiagReport report = diagnostics::NewDiagEngine().Analyze(*ctx);
  report.WindowMin = window;

  const std::string format = r.QueryText("format");
  const diagnostics::ReportFormat f = diagnostics::ParseReportFormat(format);
  const bool anonymize = r.QueryText("anonymize") == "1";
  // Markdown is the starting point and only HTML and plain text replace it. Type and extension
  // must change together and agree with f, because RenderReport picks the body's format from f
  // alone.
  std::string_view type = "text/markdown; charset=utf-8", ext = "md";
  if (f == diagnostics::ReportFormat::kHTML) {
    type = "text/html; charset=utf-8", ext = "html";
  } else if (f == diagnostics::ReportFormat::kText) {
    type = "text/plain; charset=utf-8", ext = "txt";
  }
  Response resp;
  resp.SetHeader("Content-Type", std::string(type));
  // The domain is request input placed inside a quoted header value, where a quote would end the
  // file name early, hence fileNamePart. For shop.example as HTML the name ends in
  // "-shop.example.html".
  resp.SetHeader("Content-Disposition", fmt::format("attachment; filename=\"vembra-report-{}.{}\"",
                                                    fileNamePart(domain), ext));
  resp.body = diagnostics::RenderReport(report, f, anonymize);
  return resp;
}

base::Result<int64_t> API::storedTraces() const {
  // The count travels through the cache as an answer: 200 with the number, or the error's text
  // under another status (not kept, so the next request counts afresh). Never an error for a
  // deadline: a count cut short by it shows as 0. The key is no request target.
  const Response counted = answers_.Get("health:traces", [&] {
    // Created inside the callback, so it covers just this count and only runs when the cache has
    // no answer to give.
    const storage::ReadDeadline deadline(query_timeout_);
    base::Result<int64_t> n = store_.GetTraceCount();
    Response r;
    if (n) {
      r.body = std::to_string(*n);
    } else {
      // This status never reaches a client. It marks the body as error text for the check after
      // the cache call.
      r.status = 503;
      r.body = n.Err().Message();
    }
    return r;
  });
  // The status must be tested before the conversion: std::stoll throws on a body that holds an
  // error text instead of digits.
  if (counted.status != 200) return base::Error(counted.body);
  return std::stoll(counted.body);
}

Response API::handleHealth(const Request&) const {
  const base::Result<int64_t> traces = storedTraces();
  const IngestCounters& in = ingest_;
  // The counters are loaded one after the other, not as one snapshot, so a batch that arrives in
  // between may show in one number and not yet in another.
  const int64_t batches = in.batches.load(), traces_in = in.traces.load(),
                dropped = in.dropped.load(), duplicates = in.duplicates.load(),
                rejected = in.rejected.load();
  const collector::CloudStatus cloud = cloud_->CloudStatus();
  // Taken once and used twice, for the input object and for the unreadable-input reasons, so that
  // both parts of the answer describe the same moment.
  const collector::InputStatus input = metrics_->Input();

  std::string out;
  base::JsonWriter w(out);
  w.BeginObject();
  w.Key("auth_enabled"), w.Bool(!secret_.empty());
  w.Key("cloud"), writeCloud(w, cloud);
  w.Key("ingest");
  w.BeginObject();
  w.Key("batches"), w.Int(batches);
  w.Key("traces"), w.Int(traces_in);
  w.Key("dropped"), w.Int(dropped);
  w.Key("duplicates"), w.Int(duplicates);
  w.Key("rejected"), w.Int(rejected);
  w.EndObject();
  if (!input.Mode.empty() || !input.SHMPath.empty()) w.Key("input"), writeInput(w, input);
  w.Key("otlp"), writeOtlp(w, cloud_->OtlpStatus());
  // Degraded, with every reason, while something keeps traces from being stored: writes that
  // fail, a store that cannot even be read, an input that exists but cannot be read, rings whose
  // writers dropped traces lately. No traffic yet is not a reason.
  std::vector<std::string> reasons;
  // Both branches report storage trouble, so at most one of them adds a reason: a failed count is
  // named only when the metrics side has no trouble of its own to tell.
  if (std::optional<std::string> trouble = metrics_->StorageTrouble()) {
    reasons.push_back("storage unavailable: " + *trouble);
  } else if (!traces) {
    reasons.push_back("storage unavailable: count traces: " + traces.Err().Message());
  }
  if (std::optional<std::string> notice = store_.FileNotice()) reasons.push_back(*notice);
  for (const collector::InputProblem& p : input.Unreadable) {
    reasons.push_back(fmt::format("input {} cannot be read: {}", p.Path, p.Error));
  }
  if (const int64_t drops = metrics_->RecentRingDrops(); drops > 0) {
    reasons.push_back(fmt::format(
        "{} traces dropped by PHP in the last 5 minutes: the ring buffer was full", drops));
  }
  if (!reasons.empty()) {
    std::string joined;
    // The separator goes before each reason but the first, so "a" and "b" give "a; b". The joined
    // text and the list carry the same reasons, and both keys are missing when there are none.
    for (const std::string& r : reasons) joined += (joined.empty() ? "" : "; ") + r;
    w.Key("reason"), w.String(joined);
    w.Key("reasons");
    w.BeginArray();
    for (const std::string& r : reasons) w.String(r);
    w.EndArray();
  }
  w.Key("status"), w.String(reasons.empty() ? "ok" : "degraded");
  // A failed count leaves the key out instead of writing a made-up number.
  if (traces) w.Key("traces"), w.Int(*traces);
  w.Key("version"), w.String(base::kVersion);
  w.EndObject();
  return JSONResponse(std::move(out));
}

}  // namespace api
