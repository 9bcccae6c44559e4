// The schema text and its application: tables created, the columns an older table lacks added,
// then the indexes.
#include "storage/schema.h"

#include <fmt/format.h>

#include <set>
#include <vector>

#include "base/log.h"
#include "base/text.h"

namespace storage {

// applySchema cuts this text at every ";" before it strips comments, so neither a comment nor a
// string literal in it may contain one. A column added to a CREATE TABLE here also reaches
// existing databases through ensureColumns, but a changed type or default of an existing column
// doesn't, because columns are compared by name only.
const std::string_view kSchema = R"SQL(
-- Raw request traces
CREATE TABLE IF NOT EXISTS traces (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    vembra_id TEXT NOT NULL,
    timestamp INTEGER NOT NULL,
    uid INTEGER NOT NULL,
    pid INTEGER NOT NULL,
    host TEXT NOT NULL DEFAULT '',
    method TEXT NOT NULL DEFAULT 'GET',
    uri TEXT NOT NULL DEFAULT '',
    uri_fingerprint TEXT NOT NULL DEFAULT '',
    status INTEGER NOT NULL DEFAULT 200,
    duration_ms REAL NOT NULL,
    cpu_user_ms REAL NOT NULL DEFAULT 0,
    cpu_sys_ms REAL NOT NULL DEFAULT 0,
    memory_peak_mb REAL NOT NULL DEFAULT 0,
    db_count INTEGER NOT NULL DEFAULT 0,
    db_ms REAL NOT NULL DEFAULT 0,
    http_count INTEGER NOT NULL DEFAULT 0,
    http_ms REAL NOT NULL DEFAULT 0,
    file_count INTEGER NOT NULL DEFAULT 0,
    file_ms REAL NOT NULL DEFAULT 0,
    redis_count INTEGER NOT NULL DEFAULT 0,
    redis_ms REAL NOT NULL DEFAULT 0,
    wp INTEGER NOT NULL DEFAULT 0,
    n_plus_one INTEGER NOT NULL DEFAULT 0,
    trace_level TEXT NOT NULL DEFAULT 'summary',
    mark_count INTEGER NOT NULL DEFAULT 0,
    error_count INTEGER NOT NULL DEFAULT 0,
    components_json TEXT NOT NULL DEFAULT '[]',
    username TEXT NOT NULL DEFAULT '',
    php_version TEXT NOT NULL DEFAULT '',
    profiled INTEGER NOT NULL DEFAULT 0,
    app TEXT NOT NULL DEFAULT '',
    cut_counts TEXT NOT NULL DEFAULT '',
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP
);

-- Individual queries (only for normal+ traces)
CREATE TABLE IF NOT EXISTS queries (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    trace_id INTEGER NOT NULL,
    sql_text TEXT NOT NULL,
    sql_fingerprint TEXT NOT NULL,
    duration_ms REAL NOT NULL,
    offset_ms REAL NOT NULL DEFAULT 0,
    affected_rows INTEGER NOT NULL DEFAULT 0,
    source TEXT NOT NULL DEFAULT 'mysqli',
    backtrace TEXT NOT NULL DEFAULT '',
    FOREIGN KEY (trace_id) REFERENCES traces(id) ON DELETE CASCADE
);

-- HTTP calls
CREATE TABLE IF NOT EXISTS http_calls (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    trace_id INTEGER NOT NULL,
    url TEXT NOT NULL,
    duration_ms REAL NOT NULL,
    offset_ms REAL NOT NULL DEFAULT 0,
    status INTEGER NOT NULL DEFAULT 0,
    backtrace TEXT NOT NULL DEFAULT '',
    FOREIGN KEY (trace_id) REFERENCES traces(id) ON DELETE CASCADE
);

-- User marks
CREATE TABLE IF NOT EXISTS marks (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    trace_id INTEGER NOT NULL,
    name TEXT NOT NULL,
    offset_ms REAL NOT NULL,
    FOREIGN KEY (trace_id) REFERENCES traces(id) ON DELETE CASCADE
);

-- PHP errors
CREATE TABLE IF NOT EXISTS errors (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    trace_id INTEGER NOT NULL,
    error_type TEXT NOT NULL,
    message TEXT NOT NULL,
    offset_ms REAL NOT NULL DEFAULT 0,
    FOREIGN KEY (trace_id) REFERENCES traces(id) ON DELETE CASCADE
);

-- Aggregated slow queries (fingerprinted, deduplicated)
CREATE TABLE IF NOT EXISTS slow_queries (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    fingerprint TEXT NOT NULL,
    sample_sql TEXT NOT NULL,
    host TEXT NOT NULL DEFAULT '',
    total_ms REAL NOT NULL DEFAULT 0,
    exec_count INTEGER NOT NULL DEFAULT 0,
    avg_ms REAL NOT NULL DEFAULT 0,
    max_ms REAL NOT NULL DEFAULT 0,
    last_seen INTEGER NOT NULL,
    UNIQUE(fingerprint, host)
);

-- Per-minute aggregates
CREATE TABLE IF NOT EXISTS aggregates_1m (
    bucket INTEGER NOT NULL,
    host TEXT NOT NULL DEFAULT '',
    request_count INTEGER NOT NULL DEFAULT 0,
    error_count INTEGER NOT NULL DEFAULT 0,
    avg_duration_ms REAL NOT NULL DEFAULT 0,
    p95_duration_ms REAL NOT NULL DEFAULT 0,
    max_duration_ms REAL NOT NULL DEFAULT 0,
    total_db_queries INTEGER NOT NULL DEFAULT 0,
    n1_count INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (bucket, host)
);

-- Alerts
CREATE TABLE IF NOT EXISTS alerts (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    rule_name TEXT NOT NULL,
    severity TEXT NOT NULL DEFAULT 'warning',
    metric TEXT NOT NULL,
    current_value REAL NOT NULL,
    threshold_value REAL NOT NULL,
    domain TEXT NOT NULL DEFAULT '',
    message TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    acknowledged INTEGER NOT NULL DEFAULT 0,
    ack_at INTEGER
);

-- Indexes
CREATE INDEX IF NOT EXISTS idx_traces_timestamp ON traces(timestamp);
CREATE INDEX IF NOT EXISTS idx_traces_host ON traces(host);
CREATE INDEX IF NOT EXISTS idx_traces_host_ts ON traces(host, timestamp);
CREATE INDEX IF NOT EXISTS idx_traces_duration ON traces(duration_ms DESC);
CREATE INDEX IF NOT EXISTS idx_traces_level ON traces(trace_level);
CREATE INDEX IF NOT EXISTS idx_queries_trace ON queries(trace_id);
CREATE INDEX IF NOT EXISTS idx_traces_php_version ON traces(php_version);
CREATE INDEX IF NOT EXISTS idx_traces_app ON traces(app);
CREATE INDEX IF NOT EXISTS idx_slow_queries_fp ON slow_queries(fingerprint);
CREATE INDEX IF NOT EXISTS idx_aggregates_bucket ON aggregates_1m(bucket);
CREATE INDEX IF NOT EXISTS idx_alerts_created ON alerts(created_at);
CREATE INDEX IF NOT EXISTS idx_alerts_ack ON alerts(acknowledged);
-- Child rows are deleted with their traces by trace_id
CREATE INDEX IF NOT EXISTS idx_http_calls_trace ON http_calls(trace_id);
CREATE INDEX IF NOT EXISTS idx_marks_trace ON marks(trace_id);
CREATE INDEX IF NOT EXISTS idx_errors_trace ON errors(trace_id);
)SQL";

