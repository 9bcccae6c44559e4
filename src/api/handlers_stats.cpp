// The user, aggregate, time-series, component and PHP-version endpoints.
#include <algorithm>
#include <cmath>
#include <map>

#include "api/api.h"
#include "api/auth.h"
#include "api/json_list.h"
#include "api/query.h"
#include "api/scope.h"
#include "base/json_writer.h"

namespace api {

using storage::Db;
using storage::EachRow;
using storage::SqlValue;
using storage::Stmt;

namespace {

// Writes one complete object, braces included, for both the user list and the user detail, so a
// key added here shows in both. The "domains" key is left out when the text is empty. In the
// detail answer that key sits inside "user", apart from the top-level "domains" list.
void writeUserStats(base::JsonWriter& w, const storage::UserStats& u) {
  w.BeginObject();
  w.Key("uid"), w.Uint(u.UID);
  w.Key("username"), w.String(u.Username);
  w.Key("requests"), w.Int(u.Requests);
  w.Key("avg_duration_ms"), w.Float(u.AvgMs);
  w.Key("max_duration_ms"), w.Float(u.MaxMs);
  w.Key("error_count"), w.Int(u.ErrorCount);
  w.Key("n1_count"), w.Int(u.N1Count);
  w.Key("total_queries"), w.Int(u.TotalQueries);
  w.Key("domain_count"), w.Int(u.DomainCount);
  if (!u.Domains.empty()) w.Key("domains"), w.String(u.Domains);
  w.EndObject();
}

// A base-10 unsigned number that fits 32 bits, no sign.
std::optional<uint32_t> parseUID(std::string_view s) {
  // Ten characters are enough for the largest 32-bit value, 4294967295. The cap also keeps the sum
  // below within 9999999999, so the 64-bit accumulator cannot overflow. Leading zeros count
  // towards the ten.
  if (s.empty() || s.size() > 10) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  // A ten-digit number can still be too large: 4294967296 passes the digit loop and is refused
  // here, before the cast would wrap it to 0.
  if (v > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(v);
}

}  // namespace

Response API::handleUsers(const Request& r) const {
  // Users span domains: a restricted token sees none of them.
  const Scope scope = ReadScope(r, now());
  if (scope.restriction.Restricted()) return ErrorResponse(403, kDomainNotAllowed);
  const int64_t window = scope.window;
  int64_t limit = queryInt(r, "limit", 50);
  std::string sort = r.QueryText("sort");
  // The default is put into the variable itself, so the store sorts by it and "sort_by" in the
  // answer names it. A request without a sort therefore reads "avg_ms" there.
  if (sort.empty()) sort = "avg_ms";
  auto users = store_.GetUserStats(window, limit, sort);
  if (!users) return ErrorResponse(500, users.Err().Message());
  std::string out;
  base::JsonWriter w(out);
  w.BeginObject();
  w.Key("users");
  // An empty list is answered as null, while "count" still says 0.
  if (users->empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& u : *users) writeUserStats(w, u);
    w.EndArray();
  }
  w.Key("count"), w.Int(static_cast<int64_t>(users->size()));
  w.Key("window"), w.Int(window);
  w.Key("sort_by"), w.String(sort);
  w.EndObject();
  return JSONResponse(std::move(out));
}

Response API::handleUserDetail(const Request& r) const {
  auto uid = parseUID(r.Param("uid"));
  // The uid is checked before the token's restriction, so a malformed one gets 400 whatever the
  // token.
  if (!uid) return ErrorResponse(400, "invalid UID");
  const Scope scope = ReadScope(r, now());
  if (scope.restriction.Restricted()) return ErrorResponse(403, kDomainNotAllowed);
  const int64_t window = scope.window;
  auto detail = store_.GetUserDetail(*uid, window);
  if (!detail) {
    // A uid without traces in the window is not there to show; a failed statement is a fault.
    const bool none = base::KindOf(detail.Err()) == base::ErrorKind::kNotFound;
    return ErrorResponse(none ? 404 : 500, detail.Err().Message());
  }
  std::string out;
  base::JsonWriter w(out);
  w.BeginObject();
  w.Key("user");
  // The detail pairs the user's totals (first) with one row per host (second).
  writeUserStats(w, detail->first);
  w.Key("domains");
  WriteListOrNull(w, detail->second, [&](const auto& d) {
    w.BeginObject();
    w.Key("host"), w.String(d.Host);
    w.Key("requests"), w.Int(d.Requests);
    w.Key("avg_ms"), w.Float(d.AvgMs);
    w.Key("max_ms"), w.Float(d.MaxMs);
    w.Key("errors"), w.Int(d.Errors);
    w.EndObject();
  });
  w.Key("window"), w.Int(window);
  w.EndObject();
  return JSONResponse(std::move(out));
}

Response API::handleAggregates(const Request& r) const {
  // The choice carries either a ready refusal or the domain to read. The refusal has to be looked
  // at first, and it is moved out as the answer.
  DomainChoice choice = DefaultDomain(r, r.QueryText("domain"));
  if (choice.refusal) return std::move(*choice.refusal);
  // The clock is read once, and the same value sets the cutoff and the end of the range. Two
  // readings could fall in different seconds and make the range differ from the window asked for.
  int64_t t = now();
  const Scope scope = ReadScope(r, t);
  const int64_t from = storage::MinuteOf(scope.cutoff);
  // The host asked for (exact) is one the token admits; the rows are limited all the same.
  auto rows = store_.GetAggregates1m(from, t, choice.domain, scope.restriction);
  if (!rows) return ErrorResponse(500, rows.Err().Message());
  std::string out;
  base::JsonWriter w(out);
  w.BeginObject();
  w.Key("aggregates");
  if (rows->empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& a : *rows) {
      w.BeginObject();
      // The keys of these rows are capitalised, unlike those of the other answers here. They are
      // part of the answer's format, so bringing them into line would break a client that reads
      // them.
      w.Key("Bucket"), w.Int(a.Bucket);
      w.Key("Host"), w.String(a.Host);
      w.Key("RequestCount"), w.Int(a.RequestCount);
      w.Key("ErrorCount"), w.Int(a.ErrorCount);
      w.Key("AvgDurationMs"), w.Float(a.AvgDurationMs);
      w.Key("P95DurationMs"), w.Float(a.P95DurationMs);
      w.Key("MaxDurationMs"), w.Float(a.MaxDurationMs);
      w.Key("TotalDBQueries"), w.Int(a.TotalDBQueries);
      w.Key("N1Count"), w.Int(a.N1Count);
      w.EndObject();
    }
    w.EndArray();
  }
  w.Key("count"), w.Int(static_cast<int64_t>(rows->size()));
  w.EndObject();
  return JSONResponse(std::move(out));
}

