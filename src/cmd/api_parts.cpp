// Building the API, its read connections and its live-stream hub.
#include "cmd/api_parts.h"

#include <sys/resource.h>

#include <cerrno>

#include "base/error.h"
#include "base/log.h"

namespace cmd {

APIParts BuildAPIParts(storage::Storage& store, const std::string& db_path,
                       const std::string& da_data_path,
                       std::shared_ptr<storage::UserResolver> users, const std::string& secret) {
  store.InitDomainResolver(da_data_path);
  // Reads get their own connections so that a heavy query never waits behind the writer's
  // batches; the API works (more slowly under load) on the one connection without them.
  if (auto s = store.OpenReadPool(db_path, api::kDefaultReadConnections); !s) {
    base::Log("Warning: read connections: {}", s.Err().Message());
  }
  APIParts p;
  p.hub = std::make_shared<api::Hub>(std::move(users));
  p.hub->Start();
  p.api = api::NewAPI(store, p.hub, secret);
  return p;
}

api::ServerOptions ServerSettings(int64_t max_conns_per_ip, int64_t body_memory_mb) {
  api::ServerOptions o;
  if (max_conns_per_ip > 0) o.max_connections_per_peer = static_cast<int>(max_conns_per_ip);
  if (body_memory_mb > 0) o.body_memory_bytes = static_cast<uint64_t>(body_memory_mb) << 20;
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0) {
    base::Log("Warning: open file limit: {}", base::ErrnoText(errno));
    return o;
  }
  if (files.rlim_cur < files.rlim_max) {
    rlimit raised = files;
    raised.rlim_cur = files.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) {
      files = raised;
    } else {
      base::Log("Warning: raise the open file limit to {}: {}", files.rlim_max,
                base::ErrnoText(errno));
    }
  }
  o.max_connections = api::ConnectionCapForFiles(files.rlim_cur);
  return o;
}

}  // namespace cmd
