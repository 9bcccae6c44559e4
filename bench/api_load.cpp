// Load harness of the HTTP API: builds a database of generated traces spread over a number of
// days, and serves it with the API in this process, optionally with a writer thread storing
// batches through the same store (as the collector does under serve) so that the effect of
// read load on writes and of writes on reads can be measured with wrk from outside.
//
//   api_load gen   -s DB -n 1000000 -days 7 [-detail-hours 2]
//   api_load serve -s DB -addr 127.0.0.1:9393 -seconds 30 [-writer] [-pool 4] [-work-per-peer 2]
//   api_load solo  -s DB [-n 50] [-at-newest] PATH...   (each path's median and p99, one
//                                          request at a time)
//   api_load routes -s DB                  (route rows for a database made before they existed)
//
// serve prints, when it ends, the writer's traces/s and its batch latency percentiles. They
// cover the span from SIGUSR1 to SIGUSR2 when the caller marks one (SIGUSR2 also ends the run),
// so that the rate under load is not averaged with the idle time around the load.
#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "api/api.h"
#include "api/server.h"
#include "base/clock.h"
#include "base/flags.h"
#include "intake/route.h"
#include "sim/trace_gen.h"
#include "storage/storage.h"

namespace {

using Clock = std::chrono::steady_clock;

int gen(const std::vector<std::string>& args) {
  base::FlagSet fs("api_load gen");
  std::string db;
  int64_t n = 0, days = 0, detail_hours = 0, batch_size = 0;
  fs.String(&db, "s", "api_bench.db", "database path");
  fs.Int(&n, "n", 1000000, "traces");
  fs.Int(&days, "days", 7, "days the traces are spread over, ending now");
  fs.Int(&detail_hours, "detail-hours", 2,
         "only traces of the last N hours keep their query and HTTP call rows (-1: all)");
  fs.Int(&batch_size, "batch", 5000, "traces per transaction");
  fs.ParseOrExit(args);
  auto store = storage::OpenStorage(db);
  if (!store) {
    fmt::print(stderr, "open: {}\n", store.Err().Message());
    return 1;
  }
  sim::TraceGenerator g(7);
  const int64_t now = static_cast<int64_t>(::time(nullptr));
  const int64_t span = days * 86400;
  std::vector<intake::Trace> batch;
  auto start = Clock::now();
  int64_t stored = 0;
  // The query and HTTP call rows (fingerprints, backtraces, slow-query upserts) are most of the
  // cost of a write. None of the measured endpoints reads them except the trace detail, which
  // the harness asks for a recent trace, so older traces keep their counters, marks, errors and
  // components (the traces row as written) but not those child rows: a million traces then take
  // minutes, not an hour.
  const int64_t detail_from =
      detail_hours < 0 ? std::numeric_limits<int64_t>::min() : now - detail_hours * 3600;
  const size_t per_txn = static_cast<size_t>(std::max<int64_t>(batch_size, 1));
  for (int64_t i = 0; i < n; i++) {
    // Oldest first, evenly over the span, as a collector would have written them.
    intake::Trace t = g.Next(now - span + span * i / n);
    if (t.Ts < detail_from) {
      t.Queries.clear();
      t.HTTPCalls.clear();
    }
    batch.push_back(std::move(t));
    if (batch.size() == per_txn || i == n - 1) {
      if (auto k = (*store)->StoreBatch(batch); k) stored += *k;
      batch.clear();
      fmt::print(stderr, "\r{} traces", stored);
    }
  }
  for (int64_t b = (now - span) / 60 * 60; b <= now; b += 60) (void)(*store)->Aggregate1m(b);
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  fmt::print(stderr, "\rstored {} traces in {:.0f}s ({:.0f}/s)\n", stored, secs,
             static_cast<double>(stored) / secs);
  return 0;
}

int serve(const std::vector<std::string>& args) {
  base::FlagSet fs("api_load serve");
  std::string db, addr, secret;
  int64_t seconds = 0, pool = 0, nice = 0, work_per_peer = 0;
  bool writer = false;
  fs.String(&db, "s", "api_bench.db", "database path");
  fs.String(&addr, "addr", "127.0.0.1:9393", "listen address");
  fs.Int(&seconds, "seconds", 30, "run time");
  fs.Int(&pool, "pool", -1, "read connections (-1: the API's default)");
  fs.Int(&nice, "nice", api::ServerOptions{}.nice,
         "niceness added to the API server's threads");
  fs.Int(&work_per_peer, "work-per-peer", api::ServerOptions{}.max_work_per_peer,
         "workers one client address may hold at once (below 1: half the workers)");
  fs.Bool(&writer, "writer", false, "store batches of 50 traces in a loop meanwhile");
  fs.String(&secret, "secret", "", "token secret (empty: no authentication)");
  fs.ParseOrExit(args);
  auto store = storage::OpenStorage(db);
  if (!store) {
    fmt::print(stderr, "open: {}\n", store.Err().Message());
    return 1;
  }
  if (pool >= 0) {
    if (auto s = (*store)->OpenReadPool(db, static_cast<int>(pool)); !s) {
      fmt::print(stderr, "read pool: {}\n", s.Err().Message());
      return 1;
    }
  } else if (auto s = (*store)->OpenReadPool(db, api::kDefaultReadConnections); !s) {
    fmt::print(stderr, "read pool: {}\n", s.Err().Message());
    return 1;
  }
  auto api = api::NewAPI(**store, secret);
  // Time spent in the handlers (the middleware chain included), apart from the queueing and
  // thread hand-offs that the load tool's latency adds. The screen sorts requests into the
  // server's lanes as under serve.
  std::mutex serve_mu;
  std::vector<double> serve_ms;
  serve_ms.reserve(1 << 20);
  api::Server server([&](api::Request& r) {
    auto t0 = Clock::now();
    api::Response resp = api->Serve(r);
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    std::lock_guard lock(serve_mu);
    serve_ms.push_back(ms);
    return resp;
  }, [&] {
    api::ServerOptions o;
    o.nice = static_cast<int>(nice);
    o.max_connections_per_peer = o.max_connections;  // every load client runs on this machine
    o.max_work_per_peer = static_cast<int>(work_per_peer);
    return o;
  }(), [&](api::Request& r) { return api->Screen(r); });
  if (auto s = server.Listen(addr); !s) {
    fmt::print(stderr, "{}\n", s.Err().Message());
    return 1;
  }
  // The marks arrive through sigtimedwait below, never as handlers: every thread started from
  // here on inherits the blocked mask.
  sigset_t marks;
  sigemptyset(&marks);
  sigaddset(&marks, SIGUSR1);
  sigaddset(&marks, SIGUSR2);
  pthread_sigmask(SIG_BLOCK, &marks, nullptr);
  std::thread srv([&] { (void)server.Run(); });

  struct batchDone {
    Clock::time_point at;
    int64_t traces;
    double ms;
  };
  std::atomic<bool> stop{false};
  std::vector<batchDone> batches;
  std::thread w;
  if (writer) {
    w = std::thread([&] {
      (void)pthread_setname_np(pthread_self(), "writer");
      sim::TraceGenerator g(99);
      std::vector<intake::Trace> batch;
      while (!stop.load()) {
        batch.clear();
        const int64_t now = static_cast<int64_t>(::time(nullptr));
        for (int i = 0; i < 50; i++) batch.push_back(g.Next(now));
        auto t0 = Clock::now();
        auto n = (*store)->StoreBatch(batch);
        auto t1 = Clock::now();
        batches.push_back({t1, n ? static_cast<int64_t>(*n) : 0,
                           std::chrono::duration<double, std::milli>(t1 - t0).count()});
      }
    });
  }
  fmt::print(stderr, "serving {} on {}\n", db, addr);
  auto from = Clock::now();
  auto to = from + std::chrono::seconds(seconds);
  for (;;) {
    auto left = to - Clock::now();
    if (left <= Clock::duration::zero()) break;
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    int sig = sigtimedwait(&marks, nullptr, &ts);
    if (sig == SIGUSR1) from = Clock::now();
    if (sig == SIGUSR2) break;
  }
  to = Clock::now();
  stop = true;
  if (w.joinable()) w.join();
  server.Stop();
  srv.join();
  auto pct = [](std::vector<double>& v, double p) {
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
  };
  std::vector<double> batch_ms;
  int64_t written = 0;
  for (const auto& b : batches) {
    if (b.at < from || b.at > to) continue;
    written += b.traces;
    batch_ms.push_back(b.ms);
  }
  if (writer && !batch_ms.empty()) {
    std::sort(batch_ms.begin(), batch_ms.end());
    const double secs = std::chrono::duration<double>(to - from).count();
    fmt::print("writer: {:.0f} traces/s; batch of 50: p50 {:.1f} ms, p99 {:.1f} ms, max {:.1f} ms\n",
               static_cast<double>(written) / secs, pct(batch_ms, 0.5), pct(batch_ms, 0.99),
               batch_ms.back());
  }
  std::lock_guard lock(serve_mu);
  if (serve_ms.size() > 100) {
    std::sort(serve_ms.begin(), serve_ms.end());
    fmt::print("handler: p50 {:.2f} ms, p99 {:.2f} ms, max {:.1f} ms\n", pct(serve_ms, 0.5),
               pct(serve_ms, 0.99), serve_ms.back());
  }
  return 0;
}

// Fills route_stats_1m from the traces of a database written before the route rows existed, as
// the writes would have: the traces of each batch folded, one upsert per route and minute.
int backfillRoutes(const std::vector<std::string>& args) {
  base::FlagSet fs("api_load routes");
  std::string db;
  int64_t batch = 0;
  fs.String(&db, "s", "api_bench.db", "database path");
  fs.Int(&batch, "batch", 5000, "traces per transaction");
  fs.ParseOrExit(args);
  auto store = storage::OpenStorage(db);
  if (!store) {
    fmt::print(stderr, "open: {}\n", store.Err().Message());
    return 1;
  }
  auto start = Clock::now();
  int64_t after = 0, done = 0;
  auto s = (*store)->WithConnection([&](storage::Db& conn) -> base::Status {
    storage::RouteStatements st;
    if (auto p = st.Prepare(conn); !p) return p;
    for (;;) {
      auto tx = storage::Transaction::Begin(conn);
      if (!tx) return tx.Err();
      storage::RouteFold fold;
      int64_t n = 0;
      auto r = storage::EachRow(
          conn,
          "SELECT id, timestamp, host, method, uri_fingerprint, uri, status, duration_ms, db_ms "
          "FROM traces WHERE id > ? ORDER BY id LIMIT ?",
          {after, batch}, [&](const storage::Stmt& row) {
            intake::Trace t;
            after = row.Int(0);
            t.Ts = row.Int(1);
            t.Host = row.Text(2);
            t.Method = row.Text(3);
            t.Status = static_cast<uint16_t>(row.Int(6));
            t.DurationMs = row.Double(7);
            t.DBMs = row.Double(8);
            fold.Add(t, intake::RouteOf(row.View(4), row.View(5)));
            n++;
          });
      if (!r) return r;
      if (n == 0) return base::OkStatus();
      if (auto w = fold.Write(st, storage::kDefaultRouteLimit); !w) return w;
      if (auto c = tx->Commit(); !c) return c;
      done += n;
      fmt::print(stderr, "\r{} traces", done);
    }
  });
  if (!s) {
    fmt::print(stderr, "\nbackfill: {}\n", s.Err().Message());
    return 1;
  }
  fmt::print(stderr, "\rfolded {} traces into route rows in {:.0f}s\n", done,
             std::chrono::duration<double>(Clock::now() - start).count());
  // Then the hours that have ended are rolled up, as the collector does every minute.
  start = Clock::now();
  auto hours = (*store)->RollUpRoutes();
  if (!hours) {
    fmt::print(stderr, "rollup: {}\n", hours.Err().Message());
    return 1;
  }
  fmt::print(stderr, "rolled up {} hours in {:.1f}s\n", *hours,
             std::chrono::duration<double>(Clock::now() - start).count());
  return 0;
}

// Requests answered one at a time in this process (no HTTP), each path n times in turn: the
// handler's own time for a request that meets no other.
int solo(const std::vector<std::string>& args) {
  base::FlagSet fs("api_load solo");
  std::string db;
  int64_t n = 0;
  bool at_newest = false;
  fs.String(&db, "s", "api_bench.db", "database path");
  fs.Int(&n, "n", 50, "requests per path");
  fs.Bool(&at_newest, "at-newest", false,
          "answer as at the newest trace's time (for a database generated a while ago)");
  fs.ParseOrExit(args);
  base::FakeClock clock;
  storage::StorageOptions opts;
  if (at_newest) {
    auto probe = storage::OpenStorage(db);
    if (!probe) {
      fmt::print(stderr, "open: {}\n", probe.Err().Message());
      return 1;
    }
    auto newest = (*probe)->WithConnection(
        [](storage::Db& c) { return c.QueryInt("SELECT MAX(timestamp) FROM traces"); });
    if (!newest) {
      fmt::print(stderr, "newest trace: {}\n", newest.Err().Message());
      return 1;
    }
    clock.SetWall(base::Clock::WallTime(std::chrono::seconds(*newest + 1)));
    opts.clock = &clock;
  }
  auto store = storage::OpenStorage(db, opts);
  if (!store) {
    fmt::print(stderr, "open: {}\n", store.Err().Message());
    return 1;
  }
  if (auto s = (*store)->OpenReadPool(db, api::kDefaultReadConnections); !s) {
    fmt::print(stderr, "read pool: {}\n", s.Err().Message());
    return 1;
  }
  auto api = api::NewAPI(**store, "");
  api->SetQueryTimeout(std::chrono::minutes(10));
  for (const std::string& target : fs.Args()) {
    std::vector<double> ms;
    size_t bytes = 0;
    for (int64_t i = 0; i < n; i++) {
      api::Request r;
      r.method = "GET";
      r.target = target;
      r.remote_addr = "127.0.0.1:40000";
      r.headers = {{"Host", "localhost"}};
      const size_t q = target.find('?');
      r.path = target.substr(0, q);
      if (q != std::string::npos) r.query = api::ParseQuery(target.substr(q + 1));
      auto t0 = Clock::now();
      api::Response resp = api->Serve(r);
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      if (resp.status != 200) {
        fmt::print(stderr, "{}: {} {}\n", target, resp.status, resp.body);
        return 1;
      }
      bytes = resp.body.size();
    }
    std::sort(ms.begin(), ms.end());
    const auto at = [&](double p) {
      return ms[std::min(ms.size() - 1, static_cast<size_t>(p * static_cast<double>(ms.size())))];
    };
    fmt::print("{}: n {} median {:.1f} ms p99 {:.1f} ms ({} bytes)\n", target, ms.size(), at(0.5),
               at(0.99), bytes);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "gen") return gen({args.begin() + 1, args.end()});
  if (!args.empty() && args[0] == "serve") return serve({args.begin() + 1, args.end()});
  if (!args.empty() && args[0] == "solo") return solo({args.begin() + 1, args.end()});
  if (!args.empty() && args[0] == "routes") return backfillRoutes({args.begin() + 1, args.end()});
  fmt::print(stderr, "usage: api_load gen|serve|solo|routes [options]\n");
  return 2;
}
