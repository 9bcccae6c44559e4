// The collector's settings: the TOML-like configuration file (Config), the cloud settings and the
// flat settings one daemon runs with (DaemonConfig), from the file or from command-line options.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "base/error.h"

namespace config {

// Defaults shared by the configuration file and the daemon's command-line options.
inline constexpr std::string_view kDefaultJSONLPath = "/tmp/vembra.jsonl";
inline constexpr std::string_view kDefaultSHMPath = "/dev/shm/vembra";
inline constexpr std::string_view kDefaultControlPath = "/dev/shm/vembra-control";
inline constexpr std::string_view kDefaultDBPath = "/var/lib/vembra/traces.db";
inline constexpr std::string_view kDefaultConfigPath = "/etc/vembra/collector.toml";
// The hosted cloud ingest service lives outside this program; this is a placeholder base URL
// that a deployment replaces with "cloud.endpoint" in its configuration file.
inline constexpr std::string_view kDefaultCloudEndpoint = "https://cloud.vembra.example/api/v1";
inline constexpr int64_t kDefaultPollIntervalMs = 100;
inline constexpr int64_t kDefaultFlushIntervalS = 5;
inline constexpr int64_t kDefaultBatchSize = 50;
// The memory, in MiB, that traces read and not yet stored may hold before the input waits for
// the store.
inline constexpr int64_t kDefaultBacklogMB = 64;
inline constexpr int64_t kDefaultAggIntervalS = 60;
inline constexpr int64_t kDefaultRetentionDays = 30;
inline constexpr int64_t kDefaultRetentionMaxMB = 4096;
// The bound on the database's write-ahead log, in MiB (storage::kDefaultWALMaxBytes).
inline constexpr int64_t kDefaultWALMaxMB = 32;
// Routes one host may have in one minute before the rest of its minute is counted under its
// "other" route (storage::kDefaultRouteLimit).
inline constexpr int64_t kDefaultRouteLimit = 500;
inline constexpr std::string_view kDefaultMode = "auto";
inline constexpr std::string_view kDefaultLogLevel = "info";
// How long the statements of one API read request may run.
inline constexpr int64_t kDefaultQueryTimeoutMs = 10000;

// Cloud shipping settings. A value-initialised record (everything false or zero) means cloud
// shipping off, which is what a daemon configured from command-line options runs with.
struct CloudConfig {
  bool Enabled = false;
  std::string Endpoint;   // base URL of the cloud ingest service
  std::string ServerKey;  // this server's secret key for the cloud service
  int64_t BufferMaxMB = 0;
  std::string BufferDir;
  int64_t TraceSampleRate = 0;  // percent of traces shipped in full
  bool MaskHost = false;
  base::Duration AggInterval{0};
  base::Duration TraceInterval{0};
  bool ControlEnabled = false;

  bool operator==(const CloudConfig&) const = default;
};

// Export of traces as OpenTelemetry spans over OTLP/HTTP. In the configuration file's record an
// empty text means "not set", so that the OTEL_* environment variables can fill it
// (ResolveOtlpSettings); in DaemonConfig the record is resolved: an empty Endpoint means export
// off. Headers and ResourceAttributes stay in their "k=v,k2=v2" form (ParseKeyValueList).
struct OtlpConfig {
  std::string Endpoint;  // full URL of the traces endpoint
  std::string Headers;   // values may hold credentials: never logged
  std::string Protocol;  // "http/protobuf" or "http/json"
  std::string Compression;  // "gzip" or "none"
  std::string Timeout;      // a duration ("10s")
  std::string ServiceName;  // empty: each trace's host is its service
  std::string ResourceAttributes;
  int64_t SampleRate = 0;    // percent of traces exported
  std::string DBStatement;   // "fingerprint", "full" or "none"
  std::string BufferDir;
  int64_t BufferMaxMB = 0;

