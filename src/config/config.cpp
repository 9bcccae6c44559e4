// Reading the configuration file and turning settings into a DaemonConfig.
#include "config/config.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <optional>

#include "base/fd.h"
#include "base/line_reader.h"
#include "base/log.h"
#include "base/quote.h"
#include "base/text.h"
#include "config/config_internal.h"

namespace config {
namespace {

constexpr size_t kMaxLine = 64 * 1024;

// Decimal with an optional sign; anything else, or a value outside 64 bits, gives nullopt.
std::optional<int64_t> parseInteger(std::string_view s) {
  if (s.size() > 1 && s[0] == '+' && s[1] != '-') s.remove_prefix(1);
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

bool parseBoolean(std::string_view s) { return s == "true" || s == "1" || s == "yes"; }

// One settable key: where its value goes and how it is converted.
struct Key {
  std::string_view name;
  std::string* text = nullptr;
  int64_t* integer = nullptr;
  bool* boolean = nullptr;
};

// Stores value under full_key; false when the key is not a configuration key. An integer
// that does not parse leaves the key's value as it was, with a warning naming the line.
bool setKey(Config& c, std::string_view full_key, std::string_view value, int line_no) {
  const Key keys[] = {
      {"input.jsonl_path", &c.Input.JSONLPath},
      {"input.shm_path", &c.Input.SHMPath},
      {"input.control_path", &c.Input.ControlPath},
      {"storage.db_path", &c.Storage.DBPath},
      {"storage.wal_max_mb", nullptr, &c.Storage.WALMaxMB},
      {"storage.synchronous", &c.Storage.Synchronous},
      {"storage.route_limit", nullptr, &c.Storage.RouteLimit},
      {"collector.poll_interval_ms", nullptr, &c.Collector.PollIntervalMs},
      {"collector.flush_interval_s", nullptr, &c.Collector.FlushIntervalS},
      {"collector.batch_size", nullptr, &c.Collector.BatchSize},
      {"collector.backlog_mb", nullptr, &c.Collector.BacklogMB},
      {"collector.agg_interval_s", nullptr, &c.Collector.AggIntervalS},
      {"collector.mode", &c.Collector.Mode},
      {"retention.days", nullptr, &c.Retention.Days},
      {"retention.max_mb", nullptr, &c.Retention.MaxMB},
      {"logging.level", &c.Logging.Level},
      {"logging.quiet", nullptr, nullptr, &c.Logging.Quiet},
      {"auth.enabled", nullptr, nullptr, &c.Auth.Enabled},
      {"auth.secret", &c.Auth.Secret},
      {"server.da_data_path", &c.Server.DADataPath},
      {"api.query_timeout_ms", nullptr, &c.API.QueryTimeoutMs},
      {"api.max_batch_ids", nullptr, &c.API.MaxBatchIds},
      {"server.allowed_hosts", &c.Server.AllowedHosts},
      {"server.max_conns_per_ip", nullptr, &c.Server.MaxConnsPerIP},
      {"server.body_memory_mb", nullptr, &c.Server.BodyMemoryMB},
      {"cloud.enabled", nullptr, nullptr, &c.Cloud.Enabled},
      {"cloud.endpoint", &c.Cloud.Endpoint},
      {"cloud.server_key", &c.Cloud.ServerKey},
      {"cloud.buffer.max_mb", nullptr, &c.Cloud.BufferMaxMB},
      {"cloud.buffer_max_mb", nullptr, &c.Cloud.BufferMaxMB},
      {"cloud.buffer.dir", &c.Cloud.BufferDir},
      {"cloud.buffer_dir", &c.Cloud.BufferDir},
      {"cloud.traces.sample_rate", nullptr, &c.Cloud.TraceSampleRate},
      {"cloud.traces_sample_rate", nullptr, &c.Cloud.TraceSampleRate},
      {"cloud.mask_host", nullptr, nullptr, &c.Cloud.MaskHost},
      {"cloud.privacy.mask_host", nullptr, nullptr, &c.Cloud.MaskHost},
      {"cloud.control", nullptr, nullptr, &c.Cloud.ControlEnabled},
      {"otlp.endpoint", &c.Otlp.Endpoint},
      {"otlp.headers", &c.Otlp.Headers},
      {"otlp.protocol", &c.Otlp.Protocol},
      {"otlp.compression", &c.Otlp.Compression},
      {"otlp.timeout", &c.Otlp.Timeout},
      {"otlp.service_name", &c.Otlp.ServiceName},
      {"otlp.resource_attributes", &c.Otlp.ResourceAttributes},
      {"otlp.sample_rate", nullptr, &c.Otlp.SampleRate},
      {"otlp.db_statement", &c.Otlp.DBStatement},
      {"otlp.buffer_dir", &c.Otlp.BufferDir},
      {"otlp.buffer_max_mb", nullptr, &c.Otlp.BufferMaxMB},
  };
  for (const Key& k : keys) {
    if (k.name != full_key) continue;
    if (k.text != nullptr) {
      k.text->assign(value);
    } else if (k.integer != nullptr) {
      // Reading such a value as 0 would quietly turn the size cap or the age limit off.
      if (auto v = parseInteger(value)) {
        *k.integer = *v;
      } else {
        base::Log("Config warning: line {}: {} = {} is not a whole number; keeping {}", line_no,
                  full_key, base::Quote(value), *k.integer);
      }
    } else {
      *k.boolean = parseBoolean(value);
    }
    return true;
  }
  return false;
}

// Whole seconds as a Duration, saturating instead of overflowing the nanosecond count.
base::Duration seconds(int64_t s) {
  constexpr int64_t kMax = INT64_MAX / 1000000000;
  return std::chrono::seconds(std::clamp(s, -kMax, kMax));
}

}  // namespace

Config DefaultConfig() {
  using namespace std::chrono_literals;
  Config c;
  c.Input.JSONLPath = kDefaultJSONLPath;
  c.Input.SHMPath = kDefaultSHMPath;
  c.Input.ControlPath = kDefaultControlPath;
  c.Storage.DBPath = kDefaultDBPath;
  c.Storage.WALMaxMB = kDefaultWALMaxMB;
  c.Storage.Synchronous = "normal";
  c.Storage.RouteLimit = kDefaultRouteLimit;
  c.Collector.PollIntervalMs = kDefaultPollIntervalMs;
  c.Collector.FlushIntervalS = kDefaultFlushIntervalS;
  c.Collector.BatchSize = kDefaultBatchSize;
  c.Collector.BacklogMB = kDefaultBacklogMB;
  c.Collector.AggIntervalS = kDefaultAggIntervalS;
  c.Collector.Mode = kDefaultMode;
  c.Retention.Days = kDefaultRetentionDays;
  c.Retention.MaxMB = kDefaultRetentionMaxMB;
  c.Logging.Level = kDefaultLogLevel;
  c.API.QueryTimeoutMs = kDefaultQueryTimeoutMs;
  c.Cloud.Endpoint = kDefaultCloudEndpoint;
  c.Cloud.BufferMaxMB = 32;
  c.Cloud.TraceSampleRate = 100;
  c.Cloud.AggInterval = 60s;
  c.Cloud.TraceInterval = 5s;
  c.Cloud.ControlEnabled = true;
  c.Otlp.SampleRate = 100;
  c.Otlp.DBStatement = "fingerprint";
  c.Otlp.BufferMaxMB = 64;
  return c;
}

std::string stripInlineComment(std::string_view value) {
  bool in_quotes = false;
  for (size_t i = 0; i < value.size(); ++i) {
    const char ch = value[i];
    if (in_quotes && ch == '\\') {
      ++i;  // the escaped character is ordinary, whatever it is
    } else if (ch == '"') {
      in_quotes = !in_quotes;
    } else if (ch == '#' && !in_quotes) {
      return std::string(base::TrimSpace(value.substr(0, i)));
    }
  }
  return std::string(value);
}

base::Result<Config> LoadConfig(const std::string& path) {
  auto fd = base::OpenForReading(path);
  if (!fd) return std::move(fd).Err();

  Config c = DefaultConfig();
  std::string section;
  base::LineReader reader(fd->get(), kMaxLine, 16 * 1024);
  int line_no = 0;
  std::optional<base::Error> bad;
  // Returns false with bad set at the first line in error; a last line without a line end
  // still counts.
  auto parseLine = [&](std::string_view raw) -> bool {
    ++line_no;
    const std::string_view line = base::TrimSpace(raw);
    if (line.empty() || line[0] == '#') return true;

    if (line[0] == '[') {
      const size_t close = line.find(']');
      if (close == std::string_view::npos) {
        bad = base::Error(fmt::format("line {}: unclosed section bracket", line_no));
        return false;
      }
      section.assign(base::TrimSpace(line.substr(1, close - 1)));
      return true;
    }

    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      bad = base::Error(fmt::format("line {}: expected key = value", line_no));
      return false;
    }
    const std::string_view key = base::TrimSpace(line.substr(0, eq));
    std::string value = stripInlineComment(base::TrimSpace(line.substr(eq + 1)));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    const std::string full_key =
        section.empty() ? std::string(key) : fmt::format("{}.{}", section, key);
    if (!setKey(c, full_key, value, line_no)) {
      bad = base::Error(fmt::format("line {}: unknown config key: {}", line_no, full_key));
      return false;
    }
    return true;
  };
  switch (base::ForEachLine(reader, parseLine)) {
    case base::LinesEnd::kEof:
      break;
    case base::LinesEnd::kStopped:
      return std::move(*bad);
    case base::LinesEnd::kTooLong:
      return base::Error(fmt::format("line {}: longer than {} bytes", line_no + 1, kMaxLine));
    case base::LinesEnd::kError:
      return reader.LastError();
  }
  return c;
}

InputMode ParseInputMode(std::string_view mode) {
  if (mode == "ring") return InputMode::kRing;
  if (mode == "jsonl") return InputMode::kJSONL;
  return InputMode::kAuto;
}

DaemonConfig ToDaemonConfig(const Config& c) {
  const std::string& db = c.Storage.DBPath;
  std::string base_dir;
  if (const size_t slash = db.rfind('/'); slash != std::string::npos) {
    base_dir = db.substr(0, slash);
  } else if (db.ends_with(".db")) {
    base_dir = db.substr(0, db.size() - 3);
  } else {
    base_dir = db;
  }

  DaemonConfig d;
  d.JSONLPath = c.Input.JSONLPath;
  d.SHMPath = c.Input.SHMPath;
  d.DBPath = c.Storage.DBPath;
  d.Synchronous = c.Storage.Synchronous;
  d.ControlPath = c.Input.ControlPath;
  d.PollIntervalMs = c.Collector.PollIntervalMs;
  d.BatchSize = c.Collector.BatchSize;
  d.BacklogMB = c.Collector.BacklogMB;
  d.RetentionDays = c.Retention.Days;
  d.RetentionMaxMB = c.Retention.MaxMB;
  d.WALMaxMB = c.Storage.WALMaxMB;
  d.RouteLimit = c.Storage.RouteLimit;
  d.LogLevel = c.Logging.Level;
  d.Quiet = c.Logging.Quiet;
  d.Cloud = c.Cloud;
  if (d.Cloud.BufferDir.empty()) d.Cloud.BufferDir = base_dir + "/cloud-buffer";
  d.Otlp = ResolveOtlpSettings(c.Otlp, base_dir);
  d.StateFile = base_dir + "/collector.state";
  d.FlushInterval = seconds(c.Collector.FlushIntervalS);
  d.AggInterval = seconds(c.Collector.AggIntervalS);
  d.Mode = c.Collector.Mode.empty() ? std::string(kDefaultMode) : c.Collector.Mode;
  d.Verbose = false;
  return d;
}

DaemonConfig DaemonConfigFromOptions(const DaemonOptions& o) {
  DaemonConfig d;
  d.JSONLPath = o.JSONLPath;
  d.SHMPath = o.SHMPath;
  d.DBPath = o.DBPath;
  d.Synchronous = "normal";
  d.PollIntervalMs = o.PollIntervalMs;
  d.FlushInterval = seconds(o.FlushIntervalS);
  d.BatchSize = o.BatchSize;
  d.BacklogMB = kDefaultBacklogMB;
  d.AggInterval = seconds(kDefaultAggIntervalS);
  d.RetentionDays = o.RetentionDays;
  d.RetentionMaxMB = kDefaultRetentionMaxMB;
  d.WALMaxMB = kDefaultWALMaxMB;
  d.RouteLimit = kDefaultRouteLimit;
  d.StateFile = o.DBPath + ".state";
  d.LogLevel = kDefaultLogLevel;
  d.Quiet = o.Quiet;
  d.Verbose = o.Verbose;
  d.Mode = o.Mode;
  return d;
}

namespace {

// One integer setting as the user wrote it: "-batch 7" for an option, "collector.batch_size = 7"
// for a file key.
std::string settingText(std::string_view option, std::string_view key, SettingsSource source,
                        int64_t v) {
  if (source == SettingsSource::kOptions) return fmt::format("-{} {}", option, v);
  return fmt::format("{} = {}", key, v);
}

// Whether a file at path (relative paths taken from the working directory) would be written
// directly into the filesystem root, where a collector's files have no business.
bool fileInRoot(const std::string& path) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(path, ec);
  if (ec) p = path;
  return p.lexically_normal().parent_path() == "/";
}

bool dirIsRoot(const std::string& path) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(path, ec);
  if (ec) p = path;
  return p.lexically_normal() == "/";
}

