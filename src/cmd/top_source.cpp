// top's rows and notices: the collector's API, the JSONL file, the configuration.
#include "cmd/top_source.h"

#include <fmt/format.h>
#include <simdjson.h>

#include <chrono>
#include <limits>

#include "api/token.h"
#include "base/fd.h"
#include "base/line_reader.h"
#include "base/term_text.h"
#include "base/text.h"
#include "cmd/health.h"
#include "cmd/http_get.h"
#include "config/config.h"
#include "intake/trace_json.h"

namespace cmd {
namespace {

// Gathers the rows top shows, and the text that takes their place when there are none. Rows come
// by one of two routes: sladyZAPI signs a token through tokenLokalny, requests /api/v1/traces and
// passes the body to parseTracesAnswer, while readRecentTraces decodes a JSONL file line by line.
// The health functions each make their own request to /api/v1/health, so they can be called in any
// order. Nothing is cached between calls: the configuration is loaded again whenever a secret is
// needed.
constexpr size_t kMaxAnswer = 64 << 20;
constexpr size_t kMaxHealth = 1 << 20;
constexpr size_t kMaxLine = 1 << 20;

// The connect limit equals the total one, so a slow connect may use up the whole allowance: 3 s
// for a health check, 5 s for the trace list.
HttpGetOptions withTimeout(std::chrono::seconds t) {
  HttpGetOptions o;
  o.connect_timeout = t;
  o.total_timeout = t;
  return o;
}

using simdjson::dom::element;
using simdjson::dom::object;

// Each reader fails on a value of the wrong type and leaves out what is missing or null, as a
// typed decoder would.
bool getInt(const object& o, std::string_view key, int64_t min, int64_t max, int64_t& out) {
  element e;
  // Succeeds with out untouched, so the caller's initial value stands: an entry without db_count
  // keeps 0.
  if (o[key].get(e) != simdjson::SUCCESS || e.is_null()) return true;
  int64_t v = 0;
  // simdjson does not convert here: 12.5 or "12" fails, and so does the whole entry.
  if (e.get_int64().get(v) != simdjson::SUCCESS || v < min || v > max) return false;
  out = v;
  return true;
}

bool getDouble(const object& o, std::string_view key, double& out) {
  element e;
  if (o[key].get(e) != simdjson::SUCCESS || e.is_null()) return true;
  // Unlike get_int64, get_double also converts whole numbers, so a duration written as 12 is read
  // as 12.0.
  return e.get_double().get(out) == simdjson::SUCCESS;
}

bool getString(const object& o, std::string_view key, std::string& out) {
  element e;
  if (o[key].get(e) != simdjson::SUCCESS || e.is_null()) return true;
  std::string_view v;
  if (e.get_string().get(v) != simdjson::SUCCESS) return false;
  // The view points into the parser's memory, which is gone once parseTracesAnswer returns, so the
  // text is copied.
  out = std::string(v);
  return true;
}

bool readEntry(const object& o, topEntry& r) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  int64_t status = 0, db = 0, http = 0, n1 = 0, wp = 0;
  // The chain stops at the first field of a wrong type and leaves r half filled; the caller must
  // drop r when this returns false. The limits span the whole int64_t range, so range is dealt
  // with by the clamping below, not here.
  const bool ok = getInt(o, "timestamp", kMin, kMax, r.Ts) && getString(o, "host", r.Host) &&
                  getString(o, "uri", r.URI) && getInt(o, "status", kMin, kMax, status) &&
                  getDouble(o, "duration_ms", r.DurationMs) &&
                  getInt(o, "db_count", kMin, kMax, db) && getDouble(o, "db_ms", r.DBMs) &&
                  getInt(o, "http_count", kMin, kMax, http) &&
                  getDouble(o, "http_ms", r.HTTPMs) && getString(o, "level", r.Level) &&
                  getInt(o, "n1", kMin, kMax, n1) && getInt(o, "wp", kMin, kMax, wp) &&
                  getInt(o, "error_count", kMin, kMax, r.Errors);
  if (!ok) return false;
  // The columns are 16-bit counters; anything outside shows as its low bits would mislead.
  auto u16 = [](int64_t v) { return static_cast<uint16_t>(v < 0 ? 0 : (v > 65535 ? 65535 : v)); };
  // A count of 70000 becomes 65535, where a plain cast would give 4464; -1 becomes 0.
  r.Status = u16(status);
  r.DBCount = u16(db);
  r.HTTPCount = u16(http);
  // Just the value 1 sets a flag; a missing field, 0 or 2 leaves it off.
  r.N1 = n1 == 1;
  r.WP = wp == 1;
  return true;
}

}  // namespace

