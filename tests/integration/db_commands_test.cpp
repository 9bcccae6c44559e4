// import, slow-queries and agg-query against real database files (local time pinned to UTC;
// trace times relative to now, so the aggregate window finds them).
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <ctime>
#include <regex>

#include "cli_env.h"
#include "golden.h"
#include "storage/storage.h"
#include "temp_dir.h"

namespace clitest {
namespace {

using testsupport::WriteFile;

// Builds JSONL trace files in a temporary directory, runs the command line on them and checks the
// exit status and what went to stdout and stderr. traceLine makes one trace with one query that
// takes a tenth of the trace's time; it pastes the SQL in unescaped, so that text must hold no
// double quote or backslash. Import turns such lines into a database, which the reporting commands
// then read. Aggregates need a step in between: a minute must be folded through the store before
// agg-query has rows for it.
std::string traceLine(int i, int64_t ts, const std::string& host, double ms,
                      const std::string& sql) {
  return fmt::format(
      R"({{"ts":{},"uid":1001,"pid":7,"id":"t{}","host":"{}","method":"GET","uri":"/p/{}",)"
      R"("status":200,"duration_ms":{},"level":"normal","db_count":1,)"
      R"("queries":[{{"sql":"{}","ms":{},"t":1,"src":1}}]}})",
      ts, i, host, i, ms, sql, ms / 10);
}

int64_t now() { return static_cast<int64_t>(::time(nullptr)); }

// Imports one file twice into the same database. The bad lines among the 250 good ones neither
// stop the reading nor change the exit status; they just show up in the error count.
TEST(Import, ProgressSummaryAndErrors) {
  testsupport::TempDir dir;
  std::string jsonl;
  for (int i = 0; i < 250; i++) {
    // The number in the SQL differs from line to line, yet the slow-queries check below expects a
    // single entry with count:500. The report therefore groups statements by their shape, not by
    // their exact text.
    jsonl += traceLine(i, now() - 60, "shop.example", 10 + i % 5,
                       "SELECT * FROM t WHERE id = " + std::to_string(i)) +
             "\n";
    // The blank line counts as an error like the other two bad ones, which makes the 3 in the
    // summary.
    if (i == 10) jsonl += "\n";                     // empty line
    if (i == 20) jsonl += "{not json\n";            // broken
    if (i == 30) jsonl += R"({"status":"200"})" "\n";  // wrong type
  }
  WriteFile(dir.File("t.jsonl"), jsonl);

  auto r = RunCli({"import", "-f", "t.jsonl", "-s", "db/traces.db"}, dir.path());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Progress appears after 100 and 200 traces, with a carriage return in front and no newline
  // behind, so the heading follows on the same terminal line. Time and rate vary from run to run,
  // hence a pattern; regex_match still demands that the whole output fits it.
  const std::regex want(
      "\r  Imported 100 traces\\.\\.\\.\r  Imported 200 traces\\.\\.\\."
      "\r🔦 Vembra Import Complete\n"
      "  Traces imported: 250\n"
      "  Errors: 3\n"
      "  Time: [0-9.]+(ms|s)\n"
      "  Rate: [0-9]+ traces/sec\n"
      "  Database: db/traces\\.db\n"
      "  Total traces in DB: 250\n");
  EXPECT_TRUE(std::regex_match(r.out, want)) << r.out;

  // Again: every trace is stored twice and the query totals double.
  auto again = RunCli({"import", "-f", "t.jsonl", "-s", "db/traces.db"}, dir.path());
  EXPECT_NE(again.out.find("  Total traces in DB: 500\n"), std::string::npos) << again.out;
  auto slow = RunCli({"slow-queries", "-s", "db/traces.db", "-n", "1"}, dir.path());
  EXPECT_NE(slow.out.find("count:500  host:shop.example\n"), std::string::npos) << slow.out;
}

TEST(Import, OverlongLineEndsTheReading) {
  testsupport::TempDir dir;
  // 1 << 20 is 1,048,576 bytes of x, and the JSON around them takes the line past 1 MiB.
  const std::string huge = traceLine(2, now(), "h", 1, "SELECT '" + std::string(1 << 20, 'x') + "'");
  WriteFile(dir.File("t.jsonl"), traceLine(1, now(), "h", 1, "SELECT 1") + "\n" + huge + "\n" +
                                     traceLine(3, now(), "h", 1, "SELECT 3") + "\n");
  auto r = RunCli({"import", "-f", "t.jsonl", "-s", "x.db"}, dir.path());
  EXPECT_EQ(r.exit_code, 0);
  // Of three valid traces just the first is stored. The third is short, but it lies behind the
  // long line and is not reached. No error count is printed and the status stays 0, so the total
  // is the sign that the import ended early.
  EXPECT_NE(r.out.find("  Traces imported: 1\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Errors"), std::string::npos);
  EXPECT_NE(r.out.find("  Total traces in DB: 1\n"), std::string::npos);
}

// Keeps two failure statuses apart: 1 when a file cannot be used, 2 when an option cannot be
// parsed.
TEST(Import, Failures) {
  testsupport::TempDir dir;
  auto missing = RunCli({"import", "-f", "nope.jsonl", "-s", "x.db"}, dir.path());
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_NE(missing.err.find("Error opening nope.jsonl: open nope.jsonl: no such file or directory\n"),
            std::string::npos)
      << missing.err;

  // The file exists but does not begin with SQLite's header, so the message must come from
  // SQLite's own check and not from a missing file.
  WriteFile(dir.File("text.db"), std::string(4096, 'x'));
  auto bad = RunCli({"slow-queries", "-s", "text.db"}, dir.path());
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_NE(bad.err.find("Error opening database: open db: file is not a database\n"),
            std::string::npos)
      << bad.err;

  auto flag = RunCli({"agg-query", "-w", "abc"}, dir.path());
  EXPECT_EQ(flag.exit_code, 2);
  EXPECT_NE(flag.err.find("Usage of agg-query:"), std::string::npos) << flag.err;
}

TEST(SlowQueries, EmptyAndFilled) {
  testsupport::TempDir dir;
  // A database with nothing in it yet (a missing one is refused: see tools_root_test).
  ASSERT_EQ(RunCli({"import", "-f", "/dev/null", "-s", "new.db"}, dir.path()).exit_code, 0);
  auto empty = RunCli({"slow-queries", "-s", "new.db"}, dir.path());
  EXPECT_EQ(empty.exit_code, 0);
  EXPECT_TRUE(testsupport::MatchesGolden(kGolden, "slow_queries_empty.txt", empty.out));

  const std::string long_sql =
      "SELECT option_name, option_value FROM wp_options WHERE autoload = 'yes' AND option_name "
      "NOT LIKE '_transient_%'";
  std::string jsonl;
  int i = 0;
  // traceLine gives the query a tenth of the trace's time, so ms is multiplied by ten first: 30
  // makes a 300 ms trace with a 30 ms query. The three statements differ just in their number and
  // are deliberately out of order.
  for (double ms : {10.0, 30.0, 20.0}) {
    const std::string sql = "SELECT * FROM t WHERE id = " + std::to_string(i + 1);
    jsonl += traceLine(i++, now(), "shop.example", ms * 10, sql) + "\n";
  }
  // By the same division these two queries last 5 ms and 0.1 ms.
  jsonl += traceLine(i++, now(), "blog.example", 50, long_sql) + "\n";
  jsonl += traceLine(i++, now(), "blog.example", 1, "SELECT 1") + "\n";
  WriteFile(dir.File("t.jsonl"), jsonl);
  ASSERT_EQ(RunCli({"import", "-f", "t.jsonl", "-s", "x.db"}, dir.path()).exit_code, 0);
  auto r = RunCli({"slow-queries", "-s", "x.db", "-n", "5"}, dir.path());
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(testsupport::MatchesGolden(kGolden, "slow_queries.txt", r.out));
}

TEST(AggQuery, WindowFilterAndCut) {
  testsupport::TempDir dir;
  const int64_t t = now();
  // Integer division cuts the time down to a full minute. With t = 1000 it gives 16 * 60 - 120 =
  // 840. Starting on a minute boundary keeps the offsets of 5 and 10 seconds used below inside one
  // bucket.
  const int64_t minute = t / 60 * 60 - 120;  // two whole minutes ago
  const std::string long_host = "a-very-long-subdomain.shop.com";  // 30 bytes: shown whole
  const std::string longer_host = "b-very-long-subdomain.shop.com1";  // 31 bytes: cut
  std::string jsonl;
  int i = 0;
  for (double ms : {10.0, 20.0, 30.0}) jsonl += traceLine(i++, minute + 5, "shop.example", ms, "SELECT 1") + "\n";
  jsonl += traceLine(i++, minute + 10, long_host, 100, "SELECT 1") + "\n";
  jsonl += traceLine(i++, minute + 10, longer_host, 100, "SELECT 1") + "\n";
  // About 122 minutes old: too old for a window of 60 minutes, but inside the one of 180 asked for
  // at the end.
  jsonl += traceLine(i++, minute - 2 * 3600, "old.example", 100, "SELECT 1") + "\n";
  WriteFile(dir.File("t.jsonl"), jsonl);
  ASSERT_EQ(RunCli({"import", "-f", "t.jsonl", "-s", "x.db"}, dir.path()).exit_code, 0);
  {
    // The daemon folds minutes; here the test does it through the store.
    auto store = storage::OpenStorage(dir.File("x.db"));
    ASSERT_TRUE(store.Ok());
    ASSERT_TRUE((*store)->Aggregate1m(minute).Ok());
    ASSERT_TRUE((*store)->Aggregate1m(minute - 2 * 3600).Ok());
  }

  const std::string rule = [] {
    std::string s;
    // The line character takes three bytes in UTF-8, so it is appended as a string; the
    // std::string constructor that repeats a single char could not build this.
    for (int k = 0; k < 80; k++) s += "─";
    return s + "\n";
  }();
  const std::string head =
      "TIME     HOST                             REQS  ERRS      AVG      P95      MAX   DB_Q  N+1\n";
  char hhmm[8];
  const time_t tt = static_cast<time_t>(minute);
  // gmtime fits because the command runs with its local time set to UTC. The text is made from the
  // stored minute, not from the clock, so a slow test run does not change what is expected.
  std::strftime(hhmm, sizeof hhmm, "%H:%M", std::gmtime(&tt));

  auto all = RunCli({"agg-query", "-s", "x.db", "-w", "60"}, dir.path());
  EXPECT_EQ(all.exit_code, 0);
  // Rows of one minute come in no defined order.
  EXPECT_TRUE(all.out.starts_with("🔦 Vembra Aggregates — last 60 minutes\n" + rule + head + rule))
      << all.out;
  // Durations of 10, 20 and 30 ms give an average of 20 and a 95th percentile and maximum of 30.
  // Each trace has a db_count of 1, hence 3 queries.
  EXPECT_NE(all.out.find(std::string(hhmm) +
                         "    shop.example                        3     0    20.0ms    30.0ms    30.0ms      3    0\n"),
            std::string::npos)
      << all.out;
  EXPECT_NE(all.out.find(std::string(hhmm) + "    " + long_host + "      1"), std::string::npos);
  // The cut name is 30 bytes long again: the first 27 bytes, which end in a dot, and three more
  // dots.
  EXPECT_NE(all.out.find(std::string(hhmm) + "    b-very-long-subdomain.shop....      1"),
            std::string::npos);
  EXPECT_EQ(all.out.find("old.example"), std::string::npos);  // outside the window

  // The filter leaves one row, so row order no longer matters and the full output can be compared.
  // No -w is given, and the heading shows that 60 minutes is the default.
  auto one = RunCli({"agg-query", "-s", "x.db", "-d", "shop.example"}, dir.path());
  EXPECT_EQ(one.out, "🔦 Vembra Aggregates — last 60 minutes\n   Filter: shop.example\n" + rule +
                         head + rule + hhmm +
                         "    shop.example                        3     0    20.0ms    30.0ms    30.0ms      3    0\n");

  auto none = RunCli({"agg-query", "-s", "x.db", "-d", "shop"}, dir.path());  // exact match only
  EXPECT_EQ(none.out, "🔦 Vembra Aggregates — last 60 minutes\n   Filter: shop\n" + rule + head +
                          rule + "  No aggregate data. Run the daemon to generate aggregates.\n");

  // The old minute was folded too, so a wider window is enough to bring it into the report.
  auto wide = RunCli({"agg-query", "-s", "x.db", "-w", "180", "-d", "old.example"}, dir.path());
  EXPECT_NE(wide.out.find("old.example"), std::string::npos) << wide.out;
}

}  // namespace
}  // namespace clitest
