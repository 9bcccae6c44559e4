// The HTTP API's parts over one store, built the same way by the api and serve commands.
#pragma once

#include <memory>
#include <string>

#include "api/api.h"
#include "api/live_hub.h"
#include "api/server.h"
#include "storage/storage.h"

namespace cmd {

struct APIParts {
  std::shared_ptr<api::Hub> hub;  // started; the caller stops it
  std::unique_ptr<api::API> api;
};

// Loads the domain owners from da_data_path (empty: the default place), opens the API's read
// connections beside the store's writer (a failure is logged as a warning: the API then reads on
// the one connection), starts the live-stream hub, which names users through users when given,
// and builds the API with secret (empty: no authentication). store must outlive the parts.
APIParts BuildAPIParts(storage::Storage& store, const std::string& db_path,
                       const std::string& da_data_path,
                       std::shared_ptr<storage::UserResolver> users, const std::string& secret);

// The HTTP server's options for api and serve. Raises the process's soft limit of open files to
// the hard one (a failure is logged) and sizes the connection cap from it; max_conns_per_ip and
// body_memory_mb of 0 or less mean the defaults.
api::ServerOptions ServerSettings(int64_t max_conns_per_ip, int64_t body_memory_mb);

}  // namespace cmd
