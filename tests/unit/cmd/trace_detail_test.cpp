/*
 * Checks the text that AppendTraceDetail writes for one trace: a coloured header, the split of the
 * duration into database, HTTP and PHP time, memory, the waterfall of marks, and the lists of
 * queries, calls and errors. detail() collects the appended text, and base() supplies a 200 ms
 * trace without counters or lists, to which each test adds what it needs. The date in the header
 * relies on the fixture, which switches the process to UTC.
 */
#include <gtest/gtest.h>

#include "cmd/tool_format.h"
#include "cmd/tools.h"
#include "utc_test.h"

namespace cmd {
namespace {

using TraceDetail = UtcTest;

std::string detail(const intake::Trace& t) {
  std::string out;
  AppendTraceDetail(out, t);
  return out;
}

intake::Trace base() {
  intake::Trace t;
  t.Ts = 1700000000;
  t.ID = "abc";
  t.Method = "GET";
  t.URI = "/x";
  t.Status = 200;
  // 200 ms keeps the shares easy to follow: 50 ms is 25% and 100 ms is 50%.
  t.DurationMs = 200;
  t.MemoryMB = 3.5;
  t.Level = "full";
  return t;
}

TEST_F(TraceDetail, HeaderAndBreakdown) {
  intake::Trace t = base();
  // PHP time is what the other two leave: 200 - 50 - 100 = 50 ms, or 25%.
  t.DBCount = 3, t.DBMs = 50;
  t.HTTPCount = 1, t.HTTPMs = 100;
  t.N1 = 1, t.WP = 1;
  EXPECT_EQ(
      detail(t),
      "\n\x1b[93m[2023-11-14 22:13:20] abc GET /x  200.0ms  [200] \u26a0\ufe0fN+1 🔷WP\x1b[0m\n"
      "  📊 DB:   3 queries, 50.0ms (25%)\n"
      "  🌐 HTTP: 1 calls, 100.0ms (50%)\n"
      "  🖥\ufe0f  PHP:  50.0ms (25%)\n"
      "  💾 Mem:   3.50 MB\n");
}

TEST_F(TraceDetail, PhpTimeNeverNegativeAndZeroDurationSharesAreZero) {
  intake::Trace t = base();
  // 200 - 150 - 100 would be -50, so the remainder stops at 0.
  t.DBCount = 2, t.DBMs = 150;
  t.HTTPCount = 1, t.HTTPMs = 100;
  EXPECT_NE(detail(t).find("  🖥\ufe0f  PHP:  0.0ms (0%)\n"), std::string::npos);

  // Each share would now divide by zero; the text must show 0% and neither nan nor inf.
  t.DurationMs = 0;
  t.Marks = {{"start", 0}, {"later", 5}};
  const std::string out = detail(t);
  EXPECT_NE(out.find("  📊 DB:   2 queries, 150.0ms (0%)\n"), std::string::npos) << out;
  EXPECT_NE(out.find("  🌐 HTTP: 1 calls, 100.0ms (0%)\n"), std::string::npos);
  EXPECT_NE(out.find("  🖥\ufe0f  PHP:  0.0ms (0%)\n"), std::string::npos);
  EXPECT_EQ(out.find("nan"), std::string::npos);
  EXPECT_EQ(out.find("inf"), std::string::npos);
  EXPECT_NE(out.find("       0.0ms █ start\n"), std::string::npos);
}

TEST_F(TraceDetail, CountersOfZeroHideTheirLines) {
  intake::Trace t = base();
  t.DBCount = 0, t.DBMs = 10;
  const std::string out = detail(t);
  EXPECT_EQ(out.find("DB:"), std::string::npos);
  EXPECT_EQ(out.find("HTTP:"), std::string::npos);
  // 200 - 10 = 190 ms, which is 95%.
  EXPECT_NE(out.find("PHP:  190.0ms (95%)"), std::string::npos);  // DBMs still subtracted
}

TEST_F(TraceDetail, MarksWaterfall) {
  intake::Trace t = base();
  // A mark's offset is its share of 50 cells: 100 of 200 ms gives 25, and the end gives 50.
  t.Marks = {{"boot", 0}, {"half", 100}, {"end", 200}};
  const std::string want =
      "  📍 Marks:\n"
      "       0.0ms █ boot\n"
      "     100.0ms " +
      Repeat("░", 25) +
      "█ half\n"
      "     200.0ms " +
      Repeat("░", 50) + "█ end\n";
  EXPECT_NE(detail(t).find(want), std::string::npos) << detail(t);
}

TEST_F(TraceDetail, QueriesHttpAndErrors) {
  intake::Trace t = base();
  // The level is full, yet five of the seven queries are listed and the rest counted; the tail
  // view lists them all at that level.
  for (int i = 0; i < 7; ++i) {
    t.Queries.push_back(
        {"SELECT " + std::to_string(i), 1.234, 0, 0, static_cast<uint8_t>(i == 0 ? 1 : 2), {}});
  }
  t.Queries[0].BT = {{"/app/a.php", 10}, {"/app/b.php", 20}};
  t.Queries[1].SQL = std::string(81, 's');
  // URLs may take 70 characters here, against 60 in the tail view.
  t.HTTPCalls = {{std::string(70, 'u'), 99.5, 200, 0, {{"/app/c.php", 7}}},
                 {std::string(71, 'v'), 10, 0, 0, {}}};
  t.Errors = {{"E_NOTICE", std::string(81, 'm'), 12.25}};
  const std::string out = detail(t);
  const std::string want =
      "  💾 Queries:\n"
      "    1.23ms [pdo] SELECT 0\n"
      "      → /app/a.php:10\n"
      "      → /app/b.php:20\n"
      "    1.23ms [mysqli] " +
      std::string(77, 's') +
      "...\n"
      "    1.23ms [mysqli] SELECT 2\n"
      "    1.23ms [mysqli] SELECT 3\n"
      "    1.23ms [mysqli] SELECT 4\n"
      "    ... and 2 more\n"
      "  🌐 HTTP Calls:\n"
      "    100ms [200] " +
      std::string(70, 'u') +
      "\n"
      "      → /app/c.php:7\n"
      "    10ms [0] " +
      std::string(67, 'v') +
      "...\n"
      "  ❌ Errors:\n"
      "    12.2ms E_NOTICE: " +
      std::string(77, 'm') + "...\n";
  // Matching the end of the output also fixes the order of the sections and that nothing follows
  // the errors.
  ASSERT_TRUE(out.ends_with(want)) << out;
}

}  // namespace
}  // namespace cmd
