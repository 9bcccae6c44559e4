// The API object: the route table with its guards, the middleware chain around it, and the
// query, statistics and metrics handlers over one open store.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "api/answer_cache.h"
#include "api/http.h"
#include "api/ingest.h"
#include "api/live_hub.h"
#include "api/live_ws.h"
#include "api/net_policy.h"
#include "api/router.h"
#include "api/scope.h"
#include "api/server.h"
#include "ports/ports.h"
#include "storage/storage.h"

namespace api {

// The ingest endpoint's counters (the ingest handler moves them; /metrics shows them).
struct IngestCounters {
  std::atomic<int64_t> batches{0};
  std::atomic<int64_t> traces{0};
  std::atomic<int64_t> dropped{0};
  std::atomic<int64_t> duplicates{0};
  std::atomic<int64_t> rejected{0};
};

// Read connections the api and serve commands open beside the write connection: one for each
// thread that may read at once, workers and quick pool, so that health and metrics never wait
// for a connection that slow reads hold.
inline constexpr int kDefaultReadConnections =
    ServerOptions{}.workers + ServerOptions{}.quick_workers;

class API {
 public:
  // store must outlive the API. An empty secret turns authentication off.
  API(storage::Storage& store, std::string secret);
  API(const API&) = delete;
  API& operator=(const API&) = delete;

  // Replaced before the server starts (never while requests run).
  void SetMetrics(std::shared_ptr<const collector::MetricsProvider> m) { metrics_ = std::move(m); }
  void SetCloud(std::shared_ptr<const collector::CloudStatusProvider> c) { cloud_ = std::move(c); }
  void SetSink(std::shared_ptr<collector::TraceSink> s) { sink_ = std::move(s); }
  // The time source of the metrics and answer caches and the uptime (tests step it instead of
  // sleeping).
  using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;
  void SetClock(SteadyClock clock) {
    clock_ = std::move(clock);
    start_ = clock_();
  }

  // Answers one request through the middleware chain and the routes. Thread-safe.
  Response Serve(Request& r) const;
  // For the server, on a request whose header alone has arrived: the answer that refuses it
  // (network rules, the route's token guard), whether its route takes a body, and its lane:
  // the cheap answers (dashboard page, health, metrics, authentication status, the live
  // stream's upgrade) on the quick pool, the reads under /api/v1 within the peer's share.
  Admission Screen(Request& r) const;
  // Names besides IP addresses, localhost and this machine's own that a request's Host may
  // carry while the secret is empty. Set before the server starts.
  void SetAllowedHosts(const std::vector<std::string>& hosts) {
    policy_ = NetPolicy(!secret_.empty(), hosts);
  }

  const std::string& Secret() const { return secret_; }
  IngestCounters& Ingest() { return ingest_; }
  const IngestCounters& Ingest() const { return ingest_; }
  storage::Storage& Store() const { return store_; }
  const collector::MetricsProvider& Metrics() const { return *metrics_; }
  const collector::CloudStatusProvider& Cloud() const { return *cloud_; }

  // How long the database block of /metrics is reused.
  static constexpr std::chrono::seconds kMetricsCacheTTL{10};

  // How long the statements of one read request may run before it is answered 503 "query timed
  // out" (zero or less: no limit). Set before the server starts.
  void SetQueryTimeout(std::chrono::steady_clock::duration d) { query_timeout_ = d; }
  static constexpr std::chrono::seconds kDefaultQueryTimeout{10};
  // The database block of /metrics gives up sooner: the scrape keeps its counters without it.
  static constexpr std::chrono::steady_clock::duration kMetricsQueryTimeout =
      std::chrono::seconds(5);

 private:
  void setupRoutes();

