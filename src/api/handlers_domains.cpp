// The domain endpoints: the list of the window, one domain's statistics and the domain owners.
#include <algorithm>
#include <cmath>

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

Response API::handleDomains(const Request& r) const {
  const Scope scope = ReadScope(r, now());
  // The scope is read before the cache is asked, and the callback holds r and scope by reference,
  // so it may only run while this call lasts.
  return cachedAnswer(r, [&] { return domainsAnswer(r, scope); });
}

Response API::domainsAnswer(const Request& r, const Scope& scope) const {
  // Without an app the planner would walk the host index over the whole table. With one it
  // takes the app index, whose id order the averages are summed in: the window index's
  // (timestamp, id) order could change their last digit, so that plan is left alone.
  struct Row {
    // Both sources below fill this struct by position, so a field added or moved here must be
    // matched in both push_back calls and, for the query, in its column order.
    std::string host;
    int64_t requests = 0;
    double avg = 0, max = 0;
    int64_t errors = 0, n1 = 0, queries = 0;
    std::string app;
    std::shared_ptr<const storage::DomainOwner> owner;
  };
  std::vector<Row> rows;
  // The list is of every host the token sees; the domain filter does not narrow it.
  if (r.QueryText("app").empty()) {
    auto list = store_.GetDomainList(scope.cutoff, scope.restriction);
    if (!list) return ErrorResponse(500, list.Err().Message());
    for (storage::DomainRow& d : *list) {
      rows.push_back({std::move(d.Host), d.Requests, d.AvgMs, d.MaxMs, d.Errors, d.N1, d.Queries,
                      std::move(d.App), nullptr});
    }
  } else {
    // The planner takes the app index here, whose id order the averages are summed in.
    std::string sql =
        "SELECT host, COUNT(*), AVG(duration_ms), MAX(duration_ms), "
        "SUM(CASE WHEN status >= 500 THEN 1 ELSE 0 END), SUM(n_plus_one), SUM(db_count), "
        "COALESCE(MAX(app), '') FROM traces WHERE timestamp >= ? AND host != ''";
    // The values must stand in the order of the question marks: the cutoff first, then what the
    // restriction adds, then the app filter. Each helper extends text and values together, so
    // swapping two calls is harmless but splitting one is not.
    std::vector<SqlValue> args{scope.cutoff};
    scope.restriction.AppendSql("host", &sql, &args);
    AppFilter(r, &sql, &args);
    sql += " GROUP BY host ORDER BY AVG(duration_ms) DESC";
    base::Status st = read([&](Db& db) {
      return EachRow(db, sql, args, [&](const Stmt& s) {
        rows.push_back({s.Text(0), s.Int(1), s.Double(2), s.Double(3), s.Int(4), s.Int(5),
                        s.Int(6), s.Text(7), nullptr});
      });
    });
    if (!st) return ErrorResponse(500, st.Err().Message());
  }
  // Owners are not part of either query. Without a resolver each row keeps a null owner, and the
  // writer below then leaves out owner and owner_uid.
  if (auto resolver = store_.Domains()) {
    for (auto& row : rows) row.owner = resolver->Resolve(row.host);
  }

  std::string out;
  base::JsonWriter w(out);
  w.BeginObject();
  w.Key("domains");
  WriteListOrNull(w, rows, [&](const auto& d) {
    w.BeginObject();
    w.Key("host"), w.String(d.host);
    w.Key("requests"), w.Int(d.requests);
    w.Key("avg_duration_ms"), w.Float(d.avg);
    w.Key("max_duration_ms"), w.Float(d.max);
    w.Key("errors"), w.Int(d.errors);
    w.Key("n1_count"), w.Int(d.n1);
    w.Key("total_queries"), w.Int(d.queries);
    if (!d.app.empty()) w.Key("app"), w.String(d.app);
    if (d.owner && !d.owner->Username.empty()) w.Key("owner"), w.String(d.owner->Username);
    // Name and number are tested separately: an owner with UID 0 is still named, but without
    // owner_uid.
    if (d.owner && d.owner->UID != 0) w.Key("owner_uid"), w.Uint(d.owner->UID);
    w.EndObject();
  });
  w.Key("count"), w.Int(static_cast<int64_t>(rows.size()));
  w.EndObject();
  return JSONResponse(std::move(out));
}

