// The hourly rollup of the route rows: route_stats_1h holds, for each hour listed in
// route_rollup, the sum of that hour's rows of route_stats_1m, so that long windows read one row
// per route and hour instead of one per route and minute.
//
// The rollup stays exact: an hour is rolled up in one transaction, once it has ended (and
// kRouteRollupDelay more, for the traces still on the way); a trace stored later for a rolled-up
// hour is added to the hour's row in the same transaction as to its minute's (RouteFold::Write);
// and deleting minute rows drops the rollup of every hour that has lost some of them
// (TrimRouteRollup), so that hour is read from its remaining minutes.
#pragma once

#include <cstdint>
#include <vector>

#include "base/error.h"
#include "storage/sqlite.h"

namespace storage {

inline constexpr int64_t kRouteHour = 3600;
// How long after its end an hour is rolled up.
inline constexpr int64_t kRouteRollupDelay = 300;

// The start of the hour that holds t, also before 1970.
inline int64_t RouteHourOf(int64_t t) { return t - ((t % kRouteHour) + kRouteHour) % kRouteHour; }

// A part of a window and the table it is read from.
struct RouteSpan {
  int64_t from = 0, to = 0;  // [from, to)
  bool hours = false;        // route_stats_1h (whole rolled-up hours) or route_stats_1m
  const char* table() const { return hours ? "route_stats_1h" : "route_stats_1m"; }
};

// [from, to) cut into ascending spans: the runs of whole hours inside it that are rolled up, and
// the minutes around and between them. Empty when from >= to.
base::Result<std::vector<RouteSpan>> PlanRouteSpans(Db& db, int64_t from, int64_t to);

// Rolls up the oldest hour that has minute rows, comes after the last hour rolled up and ended
// kRouteRollupDelay before now; the caller holds a transaction. False when there is none.
base::Result<bool> RollUpNextRouteHour(Db& db, int64_t now);

// Drops the rollup of the hours before the oldest minute row (of all, when there is none): run
// in the transaction that deletes minute rows, it leaves no hour whose sum counts minutes that
// are gone.
base::Status TrimRouteRollup(Db& db);

// The hours whose rows in route_stats_1h are complete (route_stats_1h is made by
// RouteStatsTableSQL).
inline constexpr char kRouteRollupTable[] =
    "CREATE TABLE route_rollup (bucket INTEGER PRIMARY KEY);";

}  // namespace storage
