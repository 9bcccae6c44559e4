// The plans SQLite picks for the collector's statements: the store's own, the alert and
// database commands', and the API's and diagnostics' reads. They show which indexes are worth
// their cost on every trace write: idx_queries_fingerprint, once created for the queries
// table, is read by none of them (queries are only ever looked up by trace_id), so the store
// no longer creates it; the others below are what keeps purges and windows off full scans.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_util.h"

namespace storage {
namespace {

using testutil::TestStore;

// One row of the table below, filled by position, so the order of the members matters. Rows with
// two values leave uses empty and demand no particular index.
struct Statement {
  const char* what;
  // Owns its text because many rows are glued together from fragments while the table is built.
  std::string sql;
  // An index the plan must use; empty: no expectation beyond not using the dropped index.
  std::string uses = "";
};

// The restriction fragment the API appends for a token limited to some hosts.
const std::string kHostRestriction =
    " AND (vembra_domain_admits(host, ?) OR vembra_domain_admits(host, ?))";
// The "domain" filter, a literal substring.
const std::string kHostContains = " AND host LIKE ? ESCAPE '\\'";

// The SQL is spelled out here, so a statement changed elsewhere goes on being checked in its old
// form until its row is changed too. The rollup rows use COALESCE for empty tables: with nothing
// rolled up yet, MAX(bucket) + ? is NULL and the search starts at the smallest 64-bit integer,
// written as -9223372036854775807 - 1 because its digits without the sign do not fit; with no
// minute rows, the trim's bound is the largest one.
std::vector<Statement> statements() {
  // Ends right after WHERE so that a row can add either a time window or a set of ids. The
  // slowest-traces rows take the second form: the inner SELECT picks the ids, and only those few
  // rows are fetched with this wide column list. For a window the inner part must be answered from
  // idx_traces_window alone, so a column it filters or sorts on has to be in that index. ORDER BY
  // is written twice because IN gives the outer rows no order.
  const std::string trace_select =
      "SELECT id, vembra_id, timestamp, uid, COALESCE(username,''), host, method, uri, status, "
      "duration_ms, cpu_user_ms, cpu_sys_ms, memory_peak_mb, db_count, db_ms, http_count, "
      "http_ms, file_count, file_ms, COALESCE(redis_count,0), COALESCE(redis_ms,0), wp, "
      "n_plus_one, trace_level, error_count, COALESCE(php_version,''), COALESCE(profiled,0), "
      "COALESCE(app,'') FROM traces WHERE ";
  // For reads that start from a time window; further conditions are appended with AND. The trace
  // by id keeps the window as well, so an id older than it is not found. The newest traces of a
  // route narrow by host and time through idx_traces_host_ts, and vembra_route is then worked out
  // for the rows that remain.
  const std::string trace_columns = trace_select + "timestamp >= ?";
  return {
      // ---- trace writes ----
      {"insert query",
       "INSERT INTO queries (trace_id, sql_text, sql_fingerprint, duration_ms, offset_ms, "
       "affected_rows, source, backtrace) VALUES (?, ?, ?, ?, ?, ?, ?, ?)"},
      {"slow query upsert",
       "INSERT INTO slow_queries (fingerprint, sample_sql, host, total_ms, exec_count, avg_ms, "
       "max_ms, last_seen) VALUES (?, ?, ?, ?, 1, ?, ?, ?) ON CONFLICT(fingerprint, host) DO "
       "UPDATE SET total_ms = total_ms + excluded.total_ms, exec_count = exec_count + 1"},
      // ---- the exporter's resume: child rows of a range of traces ----
      {"resume queries",
       "SELECT trace_id, sql_text FROM queries WHERE trace_id >= ? AND trace_id <= ? ORDER BY id",
       "idx_queries_trace"},
      {"resume http calls",
       "SELECT trace_id, url FROM http_calls WHERE trace_id >= ? AND trace_id <= ? ORDER BY id",
       "idx_http_calls_trace"},
      {"resume marks",
       "SELECT trace_id, name FROM marks WHERE trace_id >= ? AND trace_id <= ? ORDER BY id",
       "idx_marks_trace"},
      {"resume errors",
       "SELECT trace_id, message FROM errors WHERE trace_id >= ? AND trace_id <= ? ORDER BY id",
       "idx_errors_trace"},
      // ---- aggregates and retention ----
      {"aggregate minute",
       "INSERT OR REPLACE INTO aggregates_1m (bucket, host, request_count, error_count, "
       "avg_duration_ms, p95_duration_ms, max_duration_ms, total_db_queries, n1_count) SELECT ?, "
       "host, COUNT(*), SUM(CASE WHEN error_count > 0 THEN 1 ELSE 0 END), AVG(duration_ms), 0, "
       "MAX(duration_ms), SUM(db_count), SUM(CASE WHEN n_plus_one = 1 THEN 1 ELSE 0 END) FROM "
       "traces WHERE timestamp >= ? AND timestamp < ? GROUP BY host"},
      {"minute hosts", "SELECT DISTINCT host FROM traces WHERE timestamp >= ? AND timestamp < ?"},
      {"minute p95",
       "SELECT duration_ms FROM traces WHERE timestamp >= ? AND timestamp < ? AND host = ? "
       "ORDER BY duration_ms ASC LIMIT 1 OFFSET ?",
       "idx_traces_host_ts"},
      {"read aggregates",
       "SELECT bucket, host FROM aggregates_1m WHERE bucket >= ? AND bucket < ? AND host = ? "
       "ORDER BY bucket ASC"},
      {"purge old traces: children",
       "DELETE FROM queries WHERE trace_id IN (SELECT id FROM traces WHERE timestamp < ?1 LIMIT "
       "?2)",
       "idx_queries_trace"},
      {"purge old traces", "DELETE FROM traces WHERE id IN (SELECT id FROM traces WHERE "
                           "timestamp < ?1 LIMIT ?2)",
       "idx_traces_timestamp"},
      {"purge oldest traces: children",
       "DELETE FROM marks WHERE trace_id IN (SELECT id FROM traces ORDER BY timestamp ASC, id "
       "ASC LIMIT ?1)",
       "idx_marks_trace"},
      {"purge old aggregates", "DELETE FROM aggregates_1m WHERE bucket < ?"},
      {"purge old slow queries", "DELETE FROM slow_queries WHERE last_seen < ?"},
      {"purge old alerts", "DELETE FROM alerts WHERE created_at < ?", "idx_alerts_created"},
      {"purge oldest alerts",
       "DELETE FROM alerts WHERE id IN (SELECT id FROM alerts ORDER BY created_at ASC, id ASC "
       "LIMIT ?)"},
      {"oldest batch ids",
       "DELETE FROM ingest_batches WHERE id_hash IN (SELECT id_hash FROM ingest_batches ORDER BY "
       "received_at ASC, id_hash ASC LIMIT ?)",
       "idx_ingest_batches_received_at"},
      {"trace count", "SELECT COUNT(*) FROM traces"},
      // ---- store reads, alerts, database commands ----
      {"slow queries", "SELECT fingerprint, sample_sql FROM slow_queries ORDER BY avg_ms DESC "
                       "LIMIT ?"},
      {"user stats",
       "SELECT uid, COUNT(*) FROM traces WHERE timestamp >= ? AND uid >= 500 GROUP BY uid "
       "ORDER BY 2 DESC LIMIT ?"},
      {"user hosts",
       "SELECT host, COUNT(*), AVG(duration_ms) as avg_ms FROM traces WHERE timestamp >= ? AND "
       "uid = ? AND host != '' GROUP BY host ORDER BY avg_ms DESC LIMIT 20"},
      {"component stats",
       "SELECT components_json, duration_ms FROM traces WHERE timestamp >= ? AND profiled = 1" +
           kHostRestriction + kHostContains},
      {"alerts list",
       "SELECT id FROM alerts WHERE 1=1 AND acknowledged = 0 AND severity = ? ORDER BY "
       "created_at DESC LIMIT ?"},
      {"acknowledge", "UPDATE alerts SET acknowledged = 1, ack_at = ? WHERE id = ?"},
      {"last alert",
       "SELECT COALESCE(MAX(created_at), 0) FROM alerts WHERE rule_name = ? AND domain = ?"},
      {"alert metrics",
       "SELECT COALESCE(host, ''), COUNT(*) FROM traces WHERE timestamp >= ?" + kHostContains +
           " GROUP BY host"},
      {"alert p95",
       "SELECT duration_ms FROM traces WHERE timestamp >= ? AND host = ? ORDER BY duration_ms "
       "ASC LIMIT 1 OFFSET ?",
       "idx_traces_host_ts"},
      // ---- API query, statistics and health endpoints ----
      {"trace list",
       trace_columns + kHostRestriction + kHostContains +
           " AND duration_ms >= ? AND trace_level = ? AND n_plus_one = 1 AND "
           "app = ? ORDER BY timestamp DESC LIMIT ? OFFSET ?"},
      {"trace by id", trace_columns + " AND id = ?"},
      {"trace queries",
       "SELECT sql_text, sql_fingerprint, duration_ms, offset_ms, affected_rows, source, "
       "backtrace FROM queries WHERE trace_id = ? ORDER BY offset_ms",
       "idx_queries_trace"},
      {"trace http calls",
       "SELECT url, duration_ms, offset_ms, status, backtrace FROM http_calls WHERE trace_id = ? "
       "ORDER BY offset_ms",
       "idx_http_calls_trace"},
      {"trace marks", "SELECT name, offset_ms FROM marks WHERE trace_id = ? ORDER BY offset_ms",
       "idx_marks_trace"},
      {"trace errors",
       "SELECT error_type, message, offset_ms FROM errors WHERE trace_id = ? ORDER BY offset_ms",
       "idx_errors_trace"},
      {"summary p95",
       "SELECT duration_ms FROM traces WHERE timestamp >= ?" + kHostRestriction +
           " ORDER BY duration_ms DESC LIMIT 1 OFFSET ?"},
      {"summary levels",
       "SELECT trace_level, COUNT(*) FROM traces WHERE timestamp >= ?" + kHostRestriction +
           " GROUP BY trace_level"},
      {"top uris",
       "SELECT uri, COUNT(*) as reqs, AVG(duration_ms), MAX(duration_ms) FROM traces WHERE "
       "timestamp >= ?" + kHostRestriction + kHostContains +
           " GROUP BY uri ORDER BY 3 DESC LIMIT 10"},
      {"domain slow queries",
       "SELECT fingerprint, sample_sql, avg_ms, max_ms, exec_count FROM slow_queries WHERE 1=1" +
           kHostRestriction + kHostContains + " ORDER BY avg_ms DESC LIMIT 10"},
      {"query list",
       "SELECT fingerprint, sample_sql, host, avg_ms, max_ms, exec_count, total_ms, last_seen "
       "FROM slow_queries WHERE 1=1" +
           kHostRestriction + kHostContains + " ORDER BY exec_count DESC LIMIT ?"},
      {"time series",
       "SELECT (timestamp / ?) * ? as bucket, COUNT(*), COALESCE(AVG(duration_ms), 0), "
       "COALESCE(MAX(duration_ms), 0), SUM(CASE WHEN status >= 500 THEN 1 ELSE 0 END), "
       "SUM(n_plus_one), SUM(db_count), SUM(http_count) FROM traces WHERE timestamp >= ?" +
           kHostRestriction + kHostContains + " GROUP BY bucket ORDER BY bucket ASC"},
      {"time series durations",
       "SELECT (timestamp / ?) * ? as bucket, duration_ms FROM traces WHERE timestamp >= ?" +
           kHostRestriction + kHostContains + " ORDER BY bucket, duration_ms ASC"},
      {"php versions",
       "SELECT php_version, COUNT(*) as request_count FROM traces WHERE timestamp >= ? AND "
       "php_version != ''" +
           kHostRestriction + " GROUP BY php_version ORDER BY request_count DESC"},
      {"active alerts", "SELECT COUNT(*) FROM alerts WHERE acknowledged = 0"},
      // ---- route rows ----
      {"route upsert",
       "INSERT INTO route_stats_1m (bucket, host, method, route, request_count, error_count, "
       "total_ms, db_ms, max_ms, latency) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON "
       "CONFLICT(bucket, host, method, route) DO UPDATE SET request_count = request_count + "
       "excluded.request_count, latency = vembra_latency_merge(latency, excluded.latency)"},
      {"routes of a host's minute",
       "SELECT COUNT(*) FROM route_stats_1m WHERE bucket = ? AND host = ? AND NOT (method = '*' "
       "AND route = 'other')",
       "PRIMARY KEY (bucket=? AND host=?)"},
      {"route of a minute",
       "SELECT 1 FROM route_stats_1m WHERE bucket = ? AND host = ? AND method = ? AND route = ?",
       "PRIMARY KEY (bucket=? AND host=? AND method=? AND route=?)"},
      {"routes of a window",
       "SELECT host, method, route, request_count, error_count, total_ms, db_ms, max_ms, latency "
       "FROM route_stats_1m WHERE bucket >= ? AND bucket < ?" +
           kHostRestriction + kHostContains,
       "PRIMARY KEY (bucket>? AND bucket<?)"},
      {"route series",
       "SELECT bucket, request_count, error_count, total_ms, db_ms, max_ms, latency FROM "
       "route_stats_1m WHERE host = ? AND method = ? AND route = ? AND bucket >= ? AND bucket < ? "
       "ORDER BY bucket",
       "idx_route_stats_route"},
      {"purge old route rows", "DELETE FROM route_stats_1m WHERE bucket < ?",
       "PRIMARY KEY (bucket<?)"},
      // ---- the hourly rollup of the route rows ----
      {"rolled-up hours of a window",
       "SELECT bucket FROM route_rollup WHERE bucket >= ? AND bucket <= ? ORDER BY bucket",
       "INTEGER PRIMARY KEY (rowid>? AND rowid<?)"},
      {"routes of rolled-up hours",
       "SELECT host, method, route, request_count, error_count, total_ms, db_ms, max_ms, latency "
       "FROM route_stats_1h WHERE bucket >= ? AND bucket < ?" +
           kHostRestriction + kHostContains,
       "PRIMARY KEY (bucket>? AND bucket<?)"},
      {"route series of rolled-up hours",
       "SELECT bucket, request_count, error_count, total_ms, db_ms, max_ms, latency FROM "
       "route_stats_1h WHERE host = ? AND method = ? AND route = ? AND bucket >= ? AND bucket < ? "
       "ORDER BY bucket",
       "idx_route_stats_1h_route"},
      {"next hour to roll up",
       "SELECT MIN(bucket) FROM route_stats_1m WHERE bucket >= COALESCE((SELECT MAX(bucket) FROM "
       "route_rollup) + ?, -9223372036854775807 - 1)",
       "PRIMARY KEY (bucket>?)"},
      {"roll up an hour",
       "INSERT INTO route_stats_1h (bucket, host, method, route, request_count, error_count, "
       "total_ms, db_ms, max_ms, latency) SELECT ?1, host, method, route, SUM(request_count), "
       "SUM(error_count), SUM(total_ms), SUM(db_ms), MAX(max_ms), vembra_latency_sum(latency) FROM "
       "route_stats_1m WHERE bucket >= ?1 AND bucket < ?2 GROUP BY host, method, route",
       "PRIMARY KEY (bucket>? AND bucket<?)"},
      {"trim the rollup",
       "DELETE FROM route_stats_1h WHERE bucket < COALESCE((SELECT MIN(bucket) FROM "
       "route_stats_1m), 9223372036854775807)",
       "PRIMARY KEY (bucket<?)"},
      {"slowest traces of a window",
       trace_select + "id IN (SELECT id FROM traces INDEXED BY idx_traces_window WHERE timestamp "
                      ">= ?" + kHostRestriction + kHostContains +
           " AND duration_ms >= ? AND trace_level = ? AND n_plus_one = 1 AND app = ? ORDER BY "
           "duration_ms DESC, id DESC LIMIT ? OFFSET ?) ORDER BY duration_ms DESC, id DESC",
       "COVERING INDEX idx_traces_window"},
      {"slowest traces of a route",
       trace_select + "id IN (SELECT id FROM traces WHERE timestamp >= ?" + kHostRestriction +
           " AND host = ? AND method = ? AND vembra_route(uri_fingerprint, uri) = ? ORDER BY "
           "db_count DESC, id DESC LIMIT ? OFFSET ?) ORDER BY db_count DESC, id DESC",
       "idx_traces_host_ts"},
      {"newest traces of a route",
       trace_columns + " AND host = ? AND method = ? AND vembra_route(uri_fingerprint, uri) = ? "
                       "ORDER BY timestamp DESC LIMIT ? OFFSET ?",
       "idx_traces_host_ts"},
      // ---- diagnostics ----
      {"diagnostic traces",
       "SELECT id, vembra_id, host, uri, method, status, duration_ms, db_count, db_ms, "
       "http_count, http_ms, file_count, file_ms, COALESCE(redis_count,0), "
       "COALESCE(redis_ms,0), memory_peak_mb, wp, n_plus_one, trace_level, error_count, "
       "COALESCE(php_version, '') as php_version FROM traces WHERE timestamp >= ?" +
           kHostContains + kHostRestriction + " ORDER BY timestamp DESC LIMIT 1000"},
      {"diagnostic queries",
       "SELECT sql_text, sql_fingerprint, duration_ms, offset_ms FROM queries WHERE trace_id = ? "
       "ORDER BY offset_ms",
       "idx_queries_trace"},
      {"diagnostic http calls",
       "SELECT url, duration_ms, status FROM http_calls WHERE trace_id = ? ORDER BY offset_ms",
       "idx_http_calls_trace"},
      {"diagnostic errors", "SELECT error_type, message FROM errors WHERE trace_id = ?",
       "idx_errors_trace"},
  };
}

// Returns the plan as text, one line for each step, or a text starting with "error: " if the
// statement cannot be prepared or stepped. The caller has to look for that prefix before it reads
// anything into a missing index name.
std::string planOf(Db& db, const std::string& sql) {
  // With this prefix SQLite describes the statement instead of running it. That is why the INSERT,
  // UPDATE and DELETE rows can be planned one after another without changing a table, and why the
  // placeholders need no values.
  auto st = db.Prepare("EXPLAIN QUERY PLAN " + sql);
  // Fails for an unknown table, column or SQL function, so the statements are checked against the
  // schema along with their plans.
  if (!st) return "error: " + st.Err().Message();
  std::string plan;
  for (;;) {
    auto row = st->Step();
    if (!row) return "error: " + row.Err().Message();
    // The end of the rows is a successful step holding false, so it can be told from an error only
    // after the test above.
    if (!*row) break;
    // Column 3 is the readable detail, after the id, the parent and an unused number. A statement
    // with a subquery gives several rows, for example one for the table deleted from and one for
    // the inner SELECT, and all of them are kept for the search.
    plan += st->Text(3) + "\n";
  }
  return plan;
}

// A plan names only the indexes that are read. An INSERT has to update the index too, but its plan
// does not say so, which is why the insert row passes although it bears the cost of the index.
TEST(QueryPlans, NoStatementReadsTheQueriesFingerprintIndex) {
  TestStore s;
  // This connection must know the vembra_ functions, because SQLite looks functions up when it
  // prepares a statement. The index is added only now, with the store already open, since opening
  // a store drops it.
  Db db = s.raw();
  // Put the index back, with statistics that make it look attractive, to see whether any
  // statement would take it.
  ASSERT_TRUE(db.Exec("CREATE INDEX idx_queries_fingerprint ON queries(sql_fingerprint)").Ok());
  ASSERT_TRUE(db.Exec("ANALYZE").Ok());
  // The checks inside use EXPECT, so the loop goes on past a failing statement and one run shows
  // which rows changed their plan.
  for (const Statement& st : statements()) {
    const std::string plan = planOf(db, st.sql);
    // Needed besides the next check: an error text does not name the index, so a statement that no
    // longer prepares would pass as one that does not use it, and without uses nothing else would
    // notice.
    EXPECT_EQ(plan.find("error: "), std::string::npos) << st.what << ": " << plan;
    EXPECT_EQ(plan.find("idx_queries_fingerprint"), std::string::npos) << st.what << ":\n"
                                                                       << plan;
    // What uses holds comes in three kinds: an index name; a PRIMARY KEY with the columns that
    // narrow the search; and COVERING INDEX, which also demands that the table itself is not read.
    // For route_rollup the expected text says rowid, because SQLite reports an integer primary key
    // under that name.
    if (!st.uses.empty()) {
      // Matched as a piece of the whole plan, so brackets count: "PRIMARY KEY (bucket=? AND
      // host=?)" does not match a search that narrows by method and route as well. In a plan of
      // several steps one match is enough; for "purge old traces: children" only the search in
      // queries is pinned, not the one in traces.
      EXPECT_NE(plan.find(st.uses), std::string::npos) << st.what << " should use " << st.uses
                                                       << ":\n" << plan;
    }
  }
}

// Plays a database from before the index was given up: the index is put into the file, the store
// is closed, and opening the same file again must remove it and log that it did.
TEST(QueryPlans, UpgradeDropsTheFingerprintIndex) {
  TestStore s;
  {
    // The inner block ends this connection before the store is closed and reopened, so no second
    // user of the file is left when the index is dropped.
    Db db = s.raw();
    ASSERT_TRUE(db.Exec("CREATE INDEX idx_queries_fingerprint ON queries(sql_fingerprint)").Ok());
  }
  ASSERT_TRUE(s->Close().Ok());
  // Started after the first store was opened and closed, so the message can come only from the
  // reopening.
  testutil::LogCapture log;
  auto reopened = OpenStorage(s.path);
  ASSERT_TRUE(reopened.Ok()) << reopened.Err().Message();
  // Asks the schema itself: the index must be gone from the file, not merely unused.
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM sqlite_schema WHERE name = 'idx_queries_fingerprint'"),
            0);
  EXPECT_NE(log.Text().find("Migration: dropped index idx_queries_fingerprint, which no query "
                            "uses"),
            std::string::npos)
      << log.Text();
}

}  // namespace
}  // namespace storage