Response API::handleDomainStats(const Request& r) const {
  std::string domain = r.Param("domain");
  const Scope scope = ReadScope(r, now());
  if (!scope.restriction.Allows(domain)) return ErrorResponse(403, kDomainNotAllowed);
  // The hosts containing the named domain, of those the token sees.
  std::string hosts;
  std::vector<SqlValue> host_args;
  scope.restriction.AppendSql("host", &hosts, &host_args);
  storage::AppendContains("host", domain, &hosts, &host_args);
  std::shared_ptr<const storage::DomainOwner> owner;
  if (auto resolver = store_.Domains()) owner = resolver->Resolve(domain);

  int64_t requests = 0, errors = 0, n1 = 0, queries = 0, http = 0;
  double avg = 0, max = 0, p95 = 0;
  struct TopURI {
    std::string uri;
    int64_t requests = 0;
    double avg = 0, max = 0, p95 = 0;
  };
  std::vector<TopURI> uris;
  std::string slow;  // the slow-query list as JSON, empty when none
  // Every statement must succeed: a failed one answers 500, never a row of zeros.
  base::Status failed = base::OkStatus();
  // Keeps the first failure and ignores later ones, which may only follow from it. The statements
  // after a failed one still run, but their results are dropped by the 500 answer.
  auto note = [&](base::Status st) {
    if (!st && failed) failed = std::move(st);
  };
  read([&](Db& db) {
    std::vector<SqlValue> args{scope.cutoff};
    args.insert(args.end(), host_args.begin(), host_args.end());
    // An aggregate without GROUP BY gives one row even when no trace matches, with NULL for the
    // averages and sums; COALESCE turns these into 0. The list per URI further down needs none,
    // since a group exists only where there are rows.
    note(EachRow(db,
                  "SELECT COUNT(*), COALESCE(AVG(duration_ms), 0), COALESCE(MAX(duration_ms), 0), "
                  "COALESCE(SUM(CASE WHEN status >= 500 THEN 1 ELSE 0 END), 0), "
                  "COALESCE(SUM(n_plus_one), 0), COALESCE(SUM(db_count), 0), "
                  "COALESCE(SUM(http_count), 0) FROM traces WHERE timestamp >= ?" + hosts,
                  args, [&](const Stmt& s) {
                    requests = s.Int(0);
                    avg = s.Double(1);
                    max = s.Double(2);
                    errors = s.Int(3);
                    n1 = s.Int(4);
                    queries = s.Int(5);
                    http = s.Int(6);
                  }));
    // Finds the 95th percentile of n requests, over all URIs when uri is null. It works on a copy
    // of args, because the URI and the offset belong to this statement alone and the shared values
    // are needed again.
    auto p95Of = [&](int64_t n, const std::string* uri) {
      std::vector<SqlValue> a = args;
      std::string sql = "SELECT duration_ms FROM traces WHERE timestamp >= ?" + hosts;
      if (uri != nullptr) {
        sql += " AND uri = ?";
        a.emplace_back(*uri);
      }
      sql += " ORDER BY duration_ms DESC LIMIT 1 OFFSET ?";
      // With the slowest first, this skips the top 5 percent: for 100 requests the offset is 5 and
      // the sixth slowest is taken; below 20 it is 0 and the slowest itself is the answer. For n
      // above 0 the offset stays below n, which is why callers test the count first.
      a.emplace_back(static_cast<int64_t>(std::floor(static_cast<double>(n) * 0.05)));
      double v = 0;
      note(EachRow(db, sql, a, [&](const Stmt& s) { v = s.Double(0); }));
      return v;
    };
    if (requests > 0) p95 = p95Of(requests, nullptr);
    note(EachRow(db,
                  "SELECT uri, COUNT(*) as reqs, AVG(duration_ms), MAX(duration_ms) FROM traces "
                  "WHERE timestamp >= ?" +
                      hosts + " GROUP BY uri ORDER BY AVG(duration_ms) DESC LIMIT 10",
                  args, [&](const Stmt& s) {
                    uris.push_back({s.Text(0), s.Int(1), s.Double(2), s.Double(3), 0});
                  }));
    // Runs after the list query has finished, as each URI's count is needed for its offset. The
    // LIMIT 10 above also bounds this loop to ten further statements.
    for (auto& u : uris) {
      if (u.requests > 0) u.p95 = p95Of(u.requests, &u.uri);
    }
    std::string buf;
    base::JsonWriter w(buf);
    bool any = false;
    w.BeginArray();
    // This statement has no time condition, so the slow queries are not tied to the window and
    // host_args is bound without the cutoff. The 1=1 is there for the shared piece, which starts
    // with AND, to follow.
    base::Status s = EachRow(
        db,
        "SELECT fingerprint, sample_sql, avg_ms, max_ms, exec_count FROM slow_queries "
        "WHERE 1=1" +
            hosts + " ORDER BY avg_ms DESC LIMIT 10",
        host_args, [&](const Stmt& row) {
          any = true;
          w.BeginObject();
          w.Key("fingerprint"), w.String(row.Text(0));
          w.Key("sample_sql"), w.String(row.Text(1));
          w.Key("avg_ms"), w.Float(row.Double(2));
          w.Key("max_ms"), w.Float(row.Double(3));
          w.Key("exec_count"), w.Int(row.Int(4));
          w.EndObject();
        });
    w.EndArray();
    // A statement that fails midway may leave some rows in buf, so the text is kept only after
    // success. The test must come before the next line, which moves s away.
    if (s && any) slow = std::move(buf);
    note(std::move(s));
    return 0;
  });
  if (!failed) return ErrorResponse(500, failed.Err().Message());

  std::string out;
  base::JsonWriter w(out);
  w.BeginObject();
  w.Key("domain"), w.String(domain);
  w.Key("requests"), w.Int(requests);
  w.Key("avg_duration_ms"), w.Float(avg);
  w.Key("max_duration_ms"), w.Float(max);
  w.Key("p95_duration_ms"), w.Float(p95);
  w.Key("errors"), w.Int(errors);
  w.Key("n1_count"), w.Int(n1);
  w.Key("total_queries"), w.Int(queries);
  w.Key("total_http_calls"), w.Int(http);
  if (owner && !owner->Username.empty()) w.Key("owner"), w.String(owner->Username);
  if (owner && owner->UID != 0) w.Key("owner_uid"), w.Uint(owner->UID);
  w.Key("top_uris");
  WriteListOrNull(w, uris, [&](const auto& u) {
    w.BeginObject();
    w.Key("uri"), w.String(u.uri);
    w.Key("requests"), w.Int(u.requests);
    w.Key("avg_ms"), w.Float(u.avg);
    w.Key("max_ms"), w.Float(u.max);
    w.Key("p95_ms"), w.Float(u.p95);
    w.EndObject();
  });
  w.Key("slow_queries");
  // Empty can stand for "none" because even an array without elements is written as [] and never
  // as an empty text. The list is already JSON, so Raw inserts it as it is, where String would
  // quote it.
  if (slow.empty()) {
    w.Null();
  } else {
    w.Raw(slow);
  }
  w.EndObject();
  return JSONResponse(std::move(out));
}

