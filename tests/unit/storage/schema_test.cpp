/*
 * Checks what opening a store does to a database file: a new one, ones left with older tables, and
 * ones that cannot be read or altered. Most tests shape a file through a raw connection, call
 * OpenStorage on it, then inspect the outcome through another raw connection, the returned error
 * or the captured log. The raw connection of the setup sits in a block of its own, so it is closed
 * before the store opens the file. The migrations and the SQL text helpers are also called
 * directly, without a store. Log lines and error messages are compared as literal text, so
 * rewording one means changing it here too.
 */
#include "storage/schema.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "test_util.h"

namespace storage {
namespace {

using testutil::LogCapture;
using testutil::TempDir;
using testutil::TestStore;

// The filter drops SQLite's own objects, such as sqlite_sequence, which AUTOINCREMENT brings, and
// the automatic indexes of UNIQUE constraints. The order by name lets callers compare with a
// sorted literal list.
std::vector<std::string> names(Db& db, const std::string& type) {
  std::vector<std::string> out;
  auto st = db.Prepare("SELECT name FROM sqlite_master WHERE type = ? AND name NOT LIKE 'sqlite_%' "
                       "ORDER BY name");
  EXPECT_TRUE(st.Ok());
  EXPECT_TRUE(st->BindText(1, type, true).Ok());
  while (*st->Step()) out.push_back(st->Text(0));
  return out;
}

// Column name -> (declared type, default) of a table.
std::map<std::string, std::pair<std::string, std::string>> columns(Db& db, const std::string& table) {
  std::map<std::string, std::pair<std::string, std::string>> out;
  auto st = db.Prepare("SELECT name, type, dflt_value FROM pragma_table_info(?)");
  EXPECT_TRUE(st.Ok());
  EXPECT_TRUE(st->BindText(1, table, true).Ok());
  while (*st->Step()) out[st->Text(0)] = {st->Text(1), st->Text(2)};
  return out;
}

// Opens the file without creating or migrating the schema, so a test can build tables of an older
// shape. The check is an EXPECT because gtest's ASSERT macros cannot be used in a function that
// returns a value.
Db openRaw(const std::string& path) {
  auto db = Db::Open(path);
  EXPECT_TRUE(db.Ok());
  return std::move(*db);
}

TEST(Schema, CreatesEverythingAndReopensQuietly) {
  TempDir dir;
  // Neither a nor b exists yet, so opening has to make both levels.
  const std::string path = dir.file("a/b/traces.db");
  {
    auto st = OpenStorage(path);
    ASSERT_TRUE(st.Ok()) << st.Err().Message();
  }
  struct stat sb {};
  ASSERT_EQ(::stat(dir.file("a/b").c_str(), &sb), 0);
  // The umask can only be read by setting it, so the lambda sets 0 and puts the old mask back at
  // once. With a mask of 022 the expected mode is 0755, with 077 it is 0700.
  EXPECT_EQ(sb.st_mode & 0777, 0755 & ~[] { mode_t m = umask(0); umask(m); return m; }());

  Db db = openRaw(path);
  // Both lists are exact: a table or index added to the schema must be added here as well, in its
  // sorted place.
  EXPECT_EQ(names(db, "table"),
            (std::vector<std::string>{"aggregates_1m", "alerts", "errors", "http_calls",
                                      "ingest_batches", "marks", "positions", "queries",
                                      "route_rollup", "route_stats_1h", "route_stats_1m",
                                      "slow_queries", "traces"}));
  EXPECT_EQ(names(db, "index"),
            (std::vector<std::string>{
                "idx_aggregates_bucket", "idx_alerts_ack", "idx_alerts_created",
                "idx_errors_trace", "idx_http_calls_trace",
                "idx_ingest_batches_received_at", "idx_marks_trace",
                "idx_queries_trace", "idx_route_stats_1h_route", "idx_route_stats_route",
                "idx_slow_queries_fp",
                "idx_traces_app", "idx_traces_duration", "idx_traces_host", "idx_traces_host_ts",
                "idx_traces_level", "idx_traces_php_version", "idx_traces_timestamp",
                "idx_traces_window"}));
  // WAL mode is stored in the database file, so it can be read here after the store that created
  // the file has closed.
  auto mode = db.Prepare("PRAGMA journal_mode");
  ASSERT_TRUE(*mode->Step());
  EXPECT_EQ(mode->Text(0), "wal");

  // The capture starts after the first open, so the two checks below concern the second open
  // alone, which must find nothing to add or migrate.
  LogCapture log;
  auto again = OpenStorage(path);
  ASSERT_TRUE(again.Ok()) << again.Err().Message();
  EXPECT_EQ(log.Text().find("Schema:"), std::string::npos) << log.Text();
  EXPECT_EQ(log.Text().find("Migration:"), std::string::npos) << log.Text();
  // The store's own connection: a log bounded after a long outside reader, and free pages
  // that can be handed back (a new file only).
  (*again)->WithConnection([](Db& c) {
    // This limit belongs to a connection and is not saved in the file, which is why it is asked
    // through the store and not through the raw connection.
    EXPECT_EQ(*c.QueryInt("PRAGMA journal_size_limit"), kDefaultWALMaxBytes);
    // 2 is SQLite's incremental mode. It has to be chosen before the first table exists; later
    // only a VACUUM can switch it on.
    EXPECT_EQ(*c.QueryInt("PRAGMA auto_vacuum"), 2);
  });
}

TEST(Schema, UpgradesOlderTraces) {
  TempDir dir;
  const std::string path = dir.file("old.db");
  {
    Db db = openRaw(path);
    // An older traces table: no duration_ms, vembra_id, trace_level, mark_count,
    // components_json, app; one row already stored.
    ASSERT_TRUE(db.Exec("CREATE TABLE traces (id INTEGER PRIMARY KEY AUTOINCREMENT, "
                        "timestamp INTEGER NOT NULL, uid INTEGER NOT NULL, pid INTEGER NOT NULL, "
                        "host TEXT NOT NULL DEFAULT '', extra_col TEXT, "
                        "created_at DATETIME DEFAULT CURRENT_TIMESTAMP);"
                        "INSERT INTO traces (timestamp, uid, pid, host, extra_col) "
                        "VALUES (100, 1001, 7, 'old.example', 'kept');"
                        "CREATE TABLE queries (id INTEGER PRIMARY KEY AUTOINCREMENT, "
                        "trace_id INTEGER NOT NULL, sql_text TEXT NOT NULL, "
                        "sql_fingerprint TEXT NOT NULL, duration_ms REAL NOT NULL);"
                        "CREATE TABLE alerts (id INTEGER PRIMARY KEY AUTOINCREMENT, "
                        "rule_name TEXT NOT NULL, metric TEXT NOT NULL, "
                        "current_value REAL NOT NULL, threshold_value REAL NOT NULL, "
                        "message TEXT NOT NULL, created_at INTEGER NOT NULL);")
                    .Ok());
  }
  // Must be in place before the open, since the added columns are logged while the store opens.
  LogCapture log;
  auto st = OpenStorage(path);
  ASSERT_TRUE(st.Ok()) << st.Err().Message();

  Db db = openRaw(path);
  auto cols = columns(db, "traces");
  // SQLite refuses to add a NOT NULL column without a non-null default, so one is supplied by
  // type: the empty string for TEXT, 0 for numbers.
  EXPECT_EQ(cols["vembra_id"], std::make_pair(std::string("TEXT"), std::string("''")));
  EXPECT_EQ(cols["duration_ms"], std::make_pair(std::string("REAL"), std::string("0")));
  EXPECT_EQ(cols["mark_count"], std::make_pair(std::string("INTEGER"), std::string("0")));
  EXPECT_EQ(cols["components_json"], std::make_pair(std::string("TEXT"), std::string("'[]'")));
  // A lower-case default keeps its case, so old rows carry a real level name.
  EXPECT_EQ(cols["trace_level"].second, "'summary'");
  EXPECT_EQ(cols["extra_col"].first, "TEXT");  // columns beyond the schema stay
  EXPECT_EQ(columns(db, "queries")["source"].second, "'mysqli'");
  EXPECT_EQ(columns(db, "alerts")["severity"].second, "'warning'");

  // The row stored before the upgrade must read the defaults in the new columns and keep its value
  // in the column the schema does not know.
  auto row = db.Prepare("SELECT vembra_id, duration_ms, trace_level, components_json, app, "
                        "extra_col FROM traces");
  ASSERT_TRUE(*row->Step());
  EXPECT_EQ(row->Text(0), "");
  EXPECT_EQ(row->Double(1), 0);
  EXPECT_EQ(row->Text(2), "summary");
  EXPECT_EQ(row->Text(3), "[]");
  EXPECT_EQ(row->Text(4), "");
  EXPECT_EQ(row->Text(5), "kept");

  // One line per added column, in schema order.
  const std::string text = log.Text();
  const size_t a = text.find("Schema: added column traces.vembra_id (database from an older collector)");
  const size_t b = text.find("Schema: added column traces.mark_count");
  // The opening parenthesis ends the column name, so a longer name starting with app cannot match.
  const size_t c = text.find("Schema: added column traces.app (");
  ASSERT_NE(a, std::string::npos) << text;
  ASSERT_NE(b, std::string::npos);
  ASSERT_NE(c, std::string::npos);
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  EXPECT_EQ(text.find("Schema: added column traces.id"), std::string::npos);
  // UNIQUE at the start of an entry in a table body is a constraint and must not be taken for a
  // column name.
  EXPECT_EQ(text.find("Schema: added column slow_queries.UNIQUE"), std::string::npos);
}

TEST(Schema, MissingCreatedAtCannotBeAdded) {
  TempDir dir;
  const std::string path = dir.file("old.db");
  {
    Db db = openRaw(path);
    // The stored row matters: recent SQLite versions refuse a column with a non-constant default
    // only when the table has rows.
    ASSERT_TRUE(db.Exec("CREATE TABLE traces (id INTEGER PRIMARY KEY AUTOINCREMENT, "
                        "vembra_id TEXT NOT NULL, timestamp INTEGER NOT NULL);"
                        "INSERT INTO traces (vembra_id, timestamp) VALUES ('a', 1);")
                    .Ok());
  }
  auto st = OpenStorage(path);
  ASSERT_FALSE(st.Ok());
  // The message is built in layers: the stage, the table and column being migrated, then SQLite's
  // own text.
  EXPECT_EQ(st.Err().Message(),
            "create schema: migrate traces.created_at: Cannot add a column with non-constant "
            "default");
}

TEST(Schema, BadFilesGiveClearErrors) {
  TempDir dir;
  dir.write("text.db", std::string(4096, 'x'));
  auto st = OpenStorage(dir.file("text.db"));
  ASSERT_FALSE(st.Ok());
  EXPECT_EQ(st.Err().Message(), "open db: file is not a database");

  // A database file whose header is fine but whose schema page is garbage.
  const std::string path = dir.file("corrupt.db");
  {
    // Starts from a valid database so that only the damage below can make the second open fail.
    auto ok = OpenStorage(path);
    ASSERT_TRUE(ok.Ok());
  }
  {
    // Opening for both input and output keeps the existing content; output alone would truncate
    // the file.
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    // The database header takes the first 100 bytes and stays intact. The junk covers bytes 100 to
    // 3099, where the first page holds the root of the schema table.
    f.seekp(100);
    const std::string junk(3000, '\x7f');
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
  ::unlink((path + "-wal").c_str());
  ::unlink((path + "-shm").c_str());
  // The WAL and its index were removed first, because a leftover log could supply an intact copy
  // of the overwritten page.
  auto bad = OpenStorage(path);
  ASSERT_FALSE(bad.Ok());
  // The damage may be noticed on opening or only when the schema is read, so either stage is
  // accepted.
  EXPECT_TRUE(bad.Err().Message().starts_with("open db: ") ||
              bad.Err().Message().starts_with("create schema: "))
      << bad.Err().Message();

  // The directory cannot be made below a regular file.
  dir.write("file", "x");
  auto nodir = OpenStorage(dir.file("file/sub/traces.db"));
  ASSERT_FALSE(nodir.Ok());
  EXPECT_EQ(nodir.Err().Message(),
            "create dir " + dir.file("file/sub") + ": mkdir " + dir.file("file/sub") +
                ": not a directory");
}

TEST(Schema, FailingIndexNamesItsStatement) {
  TempDir dir;
  const std::string path = dir.file("x.db");
  {
    Db db = openRaw(path);
    // A table takes the name of an index the schema creates. IF NOT EXISTS passes over an existing
    // index only, so the statement fails on the clash.
    ASSERT_TRUE(db.Exec("CREATE TABLE idx_traces_host (x)").Ok());
  }
  auto st = OpenStorage(path);
  ASSERT_FALSE(st.Ok());
  // The failing statement is named by its first four words, which is why the text stops at NOT.
  EXPECT_EQ(st.Err().Message(),
            "create schema: CREATE INDEX IF NOT: there is already a table named idx_traces_host");
}

TEST(Schema, NamedMigrationsOnBareTables) {
  TempDir dir;
  Db db = openRaw(dir.file("m.db"));
  ASSERT_TRUE(db.Exec("CREATE TABLE traces (id INTEGER PRIMARY KEY, components_json TEXT);"
                      "INSERT INTO traces (components_json) VALUES ('[]'), (''), "
                      "('[{\"name\":\"x\"}]');"
                      "CREATE TABLE queries (id INTEGER PRIMARY KEY, trace_id INTEGER);"
                      "CREATE TABLE http_calls (id INTEGER PRIMARY KEY, trace_id INTEGER);"
                      "CREATE TABLE marks (id INTEGER PRIMARY KEY, trace_id INTEGER);"
                      "CREATE TABLE errors (id INTEGER PRIMARY KEY, trace_id INTEGER);")
                  .Ok());
  LogCapture log;
  // Called directly because on the way through OpenStorage the schema step adds missing columns
  // itself, under its own "Schema:" log lines.
  ASSERT_TRUE(runMigrations(db).Ok());
  auto cols = columns(db, "traces");
  for (const char* c :
       {"username", "php_version", "redis_count", "redis_ms", "profiled", "app", "cut_counts"}) {
    EXPECT_TRUE(cols.count(c)) << c;
  }
  EXPECT_TRUE(columns(db, "queries").count("backtrace"));
  EXPECT_TRUE(columns(db, "http_calls").count("backtrace"));
  // Of the three stored values, the empty list and the empty string do not count as profiled; only
  // the list with an entry does.
  EXPECT_EQ(*db.QueryInt("SELECT COUNT(*) FROM traces WHERE profiled = 1"), 1);
  // A newly created store has no index of this name, as the list in the first test shows; here the
  // migrations make it.
  EXPECT_EQ(*db.QueryInt("SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_traces_username'"), 1);
  const std::string text = log.Text();
  for (const char* line : {"Migration: added username column to traces table",
                           "Migration: added backtrace column to queries table",
                           "Migration: added php_version column to traces table",
                           "Migration: added backtrace column to http_calls table",
                           "Migration: added redis_count and redis_ms columns to traces table",
                           "Migration: added profiled column to traces table",
                           "Migration: added app column to traces table",
                           "Migration: added cut_counts column to traces table"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
  // Nothing left to do the second time.
  LogCapture quiet;
  // Running the migrations again must be harmless: a step that did not check for its column would
  // fail on a duplicate, and one that logged regardless would break the empty-log check.
  ASSERT_TRUE(runMigrations(db).Ok());
  EXPECT_EQ(quiet.Text(), "");
}

TEST(Schema, OlderDatabaseKeepsCutCountsFromThenOn) {
  TempDir dir;
  const std::string path = dir.file("c.db");
  {
    auto st = OpenStorage(path);
    ASSERT_TRUE(st.Ok());
  }
  {
    // As a collector before the child-list caps left it: no cut_counts, one trace stored.
    Db db = openRaw(path);
    // Dropping the column from a current schema leaves it as the only difference, so the upgrade
    // is tested on cut_counts alone.
    ASSERT_TRUE(db.Exec("ALTER TABLE traces DROP COLUMN cut_counts;"
                        "INSERT INTO traces (vembra_id, timestamp, uid, pid, duration_ms) "
                        "VALUES ('old', 1, 1, 1, 1);")
                    .Ok());
  }
  LogCapture log;
  auto st = OpenStorage(path);
  ASSERT_TRUE(st.Ok()) << st.Err().Message();
  EXPECT_NE(log.Text().find("Schema: added column traces.cut_counts"), std::string::npos)
      << log.Text();

  intake::Trace cut = testutil::makeTrace("cut", 2, "h", 1);
  // One error is kept in the trace and four are recorded as cut, so the stored error_count must be
  // 1 + 4 = 5.
  cut.Errors = {{"E_NOTICE", "x", 1}};
  cut.Cut.Errors = 4;
  cut.Cut.Queries = 238000;
  cut.Cut.Frames = 9;
  ASSERT_TRUE((*st)->StoreTrace(cut).Ok());
  ASSERT_TRUE((*st)->StoreTrace(testutil::makeTrace("whole", 3, "h", 1)).Ok());

  Db db = openRaw(path);
  auto rows = db.Prepare("SELECT vembra_id, cut_counts, error_count FROM traces ORDER BY id");
  std::vector<std::string> got;
  while (*rows->Step()) {
    got.push_back(rows->Text(0) + " " + rows->Text(1) + " " + std::to_string(rows->Int(2)));
  }
  // The double spaces mark an empty cut_counts, both in the row from before the upgrade and in the
  // trace that lost nothing. The cut trace lists the three counters set above.
  EXPECT_EQ(got, (std::vector<std::string>{
                     "old  0",
                     R"(cut {"errors":4,"queries":238000,"frames":9} 5)",
                     "whole  0",
                 }));
}

TEST(Schema, OlderDatabaseLosesItsOrphanedChildRows) {
  TempDir dir;
  const std::string path = dir.file("o.db");
  {
    auto st = OpenStorage(path);
    ASSERT_TRUE(st.Ok());
  }
  {
    // As an older collector left it: traces deleted, their children kept, no sweep done yet.
    Db db = openRaw(path);
    // Only trace 5 exists. The rows pointing at traces 3, 4 and 9 are orphans, and setting
    // user_version back to 0 makes the next open sweep again.
    ASSERT_TRUE(db.Exec("INSERT INTO traces (id, vembra_id, timestamp, uid, pid, duration_ms) "
                        "VALUES (5, 'live', 1, 1, 1, 1);"
                        "INSERT INTO queries (trace_id, sql_text, sql_fingerprint, duration_ms) "
                        "VALUES (5, 'a', 'a', 1), (3, 'b', 'b', 1), (4, 'c', 'c', 1);"
                        "INSERT INTO marks (trace_id, name, offset_ms) VALUES (3, 'm', 1);"
                        "INSERT INTO errors (trace_id, error_type, message) VALUES (9, 'E', 'x');"
                        "INSERT INTO http_calls (trace_id, url, duration_ms) VALUES (5, 'u', 1);"
                        "PRAGMA user_version = 0;")
                    .Ok());
  }
  LogCapture log;
  auto st = OpenStorage(path);
  ASSERT_TRUE(st.Ok());
  Db db = openRaw(path);
  EXPECT_EQ(*db.QueryInt("SELECT COUNT(*) FROM queries"), 1);
  EXPECT_EQ(*db.QueryInt("SELECT COUNT(*) FROM marks"), 0);
  EXPECT_EQ(*db.QueryInt("SELECT COUNT(*) FROM errors"), 0);
  EXPECT_EQ(*db.QueryInt("SELECT COUNT(*) FROM http_calls"), 1);
  // The 4 are two queries, one mark and one error; the query and the HTTP call of trace 5 stay.
  EXPECT_NE(log.Text().find("Migration: removed 4 rows of deleted traces"), std::string::npos)
      << log.Text();
}

// The definition must be one ALTER TABLE ADD COLUMN accepts, so PRIMARY KEY and UNIQUE are dropped
// and NOT NULL gains a default if it has none. Keywords are upper-cased but quoted text is left
// alone: "varchar(10) not null" becomes "VARCHAR(10) NOT NULL DEFAULT ''", while the literal '
// unique ' survives.
TEST(SchemaText, AddColumnDef) {
  struct Case {
    const char* name;
    const char* def;
    const char* want;
  } cases[] = {
      {"vembra_id", "TEXT NOT NULL", "vembra_id TEXT NOT NULL DEFAULT ''"},
      {"duration_ms", "REAL NOT NULL", "duration_ms REAL NOT NULL DEFAULT 0"},
      {"id", "INTEGER PRIMARY KEY AUTOINCREMENT", "id INTEGER"},
      {"trace_level", "TEXT NOT NULL DEFAULT 'summary'", "trace_level TEXT NOT NULL DEFAULT 'summary'"},
      {"code", "varchar(10) not null", "code VARCHAR(10) NOT NULL DEFAULT ''"},
      {"tag", "char not null unique", "tag CHAR NOT NULL DEFAULT ''"},
      {"ack_at", "INTEGER", "ack_at INTEGER"},
      {"note", "TEXT DEFAULT ' unique '", "note TEXT DEFAULT ' unique '"},
  };
  for (const Case& c : cases) EXPECT_EQ(addColumnDef(c.name, c.def), c.want) << c.def;
}

TEST(SchemaText, Helpers) {
  // A comment goes up to its line end, but the line itself stays and the last one gains a newline,
  // so a line holding only a comment becomes an empty one.
  EXPECT_EQ(stripSQLComments("a -- x\nb\n-- c"), "a \nb\n\n");
  // Runs of blanks and tabs shrink to one space, and a text with fewer words than asked for comes
  // back whole.
  EXPECT_EQ(firstWords("  CREATE\tINDEX  IF NOT EXISTS x", 4), "CREATE INDEX IF NOT");
  EXPECT_EQ(firstWords("one two", 4), "one two");

  TableStatement t;
  // Keywords match in any case while the name keeps its own. The body runs to the outer closing
  // parenthesis, so the inner pair around x stays part of it.
  ASSERT_TRUE(matchCreateTable("\n create table if not exists Foo (\n a INT,\n b (x)\n)\n", &t));
  EXPECT_EQ(t.name, "Foo");
  EXPECT_EQ(t.body, "\n a INT,\n b (x)\n");
  ASSERT_TRUE(matchCreateTable("CREATE TABLE bar(x)", &t));
  EXPECT_EQ(t.name, "bar");
  EXPECT_FALSE(matchCreateTable("CREATE INDEX i ON t(x)", &t));
  // Text after the closing parenthesis makes the match fail, rather than being ignored.
  EXPECT_FALSE(matchCreateTable("CREATE TABLE t (x) extra", &t));
}

}  // namespace
}  // namespace storage