// Whether two directories are the same or one lies inside the other, links resolved as far as
// the paths exist.
bool dirsOverlap(const std::string& a, const std::string& b) {
  auto resolved = [](const std::string& path) {
    std::error_code ec;
    std::filesystem::path p = std::filesystem::weakly_canonical(path, ec);
    if (ec) p = std::filesystem::absolute(path, ec).lexically_normal();
    return p.lexically_normal();
  };
  const auto pa = resolved(a), pb = resolved(b);
  auto within = [](const std::filesystem::path& inner, const std::filesystem::path& outer) {
    const auto o = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end()).first;
    return o == outer.end() || (std::next(o) == outer.end() && o->empty());
  };
  return within(pa, pb) || within(pb, pa);
}

// Where the database, the read position and the cloud and OTLP buffers go. An empty database path once
// ran on a temporary database and saved the read position as "/collector.state".
base::Status checkPaths(const DaemonConfig& d, SettingsSource source) {
  const bool file = source == SettingsSource::kFile;
  const std::string db = file ? fmt::format("storage.db_path = {}", base::Quote(d.DBPath))
                              : fmt::format("-s {}", base::Quote(d.DBPath));
  auto refused = [](std::string text) {
    return base::Error(std::move(text), base::ErrorKind::kInvalidArgument);
  };
  if (d.DBPath.empty()) return refused(db + " names no database file");
  if (fileInRoot(d.DBPath))
    return refused(db + " would put the database in the filesystem root");
  if (fileInRoot(d.StateFile))
    return refused(fmt::format("{} would put the read-position state in the filesystem root ({})",
                               db, d.StateFile));
  if (d.Cloud.Enabled && dirIsRoot(d.Cloud.BufferDir))
    return refused(fmt::format("cloud.buffer.dir = {} would put the cloud buffer in the "
                               "filesystem root",
                               base::Quote(d.Cloud.BufferDir)));
  if (!d.Otlp.Endpoint.empty() && dirIsRoot(d.Otlp.BufferDir))
    return refused(fmt::format("otlp.buffer_dir = {} would put the OTLP buffer in the "
                               "filesystem root",
                               base::Quote(d.Otlp.BufferDir)));
  // Each buffer replays and trims every file in its directory: sharing one, the cloud would
  // send the OTLP buffer's traces (past its host masking) and each would trim the other's.
  if (d.Cloud.Enabled && !d.Otlp.Endpoint.empty() &&
      dirsOverlap(d.Cloud.BufferDir, d.Otlp.BufferDir))
    return refused(fmt::format("otlp.buffer_dir = {} and cloud.buffer.dir = {} must be separate "
                               "directories, neither inside the other",
                               base::Quote(d.Otlp.BufferDir), base::Quote(d.Cloud.BufferDir)));
  return base::OkStatus();
}

}  // namespace