Response API::handleDomainOwners(const Request& r) const {
  auto resolver = store_.Domains();
  std::string out;
  base::JsonWriter w(out);
  w.BeginObject();
  // No resolver and a resolver without entries are answered alike, with the source "none". When
  // data exists but the filters below leave nothing, the list is also empty, yet the source
  // differs, so a client can tell the two apart.
  if (!resolver || resolver->Count() == 0) {
    w.Key("owners"), w.BeginArray(), w.EndArray();
    w.Key("count"), w.Int(0);
    w.Key("source"), w.String("none");
    w.Key("note"), w.String("DirectAdmin data not available (no /usr/local/directadmin/data/users/ found)");
    w.EndObject();
    return JSONResponse(std::move(out));
  }
  auto user = r.Query("user");
  const storage::HostRestriction restriction = Restriction(r);
  struct Entry {
    std::string domain, username;
    uint32_t uid;
  };
  std::vector<Entry> entries;
  for (const auto& [domain, owner] : resolver->GetAll()) {
    if (!owner) continue;
    // The user must match exactly, and an empty user parameter counts as not given.
    if (user && !user->empty() && owner->Username != *user) continue;
    // Domains the token may not see are dropped without a refusal, and the count below covers only
    // what is left.
    if (!restriction.Allows(domain)) continue;
    entries.push_back({domain, owner->Username, owner->UID});
  }
  // Sorted by user, then by domain, so the answer does not depend on the order in which GetAll
  // hands out its entries.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.username != b.username) return a.username < b.username;
    return a.domain < b.domain;
  });
  w.Key("owners");
  w.BeginArray();
  for (const auto& e : entries) {
    w.BeginObject();
    w.Key("domain"), w.String(e.domain);
    w.Key("username"), w.String(e.username);
    w.Key("uid"), w.Uint(e.uid);
    w.EndObject();
  }
  w.EndArray();
  w.Key("count"), w.Int(static_cast<int64_t>(entries.size()));
  w.Key("source"), w.String("directadmin");
  w.EndObject();
  return JSONResponse(std::move(out));
}

}  // namespace api
