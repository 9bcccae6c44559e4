// The query-fingerprint endpoints: the slowest and the most frequent statements.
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

// Both endpoints run the same body. The flag picks the sort column and decides whether the window
// narrows the rows.
Response API::handleSlowQueries(const Request& r) const { return handleSlowOrFrequent(r, false); }
Response API::handleFrequentQueries(const Request& r) const {
  return handleSlowOrFrequent(r, true);
}

Response API::handleSlowOrFrequent(const Request& r, bool frequent) const {
  int64_t limit = queryInt(r, "limit", 20);
  std::string sql =
      "SELECT fingerprint, sample_sql, host, avg_ms, max_ms, exec_count, total_ms, last_seen "
      "FROM slow_queries WHERE 1=1";
  // Values are bound by position, so they are appended in the order their placeholders join the
  // statement: the domain filter, last_seen if used, then the limit.
  std::vector<SqlValue> args;
  // Without a window the lists cover every fingerprint kept.
  const Scope scope = ReadScope(r, now(), 0);
  scope.Filter("host", &sql, &args);
  if (frequent) {
    // Only the frequent list is narrowed by a window. The slow list ranks every fingerprint the
    // scope's filter admits, even when the request names one.
    if (scope.window > 0) {
      sql += " AND last_seen >= ?";
      args.emplace_back(scope.cutoff);
    }
    sql += " ORDER BY exec_count DESC LIMIT ?";
  } else {
    sql += " ORDER BY avg_ms DESC LIMIT ?";
  }
  args.emplace_back(limit);

  std::string list;
  // The array goes into its own buffer because the row count and the status are known only after
  // the read. On a failure the half-written list is dropped and the error is the whole answer.
  base::JsonWriter lw(list);
  int64_t count = 0;
  lw.BeginArray();
  base::Status st = read([&](Db& db) {
    return EachRow(db, sql, args, [&](const Stmt& s) {
      count++;
      lw.BeginObject();
      lw.Key("fingerprint"), lw.String(s.Text(0));
      lw.Key("sample_sql"), lw.String(s.Text(1));
      lw.Key("host"), lw.String(s.Text(2));
      lw.Key("avg_ms"), lw.Float(s.Double(3));
      lw.Key("max_ms"), lw.Float(s.Double(4));
      lw.Key("exec_count"), lw.Int(s.Int(5));
      lw.Key("total_ms"), lw.Float(s.Double(6));
      lw.Key("last_seen"), lw.Int(s.Int(7));
      lw.EndObject();
    });
  });
  lw.EndArray();
  if (!st) return ErrorResponse(500, st.Err().Message());
  std::string out;
  base::JsonWriter w(out);
  w.BeginObject();
  w.Key("queries");
  // No rows give null, not an empty array.
  if (count == 0) {
    w.Null();
  } else {
    w.Raw(list);
  }
  w.Key("count"), w.Int(count);
  w.EndObject();
  return JSONResponse(std::move(out));
}

}  // namespace api