base::Status ValidateDaemonConfig(DaemonConfig& d, SettingsSource source) {
  if (auto s = checkPaths(d, source); !s) return s;
  struct Limit {
    std::string_view option, key;  // option empty: not settable from the command line
    int64_t value, max;
  };
  const int64_t flush_s = std::chrono::duration_cast<std::chrono::seconds>(d.FlushInterval).count();
  const int64_t agg_s = std::chrono::duration_cast<std::chrono::seconds>(d.AggInterval).count();
  // Values at or below zero keep their meaning (the daemon corrects non-positive periods, a
  // batch size of 0 or less stores every trace at once); above these bounds they are mistakes
  // that would exhaust memory or overflow a clock.
  const Limit limits[] = {
      {"poll", "collector.poll_interval_ms", d.PollIntervalMs, kMaxPollIntervalMs},
      {"flush", "collector.flush_interval_s", flush_s, kMaxPeriodS},
      {"batch", "collector.batch_size", d.BatchSize, kMaxBatchSize},
      {"", "collector.backlog_mb", d.BacklogMB, kMaxBacklogMB},
      {"", "collector.agg_interval_s", agg_s, kMaxPeriodS},
      {"", "cloud.buffer.max_mb", d.Cloud.BufferMaxMB, kMaxCloudBufferMB},
      {"", "otlp.buffer_max_mb", d.Otlp.BufferMaxMB, kMaxCloudBufferMB},
  };
  for (const Limit& l : limits) {
    if (l.value <= l.max) continue;
    if (source == SettingsSource::kOptions && l.option.empty()) continue;
    return base::Error(fmt::format("{} is out of range (at most {})",
                                   settingText(l.option, l.key, source, l.value), l.max),
                       base::ErrorKind::kInvalidArgument);
  }
  if (auto s = ValidateOtlpSettings(d.Otlp); !s) return s;
  if (d.Synchronous.empty()) d.Synchronous = "normal";
  if (d.Synchronous != "normal" && d.Synchronous != "full") {
    return base::Error(fmt::format("storage.synchronous = {} must be normal or full",
                                   base::Quote(d.Synchronous)),
                       base::ErrorKind::kInvalidArgument);
  }
  // Beyond these bounds the setting can only mean "no limit"; taken literally it would
  // overflow the time and size arithmetic and purge everything.
  if (d.RetentionDays > kMaxRetentionDays) {
    base::Log("Config: {} is beyond a century; traces are kept without an age limit",
              settingText("retain", "retention.days", source, d.RetentionDays));
    d.RetentionDays = 0;
  }
  if (d.RetentionMaxMB > kMaxRetentionMaxMB) {
    base::Log("Config: {} is beyond any disk; the database has no size cap",
              settingText("", "retention.max_mb", source, d.RetentionMaxMB));
    d.RetentionMaxMB = 0;
  }
  return base::OkStatus();
}

std::string ResolveSecret(const std::string& given) {
  if (!given.empty()) return given;
  const char* env = std::getenv("VEMBRA_JWT_SECRET");
  return env != nullptr ? env : "";
}

std::string ResolveAuthSecret(const Config& c) { return ResolveSecret(c.Auth.Secret); }

}  // namespace config