// Compares the declared columns with those the table really has and adds the difference, one ALTER
// TABLE each. The table must already exist, which applySchema ensures by running the CREATE TABLE
// first. On a table just created from the same text nothing is missing, so nothing is altered or
// logged.
base::Status ensureColumns(Db& db, std::string_view create_table) {
  TableStatement table;
  // A statement that isn't a CREATE TABLE has no columns to add, so it counts as success, not as
  // an error.
  if (!matchCreateTable(create_table, &table)) return base::OkStatus();

  std::set<std::string> present;
  {
    // The table name comes from the schema text, never from outside input.
    auto st = db.Prepare(fmt::format("PRAGMA table_info({})", table.name));
    if (!st) return base::Wrap(fmt::format("table_info {}", table.name), st.Err());
    for (;;) {
      auto row = st->Step();
      if (!row) return row.Err();
      if (!*row) break;
      // Column 1 of a table_info row is the column's name; column 0 is its position.
      present.insert(columnKey(st->Text(1)));
    }
  }

  // The names and definitions are views into table.body, so table has to stay alive and unchanged
  // throughout this loop.
  for (const ColumnDecl& c : declaredColumns(table.body)) {
    const std::string_view name = c.name;
    if (present.count(columnKey(name)) != 0) continue;
    // The declared definition goes through addColumnDef because ALTER TABLE ADD COLUMN accepts
    // less than CREATE TABLE does; for example, it refuses a default of CURRENT_TIMESTAMP, which
    // created_at in traces has.
    const std::string alter =
        fmt::format("ALTER TABLE {} ADD COLUMN {}", table.name, addColumnDef(name, c.definition));
    // Nothing here undoes the columns added before a failure. A later run reads table_info again,
    // finds them present and goes on with the rest.
    if (auto s = db.Exec(alter); !s) {
      return base::Wrap(fmt::format("migrate {}.{}", table.name, name), s.Err());
    }
    base::Log("Schema: added column {}.{} (database from an older collector)", table.name, name);
    // Keeps the set in step with the table, so that a name declared twice in the text isn't added
    // twice.
    present.insert(columnKey(name));
  }
  return base::OkStatus();
}