  // fn's answer, or 503 "query timed out" when a statement of it ran past the query timeout.
  Response underDeadline(const std::function<Response()>& fn) const;
  // The answer of compute, shared with identical requests for about a second (answers_).
  Response cachedAnswer(const Request& r, const std::function<Response()>& compute) const;
  // ---- overview and traces (handlers_traces.cpp) ----
  Response handleOverview(const Request& r) const;
  Response overviewAnswer(const Scope& scope) const;
  Response handleTraces(const Request& r) const;
  Response handleTraceDetail(const Request& r) const;
  // ---- domains (handlers_domains.cpp) ----
  Response handleDomains(const Request& r) const;
  Response domainsAnswer(const Request& r, const Scope& scope) const;
  Response handleDomainStats(const Request& r) const;
  Response handleDomainOwners(const Request& r) const;
  // ---- query fingerprints (handlers_queries.cpp) ----
  Response handleSlowQueries(const Request& r) const;
  Response handleFrequentQueries(const Request& r) const;
  Response handleSlowOrFrequent(const Request& r, bool frequent) const;
  // ---- statistics endpoints (handlers_stats.cpp) ----
  Response handleUsers(const Request& r) const;
  Response handleUserDetail(const Request& r) const;
  Response handleAggregates(const Request& r) const;
  Response handleTimeseries(const Request& r) const;
  Response handleComponents(const Request& r) const;
  Response handlePhpVersions(const Request& r) const;
  // ---- endpoints (handlers_endpoints.cpp) ----
  Response handleEndpoints(const Request& r) const;
  Response handleEndpointSeries(const Request& r) const;
  // ---- metrics ----
  Response handleMetrics(const Request& r) const;
  std::string cachedDBMetrics() const;
  std::string queryDBMetrics() const;

  Response handleAuthStatus(const Request& r) const;

  // ---- ingest (ingest.cpp) ----
 public:
  // The clock of the time given to undated traces and of server_time; replaced before the
  // server starts. Must outlive the API.
  void SetIngestClock(const base::Clock* clock);

 private:
  Response handleIngest(const Request& r);
  Response ingestAnswer(int64_t accepted, int64_t dropped, bool duplicate) const;
  // The answer to the sink's outcome, with the counters moved. Runs on the thread that settled
  // the outcome.
  // handed: the traces given to the sink; those it did not store count as dropped.
  Response ingestOutcome(const base::Result<collector::IngestResult>& res, int64_t handed,
                         int64_t dropped);
  const base::Clock* ingest_clock_ = &base::RealClock();

  // ---- live trace stream (live.cpp) ----
 public:
  // The hub of /ws/traces, set before the server starts; without one the stream answers 404.
  void SetHub(std::shared_ptr<Hub> hub) { hub_ = std::move(hub); }
  const std::shared_ptr<Hub>& LiveHub() const { return hub_; }
  // Ping, pong and write waits of the stream's clients (tests shorten them).
  void SetLiveTimings(LiveTimings t) { live_timings_ = t; }

 private:
  Response handleWebSocket(const Request& r) const;
  std::shared_ptr<Hub> hub_;
  LiveTimings live_timings_;

  // ---- alerts, diagnostics and health (handlers_diag.cpp) ----
  Response handleAlerts(const Request& r) const;
  Response handleAlertCount(const Request& r) const;
  Response handleAlertAck(const Request& r) const;
  Response handleDiagnostics(const Request& r) const;
  Response handleDiagReport(const Request& r) const;
  Response handleHealth(const Request& r) const;
  // The number of stored traces, counted at most about once a second (through answers_)
  // however often health is asked: a count reads the whole index of the traces.
  base::Result<int64_t> storedTraces() const;

  // ---- dashboard page (dashboard.cpp) ----
  Response handleDashboard(const Request& r) const;


  // Runs fn(Db&) on a read connection of the store.
  template <class Fn>
  auto read(Fn&& fn) const {
    return store_.WithReadConnection(std::forward<Fn>(fn));
  }
  int64_t now() const { return store_.NowUnix(); }

  storage::Storage& store_;
  std::string secret_;
  std::shared_ptr<const collector::MetricsProvider> metrics_;
  std::shared_ptr<const collector::CloudStatusProvider> cloud_;
  std::shared_ptr<collector::TraceSink> sink_;
  IngestCounters ingest_;
  SteadyClock clock_ = [] { return std::chrono::steady_clock::now(); };
  std::chrono::steady_clock::duration query_timeout_ = kDefaultQueryTimeout;
  std::chrono::steady_clock::time_point start_;
  Router router_;
  NetPolicy policy_;

  // The overview, the domain list and health's trace count.
  mutable AnswerCache answers_{[this] { return clock_(); }};

  mutable std::mutex metrics_mu_;  // held for a whole computation of the database block
  mutable std::chrono::steady_clock::time_point metrics_fetched_{};
  mutable std::string metrics_data_;
};

// Builds the API (see the constructor).
std::unique_ptr<API> NewAPI(storage::Storage& store, std::string secret);
// With the live-stream hub (may be null).
std::unique_ptr<API> NewAPI(storage::Storage& store, std::shared_ptr<Hub> hub, std::string secret);

}  // namespace api