Response API::handleTimeseries(const Request& r) const {
  const Scope scope = ReadScope(r, now());
  const int64_t window = scope.window;
  int64_t bucket = queryInt(r, "bucket", 0);
  // The bucket is settled before the store is asked, so that the points and the "bucket_sec" of
  // the answer go by the same width.
  if (bucket == 0) bucket = AutoBucket(window);
  auto series = store_.GetSeries(WindowOf(scope), bucket);
  if (!series) return ErrorResponse(500, series.Err().Message());
  // A reference into the result, not a copy: series has to stay alive and unmoved until the points
  // are written.
  const std::vector<storage::SeriesPoint>& points = series->Points;
  const bool with_p95 = series->WithP95;

  std::string out;
  base::JsonWriter w(out);
  w.BeginObject();
  w.Key("points");
  WriteListOrNull(w, points, [&](const auto& p) {
    w.BeginObject();
    w.Key("t"), w.Int(p.T);
    w.Key("reqs"), w.Int(p.Requests);
    w.Key("avg_ms"), w.Float(p.AvgMs);
    w.Key("max_ms"), w.Float(p.MaxMs);
    // Without percentiles for this series the key is missing from every point, so a client can
    // tell "not known" from a p95 of 0.
    if (with_p95) w.Key("p95_ms"), w.Float(p.P95Ms);
    w.Key("errors"), w.Int(p.Errors);
    w.Key("n1"), w.Int(p.N1);
    w.Key("queries"), w.Int(p.Queries);
    w.Key("http"), w.Int(p.HTTPCalls);
    w.EndObject();
  });
  w.Key("count"), w.Int(static_cast<int64_t>(points.size()));
  w.Key("bucket_sec"), w.Int(bucket);
  w.Key("window_min"), w.Int(window);
  w.EndObject();
  return JSONResponse(std::move(out));
}