// Sorts the statements into tables and the rest, then runs the tables first wherever they stand in
// the text. The order matters for older databases: idx_traces_app needs the column app, and if
// traces lacks it, the index can be created only after ensureColumns has added it. With IF NOT
// EXISTS on each statement, as in kSchema, it can be run at every start.
base::Status applySchema(Db& db, std::string_view schema) {
  std::vector<std::string> tables, others;
  size_t start = 0;
  for (;;) {
    const size_t semi = schema.find(';', start);
    // The last piece has no ";" after it and runs to the end of the text, so a final statement
    // without one is still executed.
    const std::string_view piece = schema.substr(
        start, semi == std::string_view::npos ? std::string_view::npos : semi - start);
    // Comments go first because a piece often begins with one: the first piece of kSchema opens
    // with "-- Raw request traces", ahead of its CREATE TABLE. A piece of comments or white space
    // alone is then empty and skipped, such as the line end after the last ";".
    std::string stmt = stripSQLComments(piece);
    if (!base::TrimSpace(stmt).empty()) {
      // Only the match result is used here; ensureColumns splits the statement again when it needs
      // the name and body.
      TableStatement t;
      (matchCreateTable(stmt, &t) ? tables : others).push_back(std::move(stmt));
    }
    if (semi == std::string_view::npos) break;
    start = semi + 1;
  }
  for (const std::string& stmt : tables) {
    if (auto s = db.Exec(stmt); !s) return base::Wrap("create table", s.Err());
    // Runs even when the table already existed, since CREATE TABLE IF NOT EXISTS then does nothing
    // and leaves an older set of columns as it is.
    if (auto s = ensureColumns(db, stmt); !s) return s;
  }
  // These keep their order in the text, so a statement may rely on those before it. The first
  // failure ends the run, with the statement's opening words added to the error.
  for (const std::string& stmt : others) {
    if (auto s = db.Exec(stmt); !s) return base::Wrap(firstWords(stmt, 4), s.Err());
  }
  return base::OkStatus();
}

}  // namespace storage
