// The [otlp] section: the OpenTelemetry environment variables that fill what the file leaves
// unset, the defaults, and the checks made before a daemon starts.
#include <fmt/format.h>

#include <charconv>

#include "base/duration.h"
#include "base/quote.h"
#include "base/text.h"
#include "config/config.h"

namespace config {

namespace {

// The variable's value, or empty when it is unset or empty.
std::string envText(const EnvLookup& env, const char* name) {
  // The lookup may return null for an unset variable, so it is tested before any text is built. A
  // value of only whitespace trims to nothing and then counts as unset.
  const char* v = env(name);
  return v != nullptr ? std::string(base::TrimSpace(v)) : std::string();
}

// Sets the order of precedence: a value from the file wins, then the variable, then the fallback.
// Without a fallback the field may stay empty.
void fill(std::string& field, const EnvLookup& env, const char* name, std::string_view fallback = {}) {
  if (!field.empty()) return;
  field = envText(env, name);
  if (field.empty()) field = fallback;
}

// Returns -1 for a character that is not a hex digit, since 0 is a valid result.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%XX" sequences decoded; a "%" not followed by two hex digits stays as it is.
std::string percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    // Both digits must lie inside the text: in "%4" the index i + 2 is past the end, so the "%" is
    // copied as it is.
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = hexDigit(s[i + 1]), lo = hexDigit(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // For "%2C", hi is 2 and lo is 12, giving 44, a comma.
        out.push_back(static_cast<char>(hi * 16 + lo));
        // With the loop's own increment this passes the whole sequence. Output is not decoded
        // again, so "%2541" becomes "%41".
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

}  // namespace

// Works on a copy and rejects nothing; bad values pass through to ValidateOtlpSettings.
OtlpConfig ResolveOtlpSettings(const OtlpConfig& file, const std::string& baseDir, EnvLookup env) {
  OtlpConfig o = file;
  if (o.Endpoint.empty()) {
    o.Endpoint = envText(env, "OTEL_EXPORTER_OTLP_TRACES_ENDPOINT");
    if (o.Endpoint.empty()) {
      std::string base = envText(env, "OTEL_EXPORTER_OTLP_ENDPOINT");
      while (!base.empty() && base.back() == '/') base.pop_back();
      if (!base.empty()) o.Endpoint = base + "/v1/traces";
    }
  }
  fill(o.Headers, env, "OTEL_EXPORTER_OTLP_HEADERS");
  fill(o.Protocol, env, "OTEL_EXPORTER_OTLP_PROTOCOL", "http/protobuf");
  fill(o.Compression, env, "OTEL_EXPORTER_OTLP_COMPRESSION", "gzip");
  if (o.Timeout.empty()) {
    // The variable counts milliseconds; a value that is not a whole number is kept as written
    // so that the check below names it.
    o.Timeout = envText(env, "OTEL_EXPORTER_OTLP_TIMEOUT");
    int64_t ms = 0;
    const char* end = o.Timeout.data() + o.Timeout.size();
    // Only text consumed to its end counts as milliseconds: "1500" becomes "1500ms", while "10s"
    // stops at the "s" and stays unchanged.
    if (!o.Timeout.empty() && std::from_chars(o.Timeout.data(), end, ms).ptr == end)
      o.Timeout = fmt::format("{}ms", ms);
    if (o.Timeout.empty()) o.Timeout = "10s";
  }
  fill(o.ServiceName, env, "OTEL_SERVICE_NAME");
  fill(o.ResourceAttributes, env, "OTEL_RESOURCE_ATTRIBUTES");
  // This setting and the buffer directory have no environment variable here, only a default.
  if (o.DBStatement.empty()) o.DBStatement = "fingerprint";
  if (o.BufferDir.empty()) o.BufferDir = baseDir + "/otlp-buffer";
  return o;
}

// Splits before decoding, so an encoded separator stays part of its key or value. Order and
// duplicate keys are kept.
base::Result<std::vector<std::pair<std::string, std::string>>> ParseKeyValueList(
    std::string_view list) {
  std::vector<std::pair<std::string, std::string>> out;
  int n = 0;
  for (const std::string_view entry : base::SplitList(list)) {
    // Counted before empty entries are skipped, so they still take up a position in the error
    // messages.
    n++;
    if (entry.empty()) continue;
    // The first "=" separates, so "k=a=b" gives the value "a=b".
    const size_t eq = entry.find('=');
    if (eq == std::string_view::npos)
      return base::Error(fmt::format("entry {} has no \"=\"", n), base::ErrorKind::kInvalidArgument);
    const std::string key = percentDecode(base::TrimSpace(entry.substr(0, eq)));
    // Tested after trimming and decoding; an empty value, by contrast, is accepted.
    if (key.empty())
      return base::Error(fmt::format("entry {} has an empty key", n), base::ErrorKind::kInvalidArgument);
    out.emplace_back(key, percentDecode(base::TrimSpace(entry.substr(eq + 1))));
  }
  return out;
}

// Expects resolved settings, as an empty protocol or compression would be refused. The first
// failure is the one returned.
base::Status ValidateOtlpSettings(const OtlpConfig& o) {
  auto bad = [](std::string msg) {
    return base::Error(std::move(msg), base::ErrorKind::kInvalidArgument);
  };
  // Without an endpoint the exporter is not started, so the remaining settings go unchecked.
  if (o.Endpoint.empty()) return base::OkStatus();
  if (!o.Endpoint.starts_with("http://") && !o.Endpoint.starts_with("https://"))
    return bad(fmt::format("otlp.endpoint = {} is not an http:// or https:// URL",
                           base::Quote(base::RedactURL(o.Endpoint))));
  if (o.Protocol != "http/protobuf" && o.Protocol != "http/json")
    return bad(fmt::format("otlp.protocol = {} is not supported (http/protobuf or http/json)",
                           base::Quote(o.Protocol)));
  if (o.Compression != "gzip" && o.Compression != "none")
    return bad(fmt::format("otlp.compression = {} is not gzip or none", base::Quote(o.Compression)));
  auto t = base::ParseDuration(o.Timeout);
  // Refuses unparsable text as well as zero and negative durations.
  if (!t || t->count() <= 0)
    return bad(fmt::format("otlp.timeout = {} is not a positive duration", base::Quote(o.Timeout)));
  if (o.SampleRate < 0 || o.SampleRate > 100)
    return bad(fmt::format("otlp.sample_rate = {} is out of range (0 to 100)", o.SampleRate));
  if (o.DBStatement != "fingerprint" && o.DBStatement != "full" && o.DBStatement != "none")
    return bad(fmt::format("otlp.db_statement = {} is not fingerprint, full or none",
                           base::Quote(o.DBStatement)));
  // The headers' text may hold credentials: the error names the entry by position only.
  if (auto h = ParseKeyValueList(o.Headers); !h) return base::Wrap("otlp.headers", std::move(h).Err());
  // Parsed only for its error; the pairs are discarded.
  if (auto r = ParseKeyValueList(o.ResourceAttributes); !r)
    return base::Wrap("otlp.resource_attributes", std::move(r).Err());
  return base::OkStatus();
}

}  // namespace config
