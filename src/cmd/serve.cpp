// The serve command: one storage shared by the daemon and the API, the hub fed by the daemon,
// the API fed back into the daemon's batches, and one shutdown on SIGINT or SIGTERM.
#include "cmd/serve.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stop_token>
#include <thread>

#include "api/api.h"
#include "api/server.h"
#include "base/duration.h"
#include "base/flags.h"
#include "base/log.h"
#include "base/version.h"
#include "cmd/api_parts.h"
#include "cmd/daemon_cmd.h"
#include "daemon/daemon.h"
#include "daemon/service_notify.h"
#include "daemon/signals.h"

namespace cmd {

namespace {

// The secret and the hosting-panel data directory: from the file with -c (the -secret option
// is then ignored), else from the options.
struct apiSettings {
  std::string secret;
  std::string daDataPath;
  std::chrono::milliseconds queryTimeout{config::kDefaultQueryTimeoutMs};
  std::string allowedHosts;
  int64_t maxConnsPerIP = 0;
  int64_t maxBatchIds = 0;
};

apiSettings resolveAPISettings(const std::optional<config::Config>& file,
                               const std::string& secretFlag, const std::string& hostsFlag,
                               int64_t perIPFlag, int64_t batchIdsFlag) {
  apiSettings s;
  s.allowedHosts = hostsFlag;
  s.maxConnsPerIP = perIPFlag;
  s.maxBatchIds = batchIdsFlag;
  if (file) {
    s.secret = config::ResolveAuthSecret(*file);
    s.daDataPath = file->Server.DADataPath;
    s.queryTimeout = std::chrono::milliseconds(file->API.QueryTimeoutMs);
    if (!file->Server.AllowedHosts.empty()) s.allowedHosts = file->Server.AllowedHosts;
    if (file->Server.MaxConnsPerIP > 0) s.maxConnsPerIP = file->Server.MaxConnsPerIP;
    if (file->API.MaxBatchIds > 0) s.maxBatchIds = file->API.MaxBatchIds;
    return s;
  }
  s.secret = config::ResolveSecret(secretFlag);
  return s;
}

void logBanner(const config::DaemonConfig& cfg, const std::string& addr,
               const std::string& secret) {
  base::Log("🔦 Vembra Serve v{} (daemon + API + WebSocket)", base::kVersion);
  base::Log("   Mode:      {}", cfg.Mode);
  base::Log("   Database:  {}", cfg.DBPath);
  base::Log("   API:       {}", addr);
  if (!secret.empty()) {
    base::Log("   Auth:      JWT enabled (HS256)");
    base::Log("   Ingest:    POST {}/api/v1/ingest (Bearer token required)", addr);
  } else {
    base::Log("   Auth:      disabled (no secret configured)");
    if (auto warning = api::ExposureWarning(addr, false); !warning.empty()) {
      base::Log("   {}", warning);
    }
    base::Log("   Ingest:    POST {}/api/v1/ingest (loopback clients only)", addr);
  }
  base::Log("   Batch:     {} / {} flush", cfg.BatchSize, base::FormatDuration(cfg.FlushInterval));
  base::Log("   Retention: {} days", cfg.RetentionDays);
}

}  // namespace

int cmdServe(const std::vector<std::string>& args) {
  base::FlagSet fs("serve");
  std::string addr, secretFlag, hostsFlag;
  int64_t perIPFlag = api::kDefaultMaxConnectionsPerPeer;
  fs.String(&addr, "addr", ":9191", "API listen address");
  fs.String(&secretFlag, "secret", "", "JWT secret (or set VEMBRA_JWT_SECRET)");
  fs.String(&hostsFlag, "allowed-hosts", "",
            "Further names the API is reached by while no secret is set (comma-separated)");
  fs.Int(&perIPFlag, "max-conns-per-ip", perIPFlag, "API connections one client address may hold");
  int64_t batchIdsFlag = storage::kDefaultMaxBatchIds;
  fs.Int(&batchIdsFlag, "max-batch-ids", batchIdsFlag, "Ingest batch ids kept at most");
  std::optional<config::Config> file;
  auto cfg = DaemonSettings(fs, args, &file);
  if (!cfg) return 1;
  const apiSettings settings = resolveAPISettings(file, secretFlag, hostsFlag, perIPFlag, batchIdsFlag);
  // Before any thread starts, so that only the main thread receives the stop signals.
  collector::BlockStopSignals();

  auto opened = storage::OpenStorage(cfg->DBPath);
  if (!opened) {
    base::Log("Error opening database: {}", opened.Err().Message());
    return 1;
  }
  std::shared_ptr<storage::Storage> store = std::move(*opened);
  store->SetMaxBatchIds(settings.maxBatchIds);
  APIParts parts =
      BuildAPIParts(*store, cfg->DBPath, settings.daDataPath, store->Users(), settings.secret);
  auto& hub = parts.hub;
  auto& apiObj = parts.api;
  auto daemon = std::make_shared<collector::Daemon>(*cfg);
  // Storage and hub first: ingest requests may reach the daemon as soon as the server listens.
  daemon->AttachStorage(store);
  daemon->Subscribe(hub);
  apiObj->SetMetrics(std::make_shared<collector::DaemonMetrics>(*daemon));
  apiObj->SetCloud(std::make_shared<collector::DaemonCloud>(daemon.get()));
  apiObj->SetSink(daemon);
  apiObj->SetQueryTimeout(settings.queryTimeout);
  apiObj->SetAllowedHosts(api::SplitNames(settings.allowedHosts));

  api::ServerOptions serverOpts;
  serverOpts.max_connections_per_peer = static_cast<int>(settings.maxConnsPerIP);
  api::Server server([&apiObj](api::Request& r) { return apiObj->Serve(r); }, serverOpts,
                     [&apiObj](api::Request& r) { return apiObj->Screen(r); });
  if (auto s = server.Listen(addr); !s) {
    base::Log("API server error: {}", s.Err().Message());
    hub->Stop();
    if (auto c = store->Close(); !c) base::Log("Warning: close storage: {}", c.Err().Message());
    return 1;
  }
  base::Log("🌐 API server listening on {}", addr);
  std::stop_source serverFailed;
  std::thread http([&server, &serverFailed] {
    if (auto s = server.Run(); !s) {
      base::Log("API server error: {}", s.Err().Message());
      serverFailed.request_stop();
    }
  });

  logBanner(daemon->Settings(), addr, settings.secret);
  // Starts the shipper and control table when configured, the flush and aggregation tasks and
  // the input task, on the storage attached above.
  if (auto s = daemon->Start(); !s) {
    base::Log("Error opening database: {}", s.Err().Message());
    server.Stop();
    http.join();
    hub->Stop();
    return 1;
  }
  base::Log("   Collecting... (send SIGTERM to stop)");
  // The listener is bound and the inputs run: a client systemd starts after this unit finds
  // the API answering.
  collector::NotifyReady(fmt::format("Collecting into {}; API on {}", cfg->DBPath, addr));

  const bool signalled = collector::WaitForStopSignal(serverFailed.get_token());
  collector::NotifyStopping();
  // Input, flush and aggregation tasks, the last batch, the shipper, statistics, storage.
  daemon->Shutdown("Serve stopped cleanly");
  // The hub and the server end with the process; they are stopped here only so that nothing
  // runs while the objects they use are destroyed.
  hub->Stop();
  server.Stop();
  http.join();
  return signalled ? 0 : 1;
}

}  // namespace cmd
