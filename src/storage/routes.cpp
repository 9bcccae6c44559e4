// The route rows: the per-transaction fold, its bounded upserts, the reads of a window and of
// one route's series, and the SQL functions behind them.
#include "storage/routes.h"

#include <sqlite3.h>

#include <fmt/format.h>

#include <algorithm>
#include <memory>

#include "intake/route.h"
#include "storage/route_rollup.h"

namespace storage {

namespace {

// The upsert of a route's row in a table of route rows ({0}).
constexpr const char* kUpsertRoute =
    "INSERT INTO {0} (bucket, host, method, route, request_count, error_count, "
    "total_ms, db_ms, max_ms, latency) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
    "ON CONFLICT(bucket, host, method, route) DO UPDATE SET "
    "request_count = request_count + excluded.request_count, "
    "error_count = error_count + excluded.error_count, "
    "total_ms = total_ms + excluded.total_ms, "
    "db_ms = db_ms + excluded.db_ms, "
    "max_ms = MAX(max_ms, excluded.max_ms), "
    "latency = vembra_latency_merge(latency, excluded.latency)";
// The row of method "*" and route "other" is left out of the count, since it doesn't use up a
// place under the limit: a host with 500 routes and an "other" row in the minute counts as 500,
// not 501.
constexpr const char* kCountRoutes =
    "SELECT COUNT(*) FROM route_stats_1m WHERE bucket = ? AND host = ? "
    "AND NOT (method = '*' AND route = 'other')";
// The four columns are the table's whole primary key, so this finds one row or none, and
// runKeyed's result alone answers the question.
constexpr const char* kRouteExists =
    "SELECT 1 FROM route_stats_1m WHERE bucket = ? AND host = ? AND method = ? AND route = ?";
constexpr const char* kHourRolledUp = "SELECT 1 FROM route_rollup WHERE bucket = ?";

// Write lets this key past the limit check, so traces that already carry it go straight to its row
// without a lookup.
bool isOther(const RouteKey& k) { return k.method == kOtherMethod && k.route == kOtherRoute; }

// Binds the key's columns from 1 on, then the counts when given, and steps the statement once;
// returns whether it gave a row.
base::Result<bool> runKeyed(Stmt& st, int64_t bucket, const RouteKey& k, int key_columns,
                            const RouteCounts* c = nullptr) {
  // SQLite refuses new bindings on a statement that has been stepped and not reset, so the reset
  // comes first. It also covers a statement left mid-way by an earlier early return.
  st.Reset();
  base::Status s = st.BindInt(1, bucket);
  if (s) s = st.BindText(2, k.host, true);
  // The count query has parameters for bucket and host only, so it is run with key_columns 1. The
  // other keyed statements take 3, which binds parameters 1 to 4.
  if (s && key_columns > 1) s = st.BindText(3, k.method, true);
  if (s && key_columns > 1) s = st.BindText(4, k.route, true);
  // Parameters 5 to 10 follow the column order of kUpsertRoute, so a column moved there has to
  // move here as well.
  if (s && c != nullptr) {
    s = st.BindInt(5, c->requests);
    if (s) s = st.BindInt(6, c->errors);
    if (s) s = st.BindDouble(7, c->total_ms);
    if (s) s = st.BindDouble(8, c->db_ms);
    if (s) s = st.BindDouble(9, c->max_ms);
    if (s) s = st.BindBlob(10, c->latency.Encode());
  }
  if (!s) return s.Err();
  // The statement is left on its row, so that the caller can read the columns, as Write does with
  // the count, and then reset it. An upsert gives no row, so its success is a false value, not an
  // error.
  auto row = st.Step();
  if (!row) return row.Err();
  return *row;
}

// Adds the counts of one row, read from columns first.. (request_count, error_count, total_ms,
// db_ms, max_ms, latency).
void mergeRow(const Stmt& st, int first, RouteCounts* into) {
  // The column order is a contract with the SELECT lists below: ReadRoutes passes 3, after host,
  // method and route, and ReadRouteSeries passes 1, after bucket.
  into->requests += st.Int(first);
  into->errors += st.Int(first + 1);
  into->total_ms += st.Double(first + 2);
  into->db_ms += st.Double(first + 3);
  into->max_ms = std::max(into->max_ms, st.Double(first + 4));
  // A damaged histogram leaves the percentiles to the other minutes; the counts stay.
  (void)into->latency.MergeEncoded(st.View(first + 5));
}

// The bytes of an SQL argument, empty for NULL. The pointer is fetched before the length, so that
// the length belongs to that same form of the value. The view points into SQLite's memory and must
// not outlive the function call.
std::string_view argBytes(sqlite3_value* v) {
  const void* p = sqlite3_value_blob(v);
  const int n = sqlite3_value_bytes(v);
  if (p == nullptr || n <= 0) return {};
  return {static_cast<const char*>(p), static_cast<size_t>(n)};
}

void routeSQL(sqlite3_context* ctx, int, sqlite3_value** argv) {
  const std::string route = intake::RouteOf(argBytes(argv[0]), argBytes(argv[1]));
  // SQLITE_TRANSIENT makes SQLite take its own copy, which is needed because the local string is
  // gone once this function returns.
  sqlite3_result_text64(ctx, route.data(), route.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

// Merges both arguments into an empty histogram, so an argument that adds nothing leaves the other
// one's counts. kUpsertRoute calls it with the stored value first and the new one second.
void latencyMergeSQL(sqlite3_context* ctx, int, sqlite3_value** argv) {
  LatencyHistogram h;
  (void)h.MergeEncoded(argBytes(argv[0]));  // a damaged stored value is replaced
  (void)h.MergeEncoded(argBytes(argv[1]));
  const std::string out = h.Encode();
  sqlite3_result_blob64(ctx, out.data(), out.size(), SQLITE_TRANSIENT);
}

// vembra_latency_sum(latency): the aggregate of encoded histograms, as the rollup of an hour
// merges its minutes.
void latencySumStep(sqlite3_context* ctx, int, sqlite3_value** argv) {
  // SQLite hands out the same zero-filled block for each row of a group. It holds only a pointer,
  // because SQLite frees the block without running C++ destructors.
  auto** h = static_cast<LatencyHistogram**>(sqlite3_aggregate_context(ctx, sizeof(void*)));
  if (h == nullptr) {
    sqlite3_result_error_nomem(ctx);
    return;
  }
  // The pointer is null on the group's first row only. The histogram made here belongs to the
  // group until latencySumFinal deletes it.
  if (*h == nullptr) *h = new LatencyHistogram();
  (void)(*h)->MergeEncoded(argBytes(argv[0]));  // as the window reads: the counts stay
}

void latencySumFinal(sqlite3_context* ctx) {
  // Size 0 asks for the block without allocating one, so a group with no rows gives null here. The
  // result is then an encoded empty histogram rather than NULL.
  auto** h = static_cast<LatencyHistogram**>(sqlite3_aggregate_context(ctx, 0));
  const std::unique_ptr<LatencyHistogram> owned(h != nullptr ? *h : nullptr);
  const std::string out = owned ? owned->Encode() : LatencyHistogram().Encode();
  sqlite3_result_blob64(ctx, out.data(), out.size(), SQLITE_TRANSIENT);
}

}  // namespace

// Minute and hour tables share this shape, which lets one upsert template and one mergeRow serve
// both. The primary key is the conflict target of kUpsertRoute, and with no rowid the rows lie in
// bucket order, which suits window reads. There is no IF NOT EXISTS, so running the text twice for
// one table fails.
std::string RouteStatsTableSQL(std::string_view table, std::string_view series_index) {
  return fmt::format(
      "CREATE TABLE {0} ("
      "bucket INTEGER NOT NULL, "  // start of the minute or hour, Unix seconds
      "host TEXT NOT NULL, "
      "method TEXT NOT NULL, "
      "route TEXT NOT NULL, "
      "request_count INTEGER NOT NULL DEFAULT 0, "
      "error_count INTEGER NOT NULL DEFAULT 0, "  // status 500 and above
      "total_ms REAL NOT NULL DEFAULT 0, "
      "db_ms REAL NOT NULL DEFAULT 0, "
      "max_ms REAL NOT NULL DEFAULT 0, "
      "latency BLOB NOT NULL, "  // LatencyHistogram::Encode
      "PRIMARY KEY (bucket, host, method, route)) WITHOUT ROWID;"
      // One route's rows, for its time series.
      "CREATE INDEX {1} ON {0}(host, method, route, bucket);",
      table, series_index);
}

// Only sums, counts and the maximum are kept, never an average, so that partial results can be
// merged in any order. Two traces of 40 ms with status 200 and 60 ms with status 503 give requests
// 2, errors 1, total_ms 100 and max_ms 60.
void RouteCounts::Add(const intake::Trace& t) {
  requests++;
  if (t.Status >= 500) errors++;
  total_ms += t.DurationMs;
  db_ms += t.DBMs;
  max_ms = std::max(max_ms, t.DurationMs);
  latency.Add(t.DurationMs);
}

// Follows the same rules as kUpsertRoute and mergeRow: everything adds up except max_ms, which
// takes the larger value. A new field has to be handled in all of these places, or totals will
// depend on the path the rows took.
void RouteCounts::Merge(const RouteCounts& o) {
  requests += o.requests;
  errors += o.errors;
  total_ms += o.total_ms;
  db_ms += o.db_ms;
  max_ms = std::max(max_ms, o.max_ms);
  latency.Merge(o.latency);
}

// Needs the three tables to exist and RegisterRouteFunctions to have run on this connection, since
// SQLite resolves table and function names when it prepares a statement.
base::Status RouteStatements::Prepare(Db& db) {
  const std::string upsert_minute = fmt::format(kUpsertRoute, "route_stats_1m");
  const std::string upsert_in_hour = fmt::format(kUpsertRoute, "route_stats_1h");
  // The two formatted strings are named locals because the list holds bare pointers into them.
  for (auto [target, sql] : {std::pair{&upsert, upsert_minute.c_str()},
                             std::pair{&upsert_hour, upsert_in_hour.c_str()},
                             std::pair{&count, kCountRoutes}, std::pair{&exists, kRouteExists},
                             std::pair{&rolled_up, kHourRolledUp}}) {
    auto st = db.Prepare(sql);
    if (!st) return st.Err();
    *target = std::move(*st);
  }
  return base::OkStatus();
}

// SQLite won't fully close a connection that still has open statements, so this belongs before the
// close.
void RouteStatements::Finalize() {
  for (Stmt* st : {&upsert, &upsert_hour, &count, &exists, &rolled_up}) st->Finalize();
}

void RouteFold::Add(const intake::Trace& t, const std::string& route) {
  // For Ts -30 the remainder is -30, which becomes 30 after adding 60, and the bucket is -60. A
  // plain remainder would give 0, a minute that starts after the trace.
  const int64_t bucket = t.Ts - ((t.Ts % 60) + 60) % 60;  // the minute's start, also before 1970
  rows_[MinuteKey{bucket, RouteKey{t.Host, t.Method, route}}].Add(t);
}

// Works through the map one host and minute at a time. When places run out, they go to new routes
// in key order, by method and then route, not by arrival: with limit 500, 499 routes stored and
// three new ones in the fold, the first gets a row and the other two are merged into "other".
base::Status RouteFold::Write(RouteStatements& st, int64_t limit) const {
  // Whether the hour of the rows at hand is rolled up; asked once per hour of the fold (its rows
  // are in time order).
  int64_t hour = 0;
  bool hour_known = false, hour_rolled_up = false;
  auto put = [&](int64_t bucket, const RouteKey& key, const RouteCounts& c) -> base::Status {
    if (auto s = runKeyed(st.upsert, bucket, key, 3, &c); !s) return s.Err();
    st.upsert.Reset();
    // The map is ordered by bucket first, so once the hour changes, the earlier one doesn't come
    // back and remembering a single answer is enough.
    if (!hour_known || RouteHourOf(bucket) != hour) {
      hour = RouteHourOf(bucket);
      st.rolled_up.Reset();
      if (auto s = st.rolled_up.BindInt(1, hour); !s) return s;
      auto row = st.rolled_up.Step();
      if (!row) return row.Err();
      st.rolled_up.Reset();
      hour_known = true;
      hour_rolled_up = *row;
    }
    if (!hour_rolled_up) return base::OkStatus();
    // A late trace of a rolled-up hour: its hour's row takes it too, in the same transaction.
    if (auto s = runKeyed(st.upsert_hour, hour, key, 3, &c); !s) return s.Err();
    st.upsert_hour.Reset();
    return base::OkStatus();
  };

  for (auto it = rows_.begin(); it != rows_.end();) {
    const int64_t bucket = it->first.bucket;
    const std::string& host = it->first.route.host;
    auto end = it;
    int64_t routes = 0;
    // Bucket and host lead the key's order, so a group is one unbroken run and ends at the first
    // entry that differs in either.
    for (; end != rows_.end() && end->first.bucket == bucket && end->first.route.host == host;
         ++end) {
      routes++;
    }
    // Whether the host's routes of the minute may grow: the routes it has, counted once per
    // host and minute of the transaction; single routes are looked up only near the limit.
    auto known = runKeyed(st.count, bucket, it->first.route, 1);
    if (!known) return known.Err();
    int64_t have = *known ? st.count.Int(0) : 0;
    st.count.Reset();
    // A cautious test: routes also counts those that already have a row. With 498 stored and 5 in
    // the fold it is false even if all 5 are known, which costs lookups but changes no result.
    const bool all_fit = have + routes <= limit;

    RouteCounts other;
    for (; it != end; ++it) {
      const RouteKey& key = it->first.route;
      if (!all_fit && !isOther(key)) {
        auto exists = runKeyed(st.exists, bucket, key, 3);
        if (!exists) return exists.Err();
        st.exists.Reset();
        if (!*exists) {
          // Only routes without a row are turned away here; a route already stored is still added
          // to when the host is at its limit.
          if (have >= limit) {
            other.Merge(it->second);
            continue;
          }
          have++;
        }
      }
      if (auto s = put(bucket, key, it->second); !s) return s;
    }
    // Comes after the loop so that the overflow is one upsert. If the fold held an "other" entry
    // of its own, that was written above and the conflict clause adds this to it.
    if (other.requests > 0) {
      const RouteKey key{host, std::string(kOtherMethod), std::string(kOtherRoute)};
      if (auto s = put(bucket, key, other); !s) return s;
    }
  }
  return base::OkStatus();
}

// The shifts of the running seed make the order of the parts count, so swapping method and route
// generally gives another hash.
size_t RouteKeyHash::operator()(const RouteKey& k) const {
  const std::hash<std::string_view> h;
  size_t seed = h(k.host);
  for (const std::string* part : {&k.method, &k.route}) {
    seed ^= h(*part) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
  }
  return seed;
}

base::Result<RouteTotals> ReadRoutes(Db& db, int64_t from, int64_t to,
                                     const HostRestriction& allowed, std::string_view domain) {
  auto spans = PlanRouteSpans(db, from, to);
  if (!spans) return spans.Err();
  RouteTotals out;
  RouteKey key;
  // Spans don't overlap, so no minute is counted twice. For a window from 00:30 to 03:00 with
  // hours 01 and 02 rolled up, the first half hour comes from minute rows and the rest from two
  // hour rows.
  for (const RouteSpan& span : *spans) {
    std::string sql = fmt::format(
        "SELECT host, method, route, request_count, error_count, total_ms, db_ms, max_ms, latency "
        "FROM {} WHERE bucket >= ? AND bucket < ?",
        span.table());
    // The values must stand in the order of the placeholders: the span's bounds first, then
    // whatever the two filters append.
    std::vector<SqlValue> args{span.from, span.to};
    allowed.AppendSql("host", &sql, &args);
    AppendContains("host", domain, &sql, &args);
    auto s = EachRow(db, sql, args, [&](const Stmt& row) {
      // The key is declared outside the loops so that its strings' memory is reused from row to
      // row; the map copies it only for a route it hasn't seen.
      key.host = row.View(0);
      key.method = row.View(1);
      key.route = row.View(2);
      mergeRow(row, 3, &out[key]);
    });
    if (!s) return s.Err();
  }
  return out;
}

base::Result<std::vector<std::pair<int64_t, RouteCounts>>> ReadRouteSeries(Db& db,
                                                                           const RouteKey& route,
                                                                           int64_t from, int64_t to,
                                                                           int64_t bucket_sec) {
  // Hour rows serve buckets that hold whole hours only.
  std::vector<RouteSpan> spans{{from, to, false}};
  // An hour row can't be divided, so with bucket_sec 300 the whole window is read from minute
  // rows, while 3600, 7200 or a single bucket for the window can use the rollup.
  if (bucket_sec <= 0 || bucket_sec % kRouteHour == 0) {
    auto planned = PlanRouteSpans(db, from, to);
    if (!planned) return planned.Err();
    spans = std::move(*planned);
  }
  std::vector<std::pair<int64_t, RouteCounts>> out;
  for (const RouteSpan& span : spans) {
    auto s = EachRow(
        db,
        fmt::format("SELECT bucket, request_count, error_count, total_ms, db_ms, max_ms, latency "
                    "FROM {} WHERE host = ? AND method = ? AND route = ? AND "
                    "bucket >= ? AND bucket < ? ORDER BY bucket",
                    span.table()),
        {route.host, route.method, route.route, span.from, span.to}, [&](const Stmt& row) {
          const int64_t start = row.Int(0);
          const int64_t b =
              bucket_sec <= 0 ? from : start - ((start % bucket_sec) + bucket_sec) % bucket_sec;
          // Spans ascend and each query is ordered, so rows of one bucket arrive together, even
          // across spans. With bucket_sec 7200, minute rows from 7200 on and an hour row at 10800
          // both land in bucket 7200.
          if (out.empty() || out.back().first != b) out.emplace_back(b, RouteCounts{});
          mergeRow(row, 1, &out.back().second);
        });
    if (!s) return s.Err();
  }
  return out;
}

// Has to run on a connection before RouteStatements::Prepare, whose upserts name
// vembra_latency_merge. Stops at the first failure and returns its code.
int RegisterRouteFunctions(sqlite3* db) {
  const int flags = SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS;
  int rc = sqlite3_create_function_v2(db, "vembra_route", 2, flags, nullptr, routeSQL, nullptr,
                                      nullptr, nullptr);
  if (rc != SQLITE_OK) return rc;
  rc = sqlite3_create_function_v2(db, "vembra_latency_merge", 2, flags, nullptr, latencyMergeSQL,
                                  nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return rc;
  // An aggregate passes null for the scalar callback and gives the step and final callbacks
  // instead.
  return sqlite3_create_function_v2(db, "vembra_latency_sum", 1, flags, nullptr, nullptr,
                                    latencySumStep, latencySumFinal, nullptr);
}

}  // namespace storage