Response API::handleComponents(const Request& r) const {
  const Scope scope = ReadScope(r, now());
  const int64_t window = scope.window;
  int64_t limit = queryInt(r, "limit", 50);
  std::string sort = r.QueryText("sort");
  if (sort.empty()) sort = "total_ms";
  std::string category = r.QueryText("category");
  // The request's limit is not passed on, because the category is filtered only afterwards. With
  // limit 2 and rows of categories a, a, b, b, cutting first would leave nothing for category b,
  // while filtering first gives both of its rows.
  auto res = store_.GetComponentStats(window, scope.domain, scope.restriction, 0, sort);
  if (!res) return ErrorResponse(500, res.Err().Message());
  // Only the list is moved out of the pair. The second half, the number of profiled traces, is
  // still read from res further down.
  std::vector<storage::ComponentAgg> list = std::move(res->first);
  if (!category.empty()) {
    // Erasing keeps the order of the rows that stay, so the store's sort still holds and the cut
    // below takes the top ones.
    std::erase_if(list, [&](const storage::ComponentAgg& c) { return c.Category != category; });
  }
  // A limit of zero or less keeps the whole list. The sign is tested before the cast, since a
  // negative number would turn into a huge unsigned one. The size test makes resize only ever
  // shrink the list, never pad it with blank components.
  if (limit > 0 && static_cast<size_t>(limit) < list.size()) list.resize(static_cast<size_t>(limit));

  std::string out;
  base::JsonWriter w(out);
  w.BeginObject();
  w.Key("components");
  // Unlike the lists that turn to null, this one stays an empty array when nothing matches.
  w.BeginArray();
  for (const auto& c : list) {
    w.BeginObject();
    w.Key("name"), w.String(c.Name);
    w.Key("total_ms"), w.Float(c.TotalMs);
    w.Key("avg_ms"), w.Float(c.AvgMs);
    w.Key("max_ms"), w.Float(c.MaxMs);
    w.Key("total_calls"), w.Int(c.TotalCalls);
    w.Key("trace_count"), w.Int(c.TraceCount);
    w.Key("avg_pct"), w.Float(c.AvgPct);
    w.Key("category"), w.String(c.Category);
    w.EndObject();
  }
  w.EndArray();
  // The count is taken after the category filter and the cut, while "profiled_traces" comes from
  // the store and is touched by neither.
  w.Key("count"), w.Int(static_cast<int64_t>(list.size()));
  w.Key("profiled_traces"), w.Int(res->second);
  w.Key("window_minutes"), w.Int(window);
  w.Key("sort_by"), w.String(sort);
  w.EndObject();
  return JSONResponse(std::move(out));
}

Response API::handlePhpVersions(const Request& r) const {
  const Scope scope = ReadScope(r, now());
  // Of every host the token sees; the domain filter does not narrow the list.
  auto versions = store_.GetPhpVersions(WindowOf(scope));
  if (!versions) return ErrorResponse(500, versions.Err().Message());
  const auto& rows = *versions;
  std::string out;
  base::JsonWriter w(out);
  w.BeginObject();
  w.Key("versions");
  if (rows.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    // Each row is a pair of the version text and its number of requests, written in the order the
    // store returned them.
    for (const auto& [v, n] : rows) {
      w.BeginObject();
      w.Key("version"), w.String(v);
      w.Key("request_count"), w.Int(n);
      w.EndObject();
    }
    w.EndArray();
  }
  w.Key("count"), w.Int(static_cast<int64_t>(rows.size()));
  w.Key("window_minutes"), w.Int(scope.window);
  w.EndObject();
  return JSONResponse(std::move(out));
}

}  // namespace api
