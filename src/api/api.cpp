// Route table, the middleware around it and the answer cache of the overview and domain list.
#include "api/api.h"

#include <fmt/format.h>

#include "api/auth.h"
#include "api/middleware.h"
#include "base/json_writer.h"

namespace api {


API::API(storage::Storage& store, std::string secret)
    : store_(store),
      secret_(std::move(secret)),
      metrics_(std::make_shared<collector::NilMetrics>()),
      cloud_(std::make_shared<collector::NilCloud>()),
      start_(std::chrono::steady_clock::now()),
      policy_(!secret_.empty(), {}) {
  setupRoutes();
}

std::unique_ptr<API> NewAPI(storage::Storage& store, std::string secret) {
  return std::make_unique<API>(store, std::move(secret));
}

void API::setupRoutes() {
  auto bind = [this](Response (API::*fn)(const Request&) const) -> Handler {
    return [this, fn](const Request& r) { return (this->*fn)(r); };
  };
  Router& root = router_;
  // Dashboard.
  root.Handle("GET", "/", bind(&API::handleDashboard));

  root.Handle("GET", "/api/v1/auth/status", bind(&API::handleAuthStatus));
  root.Handle("GET", "/metrics", bind(&API::handleMetrics));

  // Health.
  root.Handle("GET", "/api/v1/health", bind(&API::handleHealth));

  // Live trace stream.
  root.Handle("GET", "/ws/traces", bind(&API::handleWebSocket), {WSAuthGuard(secret_)});

  // Ingest.
  root.Handle("POST", "/api/v1/ingest", [this](const Request& r) { return handleIngest(r); },
              {IngestGuard(secret_)});


  Router& v1 = root.Mount("/api/v1", {AuthGuard(secret_)});
  v1.Handle("GET", "/overview", bind(&API::handleOverview));
  v1.Handle("GET", "/traces", bind(&API::handleTraces));
  v1.Handle("GET", "/traces/{id}", bind(&API::handleTraceDetail));
  v1.Handle("GET", "/domains", bind(&API::handleDomains));
  v1.Handle("GET", "/domains/{domain}/stats", bind(&API::handleDomainStats));
  v1.Handle("GET", "/domain-owners", bind(&API::handleDomainOwners));
  v1.Handle("GET", "/queries/slow", bind(&API::handleSlowQueries));
  v1.Handle("GET", "/queries/frequent", bind(&API::handleFrequentQueries));
  v1.Handle("GET", "/aggregates", bind(&API::handleAggregates));
  v1.Handle("GET", "/timeseries", bind(&API::handleTimeseries));
  v1.Handle("GET", "/users", bind(&API::handleUsers));
  v1.Handle("GET", "/users/{uid}", bind(&API::handleUserDetail));
  v1.Handle("GET", "/components", bind(&API::handleComponents));
  v1.Handle("GET", "/php-versions", bind(&API::handlePhpVersions));

  // Alerts and diagnostics.
  v1.Handle("GET", "/diagnostics", bind(&API::handleDiagnostics));
  v1.Handle("GET", "/diagnostics/{domain}", bind(&API::handleDiagnostics));
  v1.Handle("GET", "/diagnostics/{domain}/report", bind(&API::handleDiagReport));
  v1.Handle("GET", "/alerts", bind(&API::handleAlerts));
  v1.Handle("GET", "/alerts/count", bind(&API::handleAlertCount));
  v1.Handle("POST", "/alerts/{id}/ack", bind(&API::handleAlertAck));
}

Response API::Serve(Request& r) const {
  return RunMiddleware(r, [this](Request& req) { return router_.Serve(req); }, policy_);
}

std::optional<Response> API::Screen(Request& r) const {
  return RunScreen(r, [this](Request& req) { return router_.Screen(req); }, policy_);
}

Response API::cachedAnswer(const Request& r, const std::function<Response()>& compute) const {
  // The target carries every parameter; the token's domains are the only other input.
  std::string key = r.target;
  for (const std::string& d : AllowedDomains(r)) key += fmt::format("\n{}:{}", d.size(), d);
  return answers_.Get(key, compute);
}

Response API::handleAuthStatus(const Request&) const {
  std::string out;
  base::JsonWriter w(out);
  w.BeginObject();
  w.Key("auth_enabled");
  w.Bool(!secret_.empty());
  w.EndObject();
  return JSONResponse(std::move(out));
}

}  // namespace api