std::string QueryEscape(const std::string& s) {
  std::string out;
  for (char ch : s) {
    // Where char is signed, a byte above 0x7F would be negative and format as a signed number.
    // Escaping goes byte by byte, so the two UTF-8 bytes of "ż" become "%C5%BC".
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string sprawdzKolektor(const std::string& addr) {
  auto answer = HttpGet(CollectorURL(addr, "/api/v1/health"), withTimeout(std::chrono::seconds(3)),
                        kMaxHealth);
  const std::string safe = base::TermSafe(addr);
  // No answer at all leads to advice on starting the collector; an answer with another status
  // means something is listening there, so just the status is reported.
  if (!answer) {
    return "vembra top: the collector is not answering on " + safe + " (" +
           base::TermSafe(answer.Err().Message()) + ")\n" +
           "  Start it:        systemctl start vembra-collector\n" +
           "  Without systemd: vembra-collector serve -c /etc/vembra/collector.toml -addr " + safe +
           "\n" + "  Check the setup: vembra status\n" +
           "  Or read a JSONL file instead:  vembra top -f /path/to/vembra.jsonl";
  }
  if (answer->status == 200) return "";
  return fmt::format("vembra top: the collector on {} answered {} on /api/v1/health", safe,
                     answer->status);
}

bool parseTracesAnswer(const std::string& body, int64_t since, std::vector<topEntry>* rows,
                       std::string* error) {
  // The elements and objects below are views into this parser's document, so it has to outlive the
  // loop over the list.
  simdjson::dom::parser parser;
  // simdjson may read beyond the end of its input, so the body is copied into a buffer with the
  // padding it requires.
  simdjson::padded_string padded(body);
  element root;
  if (auto err = parser.parse(padded).get(root); err != simdjson::SUCCESS) {
    *error = simdjson::error_message(err);
    return false;
  }
  object o;
  if (root.get_object().get(o) != simdjson::SUCCESS) {
    *error = "the answer is not a JSON object";
    return false;
  }
  element traces;
  // A missing or null list counts as an empty one, not as an error.
  if (o["traces"].get(traces) != simdjson::SUCCESS || traces.is_null()) return true;
  simdjson::dom::array list;
  if (traces.get_array().get(list) != simdjson::SUCCESS) {
    *error = "\"traces\" is not a list";
    return false;
  }
  for (element e : list) {
    object t;
    topEntry r;
    if (e.get_object().get(t) != simdjson::SUCCESS || !readEntry(t, r)) {
      *error = "a trace in the list has fields of the wrong type";
      return false;
    }
    // An entry without a timestamp still has 0 here and is kept, as its age is unknown. With since
    // at 1000, an entry at 999 is dropped and one at 1000 stays.
    if (r.Ts <= 0 || r.Ts >= since) rows->push_back(std::move(r));
  }
  return true;
}

APIRows sladyZAPI(const std::string& addr, const std::string& config_path,
                  const Installation& inst, int64_t window_s, const std::string& domain,
                  int64_t limit, int64_t now) {
  APIRows out;
  // The division drops the part of a minute and 2 is added, so a window of 90 s asks for 1 + 2 =
  // 3. The surplus is removed by parseTracesAnswer, which compares with the exact second.
  std::string url = CollectorURL(
      addr, fmt::format("/api/v1/traces?window={}&limit={}", window_s / 60 + 2, 8 * limit));
  if (!domain.empty()) url += "&domain=" + QueryEscape(domain);
  HttpGetOptions opts = withTimeout(std::chrono::seconds(5));
  // Without a token the request still goes out, with no Authorization header; a 401 then shows
  // that one was needed.
  if (const std::string token = tokenLokalny(config_path, inst); !token.empty()) {
    opts.headers.push_back("Authorization: Bearer " + token);
  }
  auto answer = HttpGet(url, opts, kMaxAnswer);
  if (!answer) {
    out.note = "vembra top: the collector stopped answering (" +
               base::TermSafe(answer.Err().Message()) + ")";
    return out;
  }
  // Tested before the general status check, so that the user gets advice about the secret and the
  // caller sees unauthorized set.
  if (answer->status == 401) {
    out.note = unsignedTokenMessage(config_path, inst);
    out.unauthorized = true;
    return out;
  }
  if (answer->status != 200) {
    out.note = fmt::format("vembra top: /api/v1/traces answered {}", answer->status);
    return out;
  }
  // A body cut at kMaxAnswer would fail to parse as JSON, so the real reason is given first.
  if (answer->truncated) {
    out.note = "vembra top: could not read the collector response (the answer is too long)";
    return out;
  }
  std::string error;
  if (!parseTracesAnswer(answer->body, now - window_s, &out.rows, &error)) {
    // Entries read before the faulty one are already in the list; clearing them keeps a partial
    // list from being shown beside the note.
    out.rows.clear();
    out.note = "vembra top: could not read the collector response (" + base::TermSafe(error) + ")";
  }
  return out;
}

std::vector<topEntry> readRecentTraces(const std::string& path, int64_t window_s,
                                       const std::string& domain, int64_t now) {
  std::vector<topEntry> rows;
  auto fd = base::OpenForReading(path);
  if (!fd) return rows;
  const int64_t since = now - window_s;
  intake::TraceDecoder decoder;
  intake::Trace t;
  base::LineReader reader(fd->get(), kMaxLine);
  base::ForEachLine(reader, [&](std::string_view raw) {
    const std::string_view line = base::TrimSpace(raw);
    // Returning from the lambda skips just this line, so a line that does not decode does not stop
    // the reading.
    if (line.empty() || !decoder.Decode(line, &t)) return;
    if (t.Ts < since) return;
    if (!domain.empty() && t.Host.find(domain) == std::string::npos) return;
    topEntry r;
    r.Host = t.Host;
    r.URI = t.URI;
    r.Level = t.Level;
    r.DurationMs = t.DurationMs;
    // Without a count the time stays 0 as well, so the two values are taken over together or not
    // at all.
    if (t.DBCount) {
      r.DBCount = *t.DBCount;
      r.DBMs = t.DBMs;
    }
    if (t.HTTPCount) {
      r.HTTPCount = *t.HTTPCount;
      r.HTTPMs = t.HTTPMs;
    }
    r.Status = t.Status;
    r.N1 = t.N1 == 1;
    r.WP = t.WP == 1;
    r.Errors = static_cast<int64_t>(t.Errors.size());
    r.Ts = t.Ts;
    rows.push_back(std::move(r));
  });
  return rows;
}

namespace {

// A configuration that does not load is treated as one without a secret, so FindServiceSecret is
// still asked about the installation.
ServiceSecret secretFor(const std::string& config_path, const Installation& inst) {
  auto cfg = config::LoadConfig(config_path);
  return FindServiceSecret(cfg ? cfg->Auth.Secret : std::string(), inst);
}

}  // namespace

std::string unsignedTokenMessage(const std::string& config_path, const Installation& inst) {
  std::string msg =
      "vembra top: the collector requires authentication and the token could not be signed.\n"
      "  Run as root, or point at the config:  vembra top -c /etc/vembra/collector.toml";
  const ServiceSecret s = secretFor(config_path, inst);
  // sladyZAPI comes here after a 401. If a secret is found even so, the token was probably signed
  // with one the collector does not use, hence the question about the installation.
  if (!s.secret.empty()) {
    msg += "\n  The secret from " + base::TermSafe(s.source) +
           " is not the collector's: is the collector on this address this installation?";
  } else if (!s.problem.empty()) {
    msg += "\n  " + base::TermSafe(s.problem) + " (readable by root and the group " +
           std::string(kServiceUser) + ")";
  } else {
    msg += "\n  No secret found in " + base::TermSafe(config_path) + " (auth.secret), " +
           "$VEMBRA_JWT_SECRET or " + base::TermSafe(inst.SecretEnvPath());
  }
  return msg;
}

bool collectorRequiresToken(const std::string& addr) {
  auto answer = HttpGet(CollectorURL(addr, "/api/v1/health"), withTimeout(std::chrono::seconds(3)),
                        kMaxHealth);
  if (!answer || answer->status != 200) return false;
  auto h = ParseHealth(answer->body);
  return h && h->auth_enabled;
}

std::string tokenLokalny(const std::string& config_path, const Installation& inst) {
  const std::string secret = secretFor(config_path, inst).secret;
  if (secret.empty()) return "";
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  // The token expires 60 s after it is issued. sladyZAPI signs a new one for each request, so it
  // need not last longer.
  auto token = api::GenerateToken(secret, "vembra-top", "admin", {}, now + 60, now);
  // A signing failure looks the same to the caller as having no secret: an empty string.
  return token ? *token : "";
}

PlanState odrzuconePrzezPlan(const std::string& addr) {
  auto answer = HttpGet(CollectorURL(addr, "/api/v1/health"), withTimeout(std::chrono::seconds(3)),
                        kMaxHealth);
  // The default state has no drops and no exhausted plan, so a failed health check raises neither
  // plan notice in RenderTopFrame.
  if (!answer || answer->status != 200) return {};
  auto h = ParseHealth(answer->body);
  if (!h) return {};
  return PlanState{h->cloud.dropped_quota, h->cloud.plan_exhausted};
}

bool cloudSkonfigurowany(const std::string& config_path) {
  auto cfg = config::LoadConfig(config_path);
  return cfg && cfg->Cloud.Enabled && !cfg->Cloud.ServerKey.empty();
}

}  // namespace cmd