  bool operator==(const OtlpConfig&) const = default;
};

// The configuration file's content. Fields not given in the file keep DefaultConfig()'s values.
struct Config {
  struct InputSection {
    std::string JSONLPath;
    std::string SHMPath;
    std::string ControlPath;
    bool operator==(const InputSection&) const = default;
  } Input;
  struct StorageSection {
    std::string DBPath;
    int64_t WALMaxMB = 0;
    // How commits are synced: "normal" (survives a crash of the collector) or "full" (also a
    // power loss, at the cost of a sync per commit).
    std::string Synchronous;
    int64_t RouteLimit = 0;  // routes per host and minute; 0 or less: kDefaultRouteLimit
    bool operator==(const StorageSection&) const = default;
  } Storage;
  struct CollectorSection {
    int64_t PollIntervalMs = 0;
    int64_t FlushIntervalS = 0;
    int64_t BatchSize = 0;
    int64_t BacklogMB = 0;
    int64_t AggIntervalS = 0;
    std::string Mode;
    bool operator==(const CollectorSection&) const = default;
  } Collector;
  struct RetentionSection {
    int64_t Days = 0;
    int64_t MaxMB = 0;
    bool operator==(const RetentionSection&) const = default;
  } Retention;
  struct LoggingSection {
    std::string Level;
    bool Quiet = false;
    bool operator==(const LoggingSection&) const = default;
  } Logging;
  struct AuthSection {
    bool Enabled = false;  // read but not consulted: a configured secret turns auth on
    std::string Secret;
    bool operator==(const AuthSection&) const = default;
  } Auth;
  struct ServerSection {
    std::string DADataPath;  // hosting panel data directory, for domain owners
    // Names a request's Host may carry besides IP addresses, localhost and this machine's own
    // while no secret is set; comma-separated.
    std::string AllowedHosts;
    int64_t MaxConnsPerIP = 0;  // places one client address may hold; 0 or less: the default
    int64_t BodyMemoryMB = 0;   // request bodies read at once, together; 0 or less: the default
    bool operator==(const ServerSection&) const = default;
  } Server;
  struct APISection {
    int64_t QueryTimeoutMs = 0;  // 0 or less: no limit
    int64_t MaxBatchIds = 0;     // ingest batch ids kept at most; 0 or less: the default
    bool operator==(const APISection&) const = default;
  } API;
  CloudConfig Cloud;
  OtlpConfig Otlp;

  bool operator==(const Config&) const = default;
};

// The flat settings of one daemon.
struct DaemonConfig {
  std::string JSONLPath;
  std::string SHMPath;  // a ring path or a glob of ring paths
  std::string DBPath;
  std::string Synchronous;  // "normal" or "full"; checked by ValidateDaemonConfig
  int64_t PollIntervalMs = 0;
  // Not validated here: the daemon corrects non-positive periods before starting its tasks.
  base::Duration FlushInterval{0};
  int64_t BatchSize = 0;
  int64_t BacklogMB = 0;  // traces read and not yet stored; 0 or less: kDefaultBacklogMB
  base::Duration AggInterval{0};
  int64_t RetentionDays = 0;   // 0 or less: no age limit
  int64_t RetentionMaxMB = 0;  // 0 or less: no size cap
  int64_t WALMaxMB = 0;        // the write-ahead log's bound; 0 or less: kDefaultWALMaxMB
  int64_t RouteLimit = 0;      // routes per host and minute; 0 or less: kDefaultRouteLimit
  std::string StateFile;       // JSONL read position
  std::string LogLevel;
  bool Quiet = false;
  bool Verbose = false;
  std::string Mode;  // "auto", "ring" or "jsonl"
  CloudConfig Cloud;
  std::string ControlPath;  // empty: no on-demand profiling table
  OtlpConfig Otlp;          // resolved; an empty Endpoint: no export

