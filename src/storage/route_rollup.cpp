// The hourly rollup of the route rows: which parts of a window it serves, rolling up the hours
// that have ended, and dropping the hours whose minutes retention has deleted.
#include "storage/route_rollup.h"

#include <optional>

#include "storage/storage.h"

namespace storage {

namespace {

// The first column of the statement's one row; nullopt when it is NULL or there is no row.
base::Result<std::optional<int64_t>> queryNullableInt(Db& db, const char* sql,
                                                      const std::vector<SqlValue>& args) {
  std::optional<int64_t> out;
  auto s = EachRow(db, sql, args, [&](const Stmt& row) {
    if (!row.IsNull(0)) out = row.Int(0);
  });
  if (!s) return s.Err();
  return out;
}

}  // namespace

base::Result<std::vector<RouteSpan>> PlanRouteSpans(Db& db, int64_t from, int64_t to) {
  std::vector<RouteSpan> spans;
  if (from >= to) return spans;
  // The whole hours inside the window start from first up to last (both hour starts).
  const int64_t first_gap =
      (kRouteHour - ((from % kRouteHour) + kRouteHour) % kRouteHour) % kRouteHour;
  int64_t first = 0, last = 0;
  if (__builtin_add_overflow(from, first_gap, &first) ||
      __builtin_sub_overflow(to, kRouteHour, &last) || first > last) {
    spans.push_back({from, to, false});
    return spans;
  }
  last = RouteHourOf(last);
  int64_t cursor = from;
  std::optional<int64_t> run_start, run_last;
  auto closeRun = [&] {
    if (run_start) spans.push_back({*run_start, *run_last + kRouteHour, true});
    if (run_last) cursor = *run_last + kRouteHour;
  };
  auto s = EachRow(db,
                   "SELECT bucket FROM route_rollup WHERE bucket >= ? AND bucket <= ? "
                   "ORDER BY bucket",
                   {first, last}, [&](const Stmt& row) {
                     const int64_t hour = row.Int(0);
                     if (run_last && hour == *run_last + kRouteHour) {
                       run_last = hour;
                       return;
                     }
                     closeRun();
                     if (cursor < hour) spans.push_back({cursor, hour, false});
                     run_start = run_last = hour;
                   });
  if (!s) return s.Err();
  closeRun();
  if (cursor < to) spans.push_back({cursor, to, false});
  return spans;
}

base::Result<bool> RollUpNextRouteHour(Db& db, int64_t now) {
  auto oldest = queryNullableInt(
      db,
      "SELECT MIN(bucket) FROM route_stats_1m WHERE bucket >= "
      "COALESCE((SELECT MAX(bucket) FROM route_rollup) + ?, -9223372036854775807 - 1)",
      {kRouteHour});
  if (!oldest) return oldest.Err();
  if (!*oldest) return false;
  const int64_t hour = RouteHourOf(**oldest);
  int64_t due = 0;
  if (__builtin_add_overflow(hour, kRouteHour + kRouteRollupDelay, &due) || due > now) {
    return false;
  }
  // The hour has no rows in route_stats_1h unless another writer left some without marking
  // it; they are replaced.
  if (auto s = db.ExecArgs("DELETE FROM route_stats_1h WHERE bucket = ?", {hour}); !s)
    return s.Err();
  if (auto s = db.ExecArgs(
          "INSERT INTO route_stats_1h (bucket, host, method, route, request_count, error_count, "
          "total_ms, db_ms, max_ms, latency) "
          "SELECT ?1, host, method, route, SUM(request_count), SUM(error_count), SUM(total_ms), "
          "SUM(db_ms), MAX(max_ms), vembra_latency_sum(latency) FROM route_stats_1m "
          "WHERE bucket >= ?1 AND bucket < ?2 GROUP BY host, method, route",
          {hour, hour + kRouteHour});
      !s) {
    return s.Err();
  }
  if (auto s = db.ExecArgs("INSERT INTO route_rollup (bucket) VALUES (?)", {hour}); !s) {
    return s.Err();
  }
  return true;
}

base::Status TrimRouteRollup(Db& db) {
  for (const char* sql :
       {"DELETE FROM route_stats_1h WHERE bucket < "
        "COALESCE((SELECT MIN(bucket) FROM route_stats_1m), 9223372036854775807)",
        "DELETE FROM route_rollup WHERE bucket < "
        "COALESCE((SELECT MIN(bucket) FROM route_stats_1m), 9223372036854775807)"}) {
    if (auto s = db.Exec(sql); !s) return s;
  }
  return base::OkStatus();
}

base::Result<int> Storage::RollUpRoutes() {
  // An hour per transaction, so that trace writes get the connection in between.
  int rolled = 0;
  for (;;) {
    std::lock_guard lock(mu_);
    if (auto s = checkOpen(); !s) return s.Err();
    auto tx = Transaction::Begin(db_);
    if (!tx) return tx.Err();
    auto more = RollUpNextRouteHour(db_, NowUnix());
    if (!more) return more.Err();
    if (!*more) return rolled;
    if (auto s = tx->Commit(); !s) return s.Err();
    rolled++;
  }
}

}  // namespace storage
