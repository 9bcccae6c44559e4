// Route table, the middleware around it and the answer cache of the overview and domain list.
#include "api/api.h"

#include <fmt/format.h>

#include "api/auth.h"
#include "api/middleware.h"
#include "base/json_writer.h"

namespace api {


// Wires the HTTP routes to the handler methods and runs requests through them. The constructor
// fills the route table once; afterwards Serve and Screen send a request through the middleware
// under the shared network policy and on to the router. Handlers that read the store are wrapped
// so that a statement deadline covers them, and costly answers can also go through cachedAnswer,
// which shares one computation among identical requests. Metrics and cloud start as do-nothing
// providers, so they can be used before the setters replace them.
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
  // The wrappers keep a raw this, so they are valid only while the API stays at its address; the
  // class forbids copying for that reason to hold.
  auto bind = [this](Response (API::*fn)(const Request&) const) -> Handler {
    return [this, fn](const Request& r) { return (this->*fn)(r); };
  };
  // The routes that read the store, each request under the statement deadline.
  auto bounded = [this](Response (API::*fn)(const Request&) const) -> Handler {
    return [this, fn](const Request& r) {
      // Tested before the deadline starts: a refused request never reaches its handler.
      if (auto refusal = RefuseNulDomain(r)) return std::move(*refusal);
      return underDeadline([&] { return (this->*fn)(r); });
    };
  };
  Router& root = router_;
  // Dashboard.
  root.Handle("GET", "/", bind(&API::handleDashboard));

  // Registered on the root without a guard, so a client can ask whether it needs a token before it
  // has one.
  root.Handle("GET", "/api/v1/auth/status", bind(&API::handleAuthStatus));
  root.Handle("GET", "/metrics", bind(&API::handleMetrics));

  // Health.
  root.Handle("GET", "/api/v1/health", bind(&API::handleHealth));

  // Live trace stream.
  root.Handle("GET", "/ws/traces", bind(&API::handleWebSocket), {WSAuthGuard(secret_)});

  // Ingest.
  root.Handle("POST", "/api/v1/ingest", [this](const Request& r) { return handleIngest(r); },
              {IngestGuard(secret_)});


  // Routes added to v1 take the token guard from the mount. The routes above that share the
  // /api/v1 prefix sit on the root with their own guard or none, so a new endpoint that needs a
  // token belongs here.
  Router& v1 = root.Mount("/api/v1", {AuthGuard(secret_)});
  v1.Handle("GET", "/overview", bounded(&API::handleOverview));
  v1.Handle("GET", "/traces", bounded(&API::handleTraces));
  v1.Handle("GET", "/traces/{id}", bounded(&API::handleTraceDetail));
  v1.Handle("GET", "/domains", bounded(&API::handleDomains));
  v1.Handle("GET", "/domains/{domain}/stats", bounded(&API::handleDomainStats));
  v1.Handle("GET", "/domain-owners", bounded(&API::handleDomainOwners));
  v1.Handle("GET", "/queries/slow", bounded(&API::handleSlowQueries));
  v1.Handle("GET", "/queries/frequent", bounded(&API::handleFrequentQueries));
  v1.Handle("GET", "/aggregates", bounded(&API::handleAggregates));
  v1.Handle("GET", "/timeseries", bounded(&API::handleTimeseries));
  v1.Handle("GET", "/users", bounded(&API::handleUsers));
  v1.Handle("GET", "/users/{uid}", bounded(&API::handleUserDetail));
  v1.Handle("GET", "/components", bounded(&API::handleComponents));
  v1.Handle("GET", "/php-versions", bounded(&API::handlePhpVersions));

  // Alerts and diagnostics.
  v1.Handle("GET", "/diagnostics", bounded(&API::handleDiagnostics));
  // The same handler as the route without a domain; it has to cope with the parameter being
  // absent.
  v1.Handle("GET", "/diagnostics/{domain}", bounded(&API::handleDiagnostics));
  v1.Handle("GET", "/diagnostics/{domain}/report", bounded(&API::handleDiagReport));
  v1.Handle("GET", "/alerts", bounded(&API::handleAlerts));
  v1.Handle("GET", "/alerts/count", bounded(&API::handleAlertCount));
  v1.Handle("POST", "/alerts/{id}/ack", bounded(&API::handleAlertAck));
}

Response API::Serve(Request& r) const {
  return RunMiddleware(r, [this](Request& req) { return router_.Serve(req); }, policy_);
}

// Uses the same policy and route table as Serve, so both judge a request by the same rules.
std::optional<Response> API::Screen(Request& r) const {
  return RunScreen(r, [this](Request& req) { return router_.Screen(req); }, policy_);
}

Response API::underDeadline(const std::function<Response()>& fn) const {
  // Must be alive while fn runs, and is asked only afterwards. Once it has passed, the finished
  // answer is thrown away, because a handler may have built it from rows that were cut short.
  const storage::ReadDeadline deadline(query_timeout_);
  Response answer = fn();
  if (deadline.Passed()) return ErrorResponse(503, "query timed out");
  return answer;
}

Response API::cachedAnswer(const Request& r, const std::function<Response()>& compute) const {
  // The target carries every parameter; the token's domains are the only other input.
  std::string key = r.target;
  // Each domain is written with its length, so different lists cannot run together into one key:
  // "a" and "bc" add "\n1:a\n2:bc". Without this part, tokens with different domains would share
  // answers.
  for (const std::string& d : AllowedDomains(r)) key += fmt::format("\n{}:{}", d.size(), d);
  // Under a deadline of its own: the requests sharing the answer must not get a cut-short one
  // that the computing request's deadline alone would notice.
  return answers_.Get(key, [&] { return underDeadline(compute); });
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
