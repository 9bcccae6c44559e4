// Building the API, its read connections and its live-stream hub.
#include "cmd/api_parts.h"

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

}  // namespace cmd
