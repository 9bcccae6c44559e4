// The daemon command: settings from options or a configuration file, then the daemon's Run.
#include "daemon/daemon_cmd.h"

#include "base/flags.h"
#include "base/log.h"
#include "daemon/daemon.h"

namespace collector {

// Turns the daemon command's arguments into a DaemonConfig and runs the daemon with it to its end.
// DaemonSettings takes the settings either from the file named by -c or from the other options,
// and returns nullopt, after logging why, when that file cannot be loaded. cmdDaemonRun maps this
// and a failed Run to exit code 1, and a normal end to 0.
std::optional<config::DaemonConfig> DaemonSettings(base::FlagSet& fs,
                                                   const std::vector<std::string>& args) {
  std::string configPath, jsonl, shm, db, mode;
  int64_t poll = 0, flush = 0, batch = 0, retain = 0;
  bool quiet = false, verbose = false;
  fs.String(&configPath, "c", "", "Config file path (TOML)");
  fs.String(&jsonl, "f", "/tmp/vembra.jsonl", "JSONL file path");
  fs.String(&shm, "shm", "/dev/shm/vembra", "Shared memory ring buffer path");
  fs.String(&db, "s", "/var/lib/vembra/traces.db", "SQLite database path");
  fs.Int(&poll, "poll", 100, "Poll interval (ms)");
  fs.Int(&flush, "flush", 5, "Flush interval (seconds)");
  fs.Int(&batch, "batch", 50, "Batch size");
  fs.Int(&retain, "retain", 30, "Retention (days)");
  fs.String(&mode, "mode", "auto", "Input mode: auto, ring, jsonl");
  fs.Bool(&quiet, "q", false, "Suppress periodic stats");
  fs.Bool(&verbose, "v", false, "Verbose output");
  fs.ParseOrExit(args);

  // The file replaces the options as a whole: with -c given, a -poll 10 beside it has no effect.
  if (!configPath.empty()) {
    auto cfg = config::LoadConfig(configPath);
    if (!cfg) {
      base::Log("Config error: {}", cfg.Err().Message());
      return std::nullopt;
    }
    base::Log("Config loaded: {}", configPath);
    return config::ToDaemonConfig(*cfg);
  }
  config::DaemonConfig c;
  c.JSONLPath = jsonl;
  c.SHMPath = shm;
  c.DBPath = db;
  c.PollIntervalMs = poll;
  c.FlushInterval = std::chrono::seconds(flush);
  c.BatchSize = batch;
  c.AggInterval = std::chrono::seconds(60);
  c.RetentionDays = retain;
  c.RetentionMaxMB = 4096;
  // The name follows the database: the default path gives /var/lib/vembra/traces.db.state, so
  // daemons on different databases keep separate state.
  c.StateFile = db + ".state";
  c.LogLevel = "info";
  c.Quiet = quiet;
  c.Verbose = verbose;
  c.Mode = mode;
  return c;
}

int cmdDaemonRun(const std::vector<std::string>& args) {
  base::FlagSet fs("daemon");
  auto cfg = DaemonSettings(fs, args);
  if (!cfg) return 1;
  // Threads inherit the signal mask, so this comes before Run starts the tasks.
  Daemon::BlockStopSignals();
  Daemon d(std::move(*cfg));
  if (auto st = d.Run(); !st) {
    base::Log("Daemon error: {}", st.Err().Message());
    return 1;
  }
  return 0;
}

}  // namespace collector