  bool operator==(const DaemonConfig&) const = default;
};

// What the daemon reads from, parsed from DaemonConfig::Mode. The text stays in the settings as
// given (the banner and the status show it); any text other than "ring" or "jsonl" reads as
// automatic choice, as the daemon has always treated it.
enum class InputMode { kAuto, kRing, kJSONL };
InputMode ParseInputMode(std::string_view mode);

// The record LoadConfig starts from.
Config DefaultConfig();

// Reads the configuration file at path over DefaultConfig(). Stops at the first error: the open
// error itself, or "line N: ..." for a line it cannot take.
base::Result<Config> LoadConfig(const std::string& path);


// Flattens a Config into the daemon's settings; the state file and the default cloud buffer
// directory sit beside the database.
DaemonConfig ToDaemonConfig(const Config& c);

// The values of the daemon's command-line options; the defaults are the options' defaults.
struct DaemonOptions {
  std::string JSONLPath{kDefaultJSONLPath};
  std::string SHMPath{kDefaultSHMPath};
  std::string DBPath{kDefaultDBPath};
  int64_t PollIntervalMs = kDefaultPollIntervalMs;
  int64_t FlushIntervalS = kDefaultFlushIntervalS;
  int64_t BatchSize = kDefaultBatchSize;
  int64_t RetentionDays = kDefaultRetentionDays;
  std::string Mode{kDefaultMode};
  bool Quiet = false;
  bool Verbose = false;
};

// Settings of a daemon run without a configuration file: no control table, no cloud shipping,
// aggregation every 60 s, a 4096 MiB size cap, and the read position in DBPath + ".state".
DaemonConfig DaemonConfigFromOptions(const DaemonOptions& o);

// Bounds of the numeric settings (see ValidateDaemonConfig).
inline constexpr int64_t kMaxPollIntervalMs = 60'000;
inline constexpr int64_t kMaxPeriodS = 86'400;  // flush and aggregation intervals
inline constexpr int64_t kMaxBacklogMB = 65'536;
inline constexpr int64_t kMaxBatchSize = 100'000;
inline constexpr int64_t kMaxCloudBufferMB = 1 << 20;  // 1 TiB
inline constexpr int64_t kMaxRetentionDays = 36'500;
inline constexpr int64_t kMaxRetentionMaxMB = int64_t{1} << 40;  // 1 EiB

// Where the settings came from, for naming a setting in messages as the user wrote it.
enum class SettingsSource { kFile, kOptions };

// Checks the settings before a daemon starts. An empty database path, or one that would put
// the database or the read-position state directly into the filesystem root, is refused
// ("storage.db_path = \"\" names no database file", "-s \"/t.db\" would put the database in
// the filesystem root"), and so is a cloud buffer directory that is the root itself while
// cloud shipping is on. Of the numeric settings, a poll interval, flush or aggregation
// interval, batch size or cloud buffer size above its bound is refused with an error naming
// the setting ("collector.batch_size = 100000000 is out of range (at most 100000)", or
// "-batch 100000000 ..." for options), which callers print as "Config error: ...". A
// retention age beyond a century or a size cap beyond 1 EiB can only mean "no limit": they
// are set to 0 with a log line. Values of 0 or less keep their documented meanings.
base::Status ValidateDaemonConfig(DaemonConfig& d, SettingsSource source);

// The [otlp] section with what the file leaves unset taken from the OpenTelemetry environment
// variables (read through env, which returns nullptr for an unset variable), then the
// defaults: http/protobuf, gzip, 10s, and the buffer "otlp-buffer" in baseDir. Nothing is
// checked here (ValidateOtlpSettings does).
using EnvLookup = std::function<const char*(const char*)>;
OtlpConfig ResolveOtlpSettings(const OtlpConfig& file, const std::string& baseDir,
                               EnvLookup env = [](const char* n) -> const char* { return std::getenv(n); });
// Refuses a resolved section that cannot work, naming the setting; never quotes the headers,
// whose values may be credentials. Export off (no endpoint) is always valid.
base::Status ValidateOtlpSettings(const OtlpConfig& o);

// "k=v,k2=v2" as used by OTEL_EXPORTER_OTLP_HEADERS and OTEL_RESOURCE_ATTRIBUTES: entries
// split at commas, keys and values trimmed, values percent-decoded; empty entries are skipped.
// An entry without "=" or with an empty key fails, naming its position but not its text.
base::Result<std::vector<std::pair<std::string, std::string>>> ParseKeyValueList(
    std::string_view list);

// The JWT signing secret: given when not empty, else $VEMBRA_JWT_SECRET, else empty. The one
// place the environment variable is read.
std::string ResolveSecret(const std::string& given);
// The JWT signing secret of a configuration file: ResolveSecret(auth.secret).
std::string ResolveAuthSecret(const Config& c);

}  // namespace config
