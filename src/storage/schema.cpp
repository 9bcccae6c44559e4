// Schema text, column upgrade of older databases and the named migrations.
#include "storage/schema.h"

#include <fmt/format.h>

#include <array>
#include <cctype>
#include <set>
#include <vector>

#include "base/log.h"
#include "base/text.h"

namespace storage {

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

namespace {

// The white space of the schema patterns: space, tab, line feed, form feed, carriage return.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool isWord(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

std::string toUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string toLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A small cursor for the two patterns below.
struct Scanner {
  std::string_view s;
  size_t i = 0;

  size_t skipSpace() {
    const size_t from = i;
    while (i < s.size() && isSpace(s[i])) i++;
    return i - from;
  }
  // A case-insensitive keyword followed by at least one space.
  bool keyword(std::string_view kw) {
    if (s.size() - i < kw.size()) return false;
    for (size_t k = 0; k < kw.size(); k++) {
      if (std::toupper(static_cast<unsigned char>(s[i + k])) != kw[k]) return false;
    }
    const size_t save = i;
    i += kw.size();
    if (skipSpace() == 0) {
      i = save;
      return false;
    }
    return true;
  }
  std::string_view word() {
    const size_t from = i;
    while (i < s.size() && isWord(s[i])) i++;
    return s.substr(from, i - from);
  }
};

// The part after the optional IF NOT EXISTS: name, "(", body, last ")", trailing space.
bool matchTableRest(Scanner sc, TableStatement* out) {
  const std::string_view name = sc.word();
  if (name.empty()) return false;
  sc.skipSpace();
  if (sc.i >= sc.s.size() || sc.s[sc.i] != '(') return false;
  const size_t open = sc.i;
  size_t close = sc.s.size();
  while (close > open + 1 && isSpace(sc.s[close - 1])) close--;
  if (close <= open + 1 || sc.s[close - 1] != ')') return false;
  out->name = std::string(name);
  out->body = std::string(sc.s.substr(open + 1, close - 1 - (open + 1)));
  return true;
}

// "name definition": the name, white space, then a definition that starts with a word
// character and has no line break (the column pattern's "." stops at line ends).
bool matchColumn(std::string_view item, std::string_view* name, std::string_view* def) {
  Scanner sc{item};
  *name = sc.word();
  if (name->empty() || sc.skipSpace() == 0) return false;
  if (sc.i >= item.size() || !isWord(item[sc.i])) return false;
  *def = item.substr(sc.i);
  return def->find('\n') == std::string_view::npos;
}

// Splits at the commas that stand outside parentheses.
std::vector<std::string_view> splitTopLevel(std::string_view body) {
  std::vector<std::string_view> items;
  int depth = 0;
  size_t start = 0;
  for (size_t i = 0; i < body.size(); i++) {
    if (body[i] == '(') {
      depth++;
    } else if (body[i] == ')') {
      depth--;
    } else if (body[i] == ',' && depth == 0) {
      items.push_back(body.substr(start, i - start));
      start = i + 1;
    }
  }
  items.push_back(body.substr(start));
  return items;
}

// Upper-cases everything outside single-quoted literals, so keywords can be found whatever
// their case while a default such as 'summary' keeps its value.
std::string upperOutsideLiterals(std::string_view s) {
  std::string out(s);
  bool quoted = false;
  for (char& c : out) {
    if (c == '\'') {
      quoted = !quoted;
    } else if (!quoted) {
      c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
  }
  return out;
}

// Replaces every occurrence of word outside single-quoted literals by one space.
std::string dropOutsideLiterals(const std::string& s, std::string_view word) {
  std::string out;
  bool quoted = false;
  for (size_t i = 0; i < s.size();) {
    if (!quoted && s.compare(i, word.size(), word) == 0) {
      out.push_back(' ');
      i += word.size();
      continue;
    }
    if (s[i] == '\'') quoted = !quoted;
    out.push_back(s[i++]);
  }
  return out;
}

bool containsOutsideLiterals(const std::string& s, std::string_view word) {
  bool quoted = false;
  for (size_t i = 0; i < s.size(); i++) {
    if (!quoted && s.compare(i, word.size(), word) == 0) return true;
    if (s[i] == '\'') quoted = !quoted;
  }
  return false;
}

}  // namespace

bool matchCreateTable(std::string_view stmt, TableStatement* out) {
  Scanner sc{stmt};
  sc.skipSpace();
  if (!sc.keyword("CREATE") || !sc.keyword("TABLE")) return false;
  Scanner withIf = sc;
  if (withIf.keyword("IF") && withIf.keyword("NOT") && withIf.keyword("EXISTS") &&
      matchTableRest(withIf, out)) {
    return true;
  }
  return matchTableRest(sc, out);
}

std::string stripSQLComments(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 1);
  size_t start = 0;
  for (;;) {
    const size_t nl = text.find('\n', start);
    std::string_view line =
        text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (const size_t dash = line.find("--"); dash != std::string_view::npos) {
      line = line.substr(0, dash);
    }
    out.append(line);
    out.push_back('\n');
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

std::string firstWords(std::string_view text, int n) {
  std::string out;
  int count = 0;
  size_t i = 0;
  while (count < n) {
    while (i < text.size() && (isSpace(text[i]) || text[i] == '\v')) i++;
    if (i >= text.size()) break;
    const size_t from = i;
    while (i < text.size() && !(isSpace(text[i]) || text[i] == '\v')) i++;
    if (count > 0) out.push_back(' ');
    out.append(text.substr(from, i - from));
    count++;
  }
  return out;
}

std::string addColumnDef(std::string_view name, std::string_view definition) {
  std::string text = upperOutsideLiterals(fmt::format(" {} ", definition));
  for (std::string_view word : {" PRIMARY KEY ", " AUTOINCREMENT ", " UNIQUE "}) {
    text = dropOutsideLiterals(text, word);
  }
  text = std::string(base::TrimSpace(text));
  if (containsOutsideLiterals(text, "NOT NULL") && !containsOutsideLiterals(text, "DEFAULT")) {
    const bool textual = text.starts_with("TEXT") || text.starts_with("VARCHAR") ||
                         text.starts_with("CHAR");
    text += textual ? " DEFAULT ''" : " DEFAULT 0";
  }
  return fmt::format("{} {}", name, text);
}

base::Status ensureColumns(Db& db, std::string_view create_table) {
  TableStatement table;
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
      present.insert(toLower(st->Text(1)));
    }
  }

