// Per-minute statistics of each route (host, method and URI pattern) in route_stats_1m: counts,
// sums and a latency histogram per route and minute, written with the traces they come from
// and read back merged over any window for the endpoint views (whole hours from their rollup,
// route_rollup.h).
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "intake/trace.h"
#include "storage/host_restriction.h"
#include "storage/latency_histogram.h"
#include "storage/sqlite.h"

namespace storage {

// How many routes one host may have in one minute by default; further routes of that minute are
// counted under the host's "other" route.
inline constexpr int64_t kDefaultRouteLimit = 500;
// The route that collects what is over the limit (no request has "*" for a method).
inline constexpr std::string_view kOtherMethod = "*";
inline constexpr std::string_view kOtherRoute = "other";

// The statements that create a table of route rows with the index of its series: route_stats_1m
// (per minute) and route_stats_1h (per hour, route_rollup.h), made by named migrations.
std::string RouteStatsTableSQL(std::string_view table, std::string_view series_index);

// Requests of one route over one minute or more.
struct RouteCounts {
  int64_t requests = 0;
  int64_t errors = 0;  // status 500 and above
  double total_ms = 0;
  double db_ms = 0;
  double max_ms = 0;
  LatencyHistogram latency;

  void Add(const intake::Trace& t);
  void Merge(const RouteCounts& o);
};

struct RouteKey {
  std::string host, method, route;
  auto operator<=>(const RouteKey&) const = default;
};

struct RouteKeyHash {
  size_t operator()(const RouteKey& k) const;
};

// The routes of a window. A week can hold tens of thousands of them, each looked up once per
// row read: hashed, not ordered.
using RouteTotals = std::unordered_map<RouteKey, RouteCounts, RouteKeyHash>;

// The statements of RouteFold::Write, prepared once per store.
struct RouteStatements {
  Stmt upsert, upsert_hour, count, exists, rolled_up;
  base::Status Prepare(Db& db);
  void Finalize();
};

// The route rows of one write transaction, folded in memory so that each route and minute is
// one upsert however many of its traces the transaction holds.
class RouteFold {
 public:
  // route: intake::RouteOf the trace (computed before the store's lock is taken).
  void Add(const intake::Trace& t, const std::string& route);
  bool Empty() const { return rows_.empty(); }

  // Adds the fold to route_stats_1m inside the caller's transaction: a route that has a row in
  // the minute gets added to it; a new one gets a row while its host has fewer than limit routes
  // in that minute; the rest of the host's minute is added to its "other" route. A row of a
  // rolled-up hour is added to the hour's row in route_stats_1h as well. Leaves the tables as
  // they were on failure only when the caller rolls back.
  base::Status Write(RouteStatements& st, int64_t limit) const;

 private:
  struct MinuteKey {
    int64_t bucket;
    RouteKey route;
    auto operator<=>(const MinuteKey&) const = default;
  };
  std::map<MinuteKey, RouteCounts> rows_;  // a host's routes of a minute are neighbours
};

// The routes of a window: each route's minutes of [from, to) merged, of the hosts allowed
// admits that contain domain (the "domain" filter; empty: all). The whole hours of the window
// that are rolled up are read from their hour rows, the rest from the minute rows.
base::Result<RouteTotals> ReadRoutes(Db& db, int64_t from, int64_t to,
                                     const HostRestriction& allowed, std::string_view domain);

// One route's minutes of [from, to), merged into buckets of bucket_sec seconds starting at
// multiples of it, ascending; bucket_sec 0 or less merges them all into one, at from. Only
// buckets that have rows are given. Hour rows are read where buckets hold whole hours.
base::Result<std::vector<std::pair<int64_t, RouteCounts>>> ReadRouteSeries(Db& db,
                                                                           const RouteKey& route,
                                                                           int64_t from, int64_t to,
                                                                           int64_t bucket_sec);

// Registers on a connection the SQL functions of the route rows: vembra_route(uri_fingerprint,
// uri), the route of a stored trace (intake::RouteOf), vembra_latency_merge(a, b), the
// upsert's merge of two encoded histograms, and the aggregate vembra_latency_sum(latency), the
// rollup's merge of a group of them. Returns SQLite's result code.
int RegisterRouteFunctions(sqlite3* db);

}  // namespace storage
