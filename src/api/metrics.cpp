// The Prometheus text of /metrics: process counters on every scrape, the database block from a
// cache renewed at most every ten seconds.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "api/api.h"
#include "intake/trace.h"
#include "base/version.h"

namespace api {

using storage::Db;
using storage::EachRow;
using storage::Stmt;

namespace {

// Help is written as given, so it must stay on one line. The samples of the name have to follow
// directly, because the text format keeps the lines of one metric together.
void writeHelpType(std::string& b, std::string_view name, std::string_view help,
                   std::string_view type) {
  fmt::format_to(std::back_inserter(b), "# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

void writeCounter(std::string& b, std::string_view name, std::string_view help, int64_t v) {
  writeHelpType(b, name, help, "counter");
  fmt::format_to(std::back_inserter(b), "{} {}\n", name, v);
}

// The value arrives as finished text, so the caller picks its form: counts come through
// std::to_string, durations with a fixed number of decimals.
void writeGauge(std::string& b, std::string_view name, std::string_view help,
                std::string_view value) {
  writeHelpType(b, name, help, "gauge");
  fmt::format_to(std::back_inserter(b), "{} {}\n", name, value);
}

// A label value in double quotes with backslash escapes.
std::string labelValue(std::string_view v) {
  std::string out = "\"";
  for (char ch : v) {
    // Where char is signed, a byte of a UTF-8 sequence such as 0xC3 would be negative and pass the
    // c < 0x20 test as a control character. Unsigned, it reaches push_back unchanged.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out += "\"";
  return out;
}

// Writes a single sample carrying all the labels. Only label values go through labelValue; the
// metric name and the label keys are written raw and must already be valid names.
void writeGaugeLabels(std::string& b, std::string_view name, std::string_view help,
                      const std::vector<std::pair<std::string, std::string>>& labels,
                      std::string_view value) {
  writeHelpType(b, name, help, "gauge");
  std::string l;
  for (const auto& [k, v] : labels) {
    if (!l.empty()) l += ",";
    l += k + "=" + labelValue(v);
  }
  // Doubled braces are literal ones in fmt, so the label version with value 1.2 gives
  // name{version="1.2"} followed by the value.
  fmt::format_to(std::back_inserter(b), "{}{{{}}} {}\n", name, l, value);
}

}  // namespace

// Builds the whole answer in memory. Process figures are read anew for each scrape, and only the
// block appended at the end comes from the cache. The ingest counters are loaded one at a time, so
// they are not a snapshot of a single instant.
Response API::handleMetrics(const Request&) const {
  std::string b;
  const auto& m = *metrics_;
  writeCounter(b, "vembra_traces_read_total", "Total traces read from input", m.TracesRead());
  writeCounter(b, "vembra_traces_stored_total", "Total traces stored to database",
               m.TracesStored());
  writeCounter(b, "vembra_traces_failed_total", "Total traces that failed to parse or store",
               m.TracesFailed());
  writeCounter(b, "vembra_bytes_read_total", "Total bytes read from input", m.BytesRead());
  writeGauge(b, "vembra_ring_drops_total", "Total traces dropped due to ring buffer overflow",
             std::to_string(m.RingDrops()));
  writeGauge(b, "vembra_store_backlog_traces", "Traces read and not yet stored",
             std::to_string(m.StoreBacklogTraces()));
  writeGauge(b, "vembra_store_backlog_bytes",
             "Memory held by traces read and not yet stored, in bytes (collector.backlog_mb)",
             std::to_string(m.StoreBacklogBytes()));
  auto input = m.Input();
  // Without a ring list the gauge is written as 0 rather than left out, so the series does not
  // vanish.
  writeGauge(b, "vembra_ring_buffers_open", "Ring buffers currently open (shm_path glob mode)",
             std::to_string(input.Rings ? input.Rings->size() : 0));
  writeCounter(b, "vembra_ingest_batches_total", "Batches accepted on /api/v1/ingest",
               ingest_.batches.load());
  writeCounter(b, "vembra_ingest_traces_total", "Trace records accepted on /api/v1/ingest",
               ingest_.traces.load());
  writeCounter(b, "vembra_ingest_dropped_total",
               "Trace records skipped on /api/v1/ingest (malformed)", ingest_.dropped.load());
  writeCounter(b, "vembra_ingest_rejected_total",
               "Requests rejected on /api/v1/ingest (auth, size, format)",
               ingest_.rejected.load());
  writeCounter(b, "vembra_ingest_batch_ids_dropped_total",
               "Ingest batch ids forgotten before their 24 hours (id limit or size cap)",
               store_.BatchIdsDropped());
  // The OTLP series exist only while export is enabled, unlike the cloud series below, which are
  // written in either case. All of them come from one status object fetched here.
  if (const collector::ExportStatus o = cloud_->OtlpStatus(); o.Enabled) {
    writeCounter(b, "vembra_otlp_exported_traces_total", "Traces accepted by the OTLP backend",
                 o.ExportedTraces);
    writeCounter(b, "vembra_otlp_exported_spans_total", "Spans accepted by the OTLP backend",
                 o.ExportedSpans);
    writeCounter(b, "vembra_otlp_failed_requests_total",
                 "OTLP export requests not accepted (network errors and error answers)",
                 o.FailedRequests);
    writeCounter(b, "vembra_otlp_dropped_traces_total",
                 "Traces given up: refused by the OTLP backend or beyond the buffer's cap",
                 o.DroppedTraces);
    writeCounter(b, "vembra_otlp_skipped_traces_total",
                 "Traces not exported because export fell behind", o.SkippedTraces);
    writeCounter(b, "vembra_otlp_rejected_spans_total",
                 "Spans the OTLP backend rejected in partial successes", o.RejectedSpans);
    writeGauge(b, "vembra_otlp_buffered_files", "Undelivered OTLP batches in the on-disk buffer",
               std::to_string(o.BufferedFiles));
    writeGauge(b, "vembra_otlp_buffered_bytes", "Size of the OTLP on-disk buffer in bytes",
               std::to_string(o.BufferedBytes));
    writeGauge(b, "vembra_otlp_queued_traces", "Traces waiting in memory for OTLP export",
               std::to_string(o.QueuedTraces));
  }
  // The cloud shipper's backlog: what waits in memory and in the on-disk buffer while the
  // cloud cannot be reached, and what was given up. All zero when shipping is off.
  const collector::CloudStatus cs = cloud_->CloudStatus();
  writeGauge(b, "vembra_cloud_enabled", "Cloud shipping configured (1) or off (0)",
             cs.Enabled ? "1" : "0");
  writeGauge(b, "vembra_cloud_pending_traces", "Traces waiting in memory for the next cloud send",
             std::to_string(cs.PendingTraces));
  writeGauge(b, "vembra_cloud_buffered_files", "Undelivered cloud payloads in the on-disk buffer",
             std::to_string(cs.BufferedFiles));
  writeGauge(b, "vembra_cloud_buffered_bytes", "Bytes of undelivered cloud payloads on disk",
             std::to_string(cs.BufferedBytes));
  writeCounter(b, "vembra_cloud_dropped_traces_total",
               "Traces the cloud shipper gave up on (buffer full or refused)", cs.DroppedTraces);
  // The sense is inverted: trouble reported by the metrics object becomes 0.
  writeGauge(b, "vembra_storage_up", "1 while storage accepts writes, 0 while it refuses them",
             m.StorageTrouble() ? "0" : "1");
  // When the size cannot be measured both series are missing from this scrape, so a failure is not
  // mistaken for an empty database.
  if (auto size = store_.MeasureSize()) {
    writeGauge(b, "vembra_db_size_bytes", "Size of the database file in bytes",
               std::to_string(size->FileBytes));
    writeGauge(b, "vembra_wal_size_bytes", "Size of the database's write-ahead log in bytes",
               std::to_string(size->WALBytes));
  }
  double uptime =
      std::chrono::duration<double>(clock_() - start_).count();
  // Rounded to whole seconds: 12.6 is written as 13.
  writeGauge(b, "vembra_uptime_seconds", "Seconds since process start",
             fmt::format("{:.0f}", uptime));
  // The information is in the label; the constant 1 only gives the series a value, as is usual for
  // Prometheus info metrics.
  writeGaugeLabels(b, "vembra_info", "Vembra collector version info",
                   {{"version", base::kVersion}}, "1");
  b += cachedDBMetrics();

  Response r;
  r.SetHeader("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
  r.body = std::move(b);
  return r;
}

// The lock is held across the query, so scrapes arriving together wait for one run and share its
// text instead of each loading the database. Empty text means nothing was fetched yet.
// queryDBMetrics writes its headers whatever happens, so a run whose queries failed is cached for
// the full time as well.
std::string API::cachedDBMetrics() const {
  std::lock_guard lock(metrics_mu_);
  if (!metrics_data_.empty() && clock_() - metrics_fetched_ < kMetricsCacheTTL) {
    return metrics_data_;
  }
  metrics_data_ = queryDBMetrics();
  // Taken after the query, so that a slow run does not use up its own lifetime: one that starts at
  // second 5 and ends at second 8 is served until second 18.
  metrics_fetched_ = clock_();
  return metrics_data_;
}

// Gathers all figures inside one read call, then formats them from the locals. These start at
// zero, and a query that fails leaves its own at zero without stopping the later ones. The time
// limit is the smaller of query_timeout_ and kMetricsQueryTimeout, or the latter alone when
// query_timeout_ is zero or negative.
std::string API::queryDBMetrics() const {
  std::string b;
  // One hour back, in seconds. Only queries that bind it cover the last hour; the level counts,
  // the trace total and the slow query total span the whole tables.
  const int64_t cutoff = now() - 3600;
  int64_t requests = 0, domains = 0, errors = 0, n1 = 0, slow = 0;
  double avg = 0, max = 0, p95 = 0;
  std::string levels;
  // The block is left out piece by piece rather than failing the scrape of the counters.
  const storage::ReadDeadline deadline(query_timeout_ > std::chrono::steady_clock::duration::zero()
                                           ? std::min(query_timeout_, kMetricsQueryTimeout)
                                           : kMetricsQueryTimeout);
  read([&](Db& db) {
    // Levels are stored as given, but each series costs the scraper: texts outside the known
    // set share one "other" series, so that junk levels cannot multiply them.
    std::string lines;
    int64_t other = 0;
    base::Status ls = EachRow(
        db, "SELECT trace_level, COUNT(*) FROM traces GROUP BY trace_level", {},
        [&](const Stmt& s) {
          // With rows of 10 for a known level and 2 and 3 for two unknown texts, the output is one
          // line with 10 and one "other" line with 5.
          const std::string level = s.Text(0);
          if (!intake::IsKnownLevel(level)) {
            other += s.Int(1);
            return;
          }
          fmt::format_to(std::back_inserter(lines), "vembra_traces_total{{level={}}} {}\n",
                         labelValue(level), s.Int(1));
        });
    if (other > 0)
      fmt::format_to(std::back_inserter(lines), "vembra_traces_total{{level=\"other\"}} {}\n", other);
    // The lines are handed over only after the scan has succeeded, so a scan cut short does not
    // publish counts for some of the levels.
    if (ls) levels = std::move(lines);
    // Writes dst only on success, which is what keeps the zero default after a failure.
    auto integer = [&](std::string_view sql, std::vector<storage::SqlValue> args, int64_t* dst) {
      auto v = db.QueryInt(sql, args);
      if (v) *dst = *v;
    };
    // Binds the cutoff itself, so each statement passed in needs exactly one placeholder.
    auto real = [&](std::string_view sql, double* dst) {
      (void)EachRow(db, sql, {cutoff}, [&](const Stmt& s) { *dst = s.Double(0); });
    };
    integer("SELECT COUNT(*) FROM traces", {}, &requests);
    integer("SELECT COUNT(DISTINCT host) FROM traces WHERE timestamp >= ?", {cutoff}, &domains);
    // AVG and MAX yield NULL over no rows; COALESCE turns that into 0 for a quiet hour.
    real("SELECT COALESCE(AVG(duration_ms), 0) FROM traces WHERE timestamp >= ?", &avg);
    real("SELECT COALESCE(MAX(duration_ms), 0) FROM traces WHERE timestamp >= ?", &max);
    // This is the highest of the stored p95 values, not a p95 over the hour: buckets with 80 and
    // 120 report 120.
    real("SELECT COALESCE(MAX(p95_duration_ms), 0) FROM aggregates_1m WHERE bucket >= ?", &p95);
    integer("SELECT COUNT(*) FROM traces WHERE timestamp >= ? AND status >= 500", {cutoff},
            &errors);
    integer("SELECT COUNT(*) FROM traces WHERE timestamp >= ? AND n_plus_one = 1", {cutoff}, &n1);
    integer("SELECT COUNT(*) FROM slow_queries", {}, &slow);
    // The results leave through the captured locals; the returned value is discarded.
    return 0;
  });
  // The header is written once for all level samples, and also when there are none.
  writeHelpType(b, "vembra_traces_total", "Total traces in database by level", "gauge");
  b += levels;
  writeGauge(b, "vembra_requests_total", "Total requests in database", std::to_string(requests));
  writeGauge(b, "vembra_domains_active", "Distinct domains active in last hour",
             std::to_string(domains));
  writeGauge(b, "vembra_avg_duration_ms", "Average request duration in ms (last hour)",
             fmt::format("{:.2f}", avg));
  writeGauge(b, "vembra_max_duration_ms", "Max request duration in ms (last hour)",
             fmt::format("{:.2f}", max));
  writeGauge(b, "vembra_p95_duration_ms", "P95 request duration from latest aggregation",
             fmt::format("{:.2f}", p95));
  writeGauge(b, "vembra_errors_total", "Traces with HTTP status >= 500 (last hour)",
             std::to_string(errors));
  writeGauge(b, "vembra_n1_detections_total",
             "Traces with N+1 query pattern detected (last hour)", std::to_string(n1));
  writeGauge(b, "vembra_slow_queries_total", "Total slow query fingerprints tracked",
             std::to_string(slow));
  return b;
}

}  // namespace api
