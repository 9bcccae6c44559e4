// The daemon command: settings from options or a configuration file, then the daemon's Run.
#include "cmd/daemon_cmd.h"

#include "base/flags.h"
#include "base/log.h"
#include "daemon/daemon.h"
#include "daemon/signals.h"

namespace cmd {

using namespace collector;

namespace {

// Turns command-line options or a configuration file into one checked daemon configuration and
// runs the daemon with it. DaemonSettings picks a single source and never merges the two; either
// result passes through validated, which is told the source, logs a failure and turns it into
// nullopt. cmdDaemonRun therefore only maps nullopt to status 1, then blocks the stop signals,
// builds the daemon and waits in Run.
std::optional<config::DaemonConfig> validated(config::DaemonConfig d,
                                              config::SettingsSource source) {
  if (auto s = config::ValidateDaemonConfig(d, source); !s) {
    base::Log("Config error: {}", s.Err().Message());
    return std::nullopt;
  }
  return d;
}

}  // namespace

std::optional<config::DaemonConfig> DaemonSettings(base::FlagSet& fs,
                                                   const std::vector<std::string>& args,
                                                   std::optional<config::Config>* file) {
  std::string configPath;
  config::DaemonOptions o;
  fs.String(&configPath, "c", "", "Config file path (TOML)");
  fs.String(&o.JSONLPath, "f", std::string(config::kDefaultJSONLPath), "JSONL file path");
  fs.String(&o.SHMPath, "shm", std::string(config::kDefaultSHMPath),
            "Shared memory ring buffer path");
  fs.String(&o.DBPath, "s", std::string(config::kDefaultDBPath), "SQLite database path");
  fs.Int(&o.PollIntervalMs, "poll", config::kDefaultPollIntervalMs, "Poll interval (ms)");
  fs.Int(&o.FlushIntervalS, "flush", config::kDefaultFlushIntervalS, "Flush interval (seconds)");
  fs.Int(&o.BatchSize, "batch", config::kDefaultBatchSize, "Batch size");
  fs.Int(&o.RetentionDays, "retain", config::kDefaultRetentionDays, "Retention (days)");
  fs.String(&o.Mode, "mode", std::string(config::kDefaultMode), "Input mode: auto, ring, jsonl");
  fs.Bool(&o.Quiet, "q", false, "Suppress periodic stats");
  fs.Bool(&o.Verbose, "v", false, "Verbose output");
  fs.ParseOrExit(args);

  // Parsing is already over here, so a malformed option ends the process even when -c makes its
  // value irrelevant.
  if (!configPath.empty()) {
    auto cfg = config::LoadConfig(configPath);
    if (!cfg) {
      base::Log("Config error: {}", cfg.Err().Message());
      return std::nullopt;
    }
    base::Log("Config loaded: {}", configPath);
    // Filled before validation, so the caller's object can hold a file whose settings are then
    // refused; the returned optional decides, not this one.
    if (file != nullptr) *file = *cfg;
    return validated(config::ToDaemonConfig(*cfg), config::SettingsSource::kFile);
  }
  return validated(config::DaemonConfigFromOptions(o), config::SettingsSource::kOptions);
}

int cmdDaemonRun(const std::vector<std::string>& args) {
  base::FlagSet fs("daemon");
  auto cfg = DaemonSettings(fs, args);
  if (!cfg) return 1;
  // Comes before the Daemon is built: a POSIX thread inherits the signal mask of its creator, so
  // any thread started earlier could still take a stop signal.
  BlockStopSignals();
  Daemon d(std::move(*cfg));
  if (auto st = d.Run(); !st) {
    base::Log("Daemon error: {}", st.Err().Message());
    return 1;
  }
  return 0;
}

}  // namespace cmd
