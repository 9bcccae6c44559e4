// The endpoint views: every route of a window with its percentiles and its change against the
// window before, and one route over time. Both read the route rows (per minute, and per hour
// where a window holds whole hours that are rolled up), never the traces.
#include <algorithm>
#include <limits>
#include <optional>

#include "api/api.h"
#include "api/auth.h"
#include "api/query.h"
#include "api/scope.h"
#include "base/json_writer.h"
#include "storage/routes.h"

namespace api {

using storage::Db;
using storage::RouteCounts;
using storage::RouteKey;

namespace {

constexpr int64_t kNoEnd = std::numeric_limits<int64_t>::max();
// Series buckets are whole minutes up to a year.
constexpr int64_t kMaxBucketSec = 366 * 86400;

// The start of the minute that holds t: the route rows are per minute, so a window starts with
// the minute that holds its cutoff.
int64_t minuteOf(int64_t t) {
  if (t < std::numeric_limits<int64_t>::min() + 60) return std::numeric_limits<int64_t>::min();
  return t - ((t % 60) + 60) % 60;
}

double pct(double part, double whole) { return whole > 0 ? part / whole * 100 : 0; }

struct Endpoint {
  const RouteKey* key = nullptr;
  const RouteCounts* counts = nullptr;
  storage::LatencyHistogram::Percentiles p;
  std::optional<double> p95_change, rpm_change;
};

// The sort keys and the value each orders by (largest first); the request time ("impact")
// for any other key.
struct SortKey {
  std::string_view name;
  double (*value)(const Endpoint&);
};
constexpr SortKey kSortKeys[] = {
    {"impact", [](const Endpoint& e) { return e.counts->total_ms; }},
    {"p95", [](const Endpoint& e) { return e.p.p95; }},
    {"p99", [](const Endpoint& e) { return e.p.p99; }},
    {"requests", [](const Endpoint& e) { return static_cast<double>(e.counts->requests); }},
    {"errors", [](const Endpoint& e) { return static_cast<double>(e.counts->errors); }},
};

const SortKey& sortKeyOf(std::string_view name) {
  for (const SortKey& k : kSortKeys) {
    if (k.name == name) return k;
  }
  return kSortKeys[0];
}

void writeOptional(base::JsonWriter& w, const std::optional<double>& v) {
  if (v) {
    w.Float(*v);
  } else {
    w.Null();
  }
}

}  // namespace

Response API::handleEndpoints(const Request& r) const {
  const Scope scope = ReadScope(r, now());
  const int64_t limit = queryInt(r, "limit", 50);
  const int64_t offset = std::max<int64_t>(queryInt(r, "offset", 0), 0);
  const SortKey& sort = sortKeyOf(r.QueryText("sort"));
  const int64_t from = minuteOf(scope.cutoff);
  // The window before, of the same length; none for a window that reaches back to the start.
  int64_t prev_from = from, length = 0;
  if (scope.window <= 0 || __builtin_mul_overflow(scope.window, int64_t{60}, &length) ||
      __builtin_sub_overflow(from, length, &prev_from)) {
    prev_from = from;
  }

  storage::RouteTotals routes;
  std::vector<Endpoint> list;
  base::Status st = read([&](Db& db) -> base::Status {
    auto current = storage::ReadRoutes(db, from, kNoEnd, scope.restriction, scope.domain);
    if (!current) return current.Err();
    routes = std::move(*current);
    list.reserve(routes.size());
    for (const auto& [key, counts] : routes) {
      list.push_back({&key, &counts, counts.latency.Summary(counts.max_ms), {}, {}});
    }
    std::sort(list.begin(), list.end(), [&](const Endpoint& a, const Endpoint& b) {
      const double va = sort.value(a), vb = sort.value(b);
      if (va != vb) return va > vb;
      if (a.counts->total_ms != b.counts->total_ms) return a.counts->total_ms > b.counts->total_ms;
      return *a.key < *b.key;
    });
    // Only the page is compared with the window before, each route through its own index range.
    const auto first = std::min(list.size(), static_cast<size_t>(offset));
    const auto last =
        limit < 0 ? list.size() : std::min(list.size(), first + static_cast<size_t>(limit));
    list = std::vector<Endpoint>(list.begin() + static_cast<ptrdiff_t>(first),
                                 list.begin() + static_cast<ptrdiff_t>(last));
    if (prev_from >= from) return base::OkStatus();
    for (Endpoint& e : list) {
      auto before = storage::ReadRouteSeries(db, *e.key, prev_from, from, 0);
      if (!before) return before.Err();
      if (before->empty() || before->front().second.requests == 0) continue;
      const RouteCounts& prev = before->front().second;
      const double prev_p95 = prev.latency.Summary(prev.max_ms).p95;
      if (prev_p95 > 0) e.p95_change = (e.p.p95 - prev_p95) / prev_p95 * 100;
      // Both windows have the same length, so requests compare as their rates do.
      e.rpm_change = pct(static_cast<double>(e.counts->requests - prev.requests),
                         static_cast<double>(prev.requests));
    }
    return base::OkStatus();
  });
  if (!st) return ErrorResponse(500, st.Err().Message());

  double all_ms = 0;
  for (const auto& [key, counts] : routes) all_ms += counts.total_ms;
  const double minutes = static_cast<double>(std::max<int64_t>(scope.window, 1));

  std::string out;
  base::JsonWriter w(out);
  w.BeginObject();
  w.Key("endpoints");
  w.BeginArray();
  for (const Endpoint& e : list) {
    const RouteCounts& c = *e.counts;
    const auto requests = static_cast<double>(c.requests);
    w.BeginObject();
    w.Key("host"), w.String(e.key->host);
    w.Key("method"), w.String(e.key->method);
    w.Key("route"), w.String(e.key->route);
    w.Key("requests"), w.Int(c.requests);
    w.Key("rpm"), w.Float(requests / minutes);
    w.Key("error_rate_pct"), w.Float(pct(static_cast<double>(c.errors), requests));
    w.Key("p50_ms"), w.Float(e.p.p50);
    w.Key("p95_ms"), w.Float(e.p.p95);
    w.Key("p99_ms"), w.Float(e.p.p99);
    w.Key("avg_ms"), w.Float(c.requests > 0 ? c.total_ms / requests : 0);
    w.Key("max_ms"), w.Float(c.max_ms);
    w.Key("db_share_pct"), w.Float(pct(c.db_ms, c.total_ms));
    w.Key("impact_pct"), w.Float(pct(c.total_ms, all_ms));
    w.Key("p95_change_pct"), writeOptional(w, e.p95_change);
    w.Key("rpm_change_pct"), writeOptional(w, e.rpm_change);
    w.EndObject();
  }
  w.EndArray();
  w.Key("count"), w.Int(static_cast<int64_t>(list.size()));
  w.Key("window_minutes"), w.Int(scope.window);
  w.Key("sort_by"), w.String(sort.name);
  w.EndObject();
  return JSONResponse(std::move(out));
}

Response API::handleEndpointSeries(const Request& r) const {
  const Scope scope = ReadScope(r, now());
  RouteKey key{r.QueryText("host"), r.QueryText("method"), r.QueryText("route")};
  if (key.host.empty() || key.method.empty() || key.route.empty()) {
    return ErrorResponse(400, "host, method and route are required");
  }
  if (!scope.restriction.Allows(key.host)) return ErrorResponse(403, kDomainNotAllowed);
  // Whole minutes, as the rows are kept.
  int64_t bucket = queryInt(r, "bucket", 0);
  if (bucket <= 0) bucket = AutoBucket(scope.window);
  bucket = (std::min(bucket, kMaxBucketSec) + 59) / 60 * 60;

  auto points = read([&](Db& db) {
    return storage::ReadRouteSeries(db, key, minuteOf(scope.cutoff), kNoEnd, bucket);
  });
  if (!points) return ErrorResponse(500, points.Err().Message());

  std::string out;
  base::JsonWriter w(out);
  w.BeginObject();
  w.Key("points");
  w.BeginArray();
  for (const auto& [start, c] : *points) {
    const auto p = c.latency.Summary(c.max_ms);
    w.BeginObject();
    w.Key("bucket"), w.Int(start);
    w.Key("count"), w.Int(c.requests);
    w.Key("errors"), w.Int(c.errors);
    w.Key("p50_ms"), w.Float(p.p50);
    w.Key("p95_ms"), w.Float(p.p95);
    w.Key("p99_ms"), w.Float(p.p99);
    w.EndObject();
  }
  w.EndArray();
  w.Key("bucket_sec"), w.Int(bucket);
  w.Key("window_min"), w.Int(scope.window);
  w.EndObject();
  return JSONResponse(std::move(out));
}

}  // namespace api