  static const std::set<std::string, std::less<>> kReserved = {"PRIMARY", "UNIQUE", "FOREIGN",
                                                               "CHECK", "CONSTRAINT"};
  for (std::string_view raw : splitTopLevel(table.body)) {
    std::string_view name, def;
    if (!matchColumn(base::TrimSpace(raw), &name, &def)) continue;
    if (kReserved.count(toUpper(name)) != 0 || present.count(toLower(name)) != 0) continue;
    const std::string alter =
        fmt::format("ALTER TABLE {} ADD COLUMN {}", table.name, addColumnDef(name, def));
    if (auto s = db.Exec(alter); !s) {
      return base::Wrap(fmt::format("migrate {}.{}", table.name, name), s.Err());
    }
    base::Log("Schema: added column {}.{} (database from an older collector)", table.name, name);
    present.insert(toLower(name));
  }
  return base::OkStatus();
}

base::Status applySchema(Db& db, std::string_view schema) {
  std::vector<std::string> tables, others;
  size_t start = 0;
  for (;;) {
    const size_t semi = schema.find(';', start);
    const std::string_view piece = schema.substr(
        start, semi == std::string_view::npos ? std::string_view::npos : semi - start);
    std::string stmt = stripSQLComments(piece);
    if (!base::TrimSpace(stmt).empty()) {
      TableStatement t;
      (matchCreateTable(stmt, &t) ? tables : others).push_back(std::move(stmt));
    }
    if (semi == std::string_view::npos) break;
    start = semi + 1;
  }
  for (const std::string& stmt : tables) {
    if (auto s = db.Exec(stmt); !s) return base::Wrap("create table", s.Err());
    if (auto s = ensureColumns(db, stmt); !s) return s;
  }
  for (const std::string& stmt : others) {
    if (auto s = db.Exec(stmt); !s) return base::Wrap(firstWords(stmt, 4), s.Err());
  }
  return base::OkStatus();
}

namespace {

struct Step {
  const char* sql;
  const char* context;  // wraps the step's failure
};

struct Migration {
  const char* table;
  const char* column;
  const char* check_context;  // nullptr: the check's error is returned unwrapped
  std::array<Step, 2> steps;
  const char* log_line;
};

constexpr Migration kMigrations[] = {
    {"traces", "username", nullptr,
     {{{"ALTER TABLE traces ADD COLUMN username TEXT NOT NULL DEFAULT ''", "add username column"},
       {"CREATE INDEX IF NOT EXISTS idx_traces_username ON traces(username)",
        "create username index"}}},
     "Migration: added username column to traces table"},
    {"queries", "backtrace", nullptr,
     {{{"ALTER TABLE queries ADD COLUMN backtrace TEXT NOT NULL DEFAULT ''",
        "add queries backtrace column"},
       {nullptr, nullptr}}},
     "Migration: added backtrace column to queries table"},
    {"traces", "php_version", nullptr,
     {{{"ALTER TABLE traces ADD COLUMN php_version TEXT NOT NULL DEFAULT ''",
        "add php_version column"},
       {"CREATE INDEX IF NOT EXISTS idx_traces_php_version ON traces(php_version)",
        "create php_version index"}}},
     "Migration: added php_version column to traces table"},
    {"http_calls", "backtrace", nullptr,
     {{{"ALTER TABLE http_calls ADD COLUMN backtrace TEXT NOT NULL DEFAULT ''",
        "add http_calls backtrace column"},
       {nullptr, nullptr}}},
     "Migration: added backtrace column to http_calls table"},
    {"traces", "redis_count", nullptr,
     {{{"ALTER TABLE traces ADD COLUMN redis_count INTEGER NOT NULL DEFAULT 0",
        "add redis_count column"},
       {"ALTER TABLE traces ADD COLUMN redis_ms REAL NOT NULL DEFAULT 0", "add redis_ms column"}}},
     "Migration: added redis_count and redis_ms columns to traces table"},
    {"traces", "profiled", "check profiled column",
     {{{"ALTER TABLE traces ADD COLUMN profiled INTEGER NOT NULL DEFAULT 0",
        "add profiled column"},
       {"UPDATE traces SET profiled = 1 WHERE components_json != '[]' AND components_json != ''",
        "backfill profiled column"}}},
     "Migration: added profiled column to traces table"},
    {"traces", "app", "check app column",
     {{{"ALTER TABLE traces ADD COLUMN app TEXT NOT NULL DEFAULT ''", "add app column"},
       {"CREATE INDEX IF NOT EXISTS idx_traces_app ON traces(app)", "create app index"}}},
     "Migration: added app column to traces table"},
};

// Older collectors deleted traces without their child rows. Version 1 marks a database whose
// orphans have been swept once; from then on purges delete child rows with their traces.
constexpr int kOrphanSweepVersion = 1;

base::Status sweepOrphans(Db& db) {
  auto version = db.QueryInt("PRAGMA user_version");
  if (!version) return base::Wrap("read user_version", version.Err());
  if (*version >= kOrphanSweepVersion) return base::OkStatus();
  auto tx = Transaction::Begin(db);
  if (!tx) return base::Wrap("sweep orphaned rows", tx.Err());
  int64_t removed = 0;
  for (const char* table : {"queries", "http_calls", "marks", "errors"}) {
    const std::string sql = fmt::format(
        "DELETE FROM {} WHERE NOT EXISTS (SELECT 1 FROM traces WHERE traces.id = {}.trace_id)",
        table, table);
    if (auto s = db.Exec(sql); !s) return base::Wrap("sweep orphaned rows", s.Err());
    removed += db.Changes();
  }
  if (auto s = db.Exec(fmt::format("PRAGMA user_version = {}", kOrphanSweepVersion)); !s) {
    return base::Wrap("set user_version", s.Err());
  }
  if (auto s = tx->Commit(); !s) return base::Wrap("sweep orphaned rows", s.Err());
  if (removed > 0) {
    base::Log("Migration: removed {} rows of deleted traces from queries, http_calls, marks and "
              "errors",
              removed);
  }
  return base::OkStatus();
}


// Indexes that no statement of the collector reads through (checked with EXPLAIN QUERY PLAN
// in the storage tests); each one only costs writes, so older databases lose them.
constexpr const char* kDroppedIndexes[] = {"idx_queries_fingerprint"};

base::Status dropUnusedIndexes(Db& db) {
  for (const char* name : kDroppedIndexes) {
    auto n = db.QueryInt("SELECT COUNT(*) FROM sqlite_schema WHERE type = 'index' AND name = ?",
                         {std::string(name)});
    if (!n) return base::Wrap(fmt::format("check index {}", name), n.Err());
    if (*n == 0) continue;
    if (auto s = db.Exec(fmt::format("DROP INDEX IF EXISTS {}", name)); !s) {
      return base::Wrap(fmt::format("drop index {}", name), s.Err());
    }
    base::Log("Migration: dropped index {}, which no query uses", name);
  }
  return base::OkStatus();
}

}  // namespace

base::Status runMigrations(Db& db) {
  for (const Migration& m : kMigrations) {
    auto count = db.QueryInt(fmt::format(
        "SELECT COUNT(*) FROM pragma_table_info('{}') WHERE name='{}'", m.table, m.column));
    if (!count) {
      if (m.check_context == nullptr) return count.Err();
      return base::Wrap(m.check_context, count.Err());
    }
    if (*count != 0) continue;
    for (const Step& step : m.steps) {
      if (step.sql == nullptr) continue;
      if (auto s = db.Exec(step.sql); !s) return base::Wrap(step.context, s.Err());
    }
    base::Log("{}", m.log_line);
  }
  if (auto s = sweepOrphans(db); !s) return s;
  return dropUnusedIndexes(db);
}

}  // namespace storage
