/*
 * Checks the text report built by StatsReport: each test makes a report with the start of its
 * window, adds traces one by one, then compares what Render returns. The window is applied as
 * traces are added, while the minutes passed to Render appear in the wording. Small helpers build
 * traces and pick single lines or bar lengths out of the text, so a test can check one row without
 * spelling out the whole report.
 */
#include <gtest/gtest.h>

#include "cmd/tools.h"

namespace cmd {
namespace {

// Sets only what every test needs; counters and errors keep their defaults, and a test that wants
// them fills them in afterwards.
intake::Trace trace(int64_t ts, const std::string& host, double ms, const std::string& level) {
  intake::Trace t;
  t.Ts = ts;
  t.Host = host;
  t.URI = "/p";
  t.DurationMs = ms;
  t.Level = level;
  return t;
}

// Counts matches that do not overlap by jumping past each one. The search text must not be empty,
// or the position would never advance. A bar block is several bytes long but counts once, since it
// is matched as a whole string.
size_t count(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t p = 0; (p = s.find(what, p)) != std::string::npos; p += what.size()) ++n;
  return n;
}

// Returns the first line holding the text, without its newline. On the very first line rfind gives
// npos, and adding 1 wraps to 0, the start of the string. Without a closing newline, substr stops
// at the end of the text.
std::string lineWith(const std::string& s, const std::string& what) {
  const size_t p = s.find(what);
  if (p == std::string::npos) return "";
  const size_t start = s.rfind('\n', p) + 1;
  return s.substr(start, s.find('\n', p) - start);
}

TEST(StatsReport, WholeReport) {
  StatsReport r(1000);
  r.Add(trace(999, "old.example", 99999, "alert"));  // before the window: ignored entirely
  intake::Trace a = trace(1000, "a.example", 100, "normal");
  a.DBCount = 4, a.HTTPCount = 1, a.N1 = 1;
  r.Add(a);
  intake::Trace b = trace(1001, "b.example", 300, "full");
  b.URI = "/slow";
  b.DBCount = 0;
  b.Errors = {{"E_WARNING", "x", 0}};
  r.Add(b);
  intake::Trace c = trace(1002, "a.example", 300, "normal");  // same maximum, later: not kept
  c.HTTPCount = 2, c.N1 = 2;
  r.Add(c);
  r.Add(trace(1003, "a.example", 20, "custom"));  // counted, but not listed as a level

  // The average is (100 + 300 + 300 + 20) / 4 = 180. The custom trace stays in the total, so the
  // listed levels add up to 75%. N+1 counts traces and does not sum their values: 1 and 2 give 1
  // here, not 3. For a.example the mean is 420 / 3 = 140, and P95 takes index floor(0.95 * 3) = 2,
  // the largest of three.
  const std::string want =
      "🔦 Vembra Stats — last 15 minutes\n"
      "────────────────────────────────────────────────────────────────────────────────\n"
      "  Total requests:  4\n"
      "  Avg duration:    180.0ms\n"
      "  Max duration:    300.0ms (b.example/slow)\n"
      "  Total queries:   4\n"
      "  Total HTTP:      3\n"
      "  N+1 detected:    1 (25.0%)\n"
      "  With errors:     1 (25.0%)\n"
      "\n"
      "  Trace levels:\n"
      "    normal       2 ( 50.0%) ████████████████████\n"
      "    full         1 ( 25.0%) ██████████\n"
      "\n"
      "  Top domains by P95 latency:\n"
      "    DOMAIN                                REQS      AVG      P95\n"
      "    ─────────────────────────────────────────────────────────────────\n"
      "    a.example                                3   140.0ms   300.0ms\n"  // tie: by name
      "    b.example                                1   300.0ms   300.0ms\n";
  EXPECT_EQ(r.Render(15), want);
}

TEST(StatsReport, NothingInTheWindow) {
  StatsReport r(2000);
  r.Add(trace(1999, "a.example", 5, "normal"));
  EXPECT_EQ(r.Render(60), "No traces found in last 60 minutes.\n");
}

TEST(StatsReport, LevelBars) {
  StatsReport three_of_four(0);
  for (int i = 0; i < 3; ++i) three_of_four.Add(trace(1, "h", 1, "summary"));
  three_of_four.Add(trace(1, "h", 1, "alert"));
  const std::string out = three_of_four.Render(60);
  // A full bar is 40 blocks, so three quarters give 30 and one quarter gives 10.
  EXPECT_EQ(count(lineWith(out, "    summary"), "█"), 30u);
  EXPECT_EQ(count(lineWith(out, "    alert"), "█"), 10u);

  StatsReport one_of_three(0);
  one_of_three.Add(trace(1, "h", 1, "full"));
  one_of_three.Add(trace(1, "h", 1, "normal"));
  one_of_three.Add(trace(1, "h", 1, "normal"));
  const std::string out3 = one_of_three.Render(60);
  // Bar lengths are cut and not rounded: 40 / 3 = 13.3 gives 13 blocks, and 80 / 3 = 26.7 gives
  // 26.
  EXPECT_EQ(lineWith(out3, "    full"), "    full         1 ( 33.3%) █████████████");
  EXPECT_EQ(count(lineWith(out3, "    normal"), "█"), 26u);
}

TEST(StatsReport, DomainTable) {
  StatsReport r(0);
  // 20 requests of 1..20 ms: P95 is the value at index 19, i.e. 20.
  for (int i = 20; i >= 1; --i) r.Add(trace(1, "twenty.example", i, "normal"));
  // 21 requests: index floor(19.95) = 19, the 20th smallest.
  for (int i = 1; i <= 21; ++i) r.Add(trace(1, "twentyone.example", i * 10, "normal"));
  // One name longer than the column: it is cut to 32 bytes plus three dots, 35 in total.
  const std::string host40 = "a-forty-byte-host-name-012345678.example";
  ASSERT_EQ(host40.size(), 40u);
  r.Add(trace(1, host40, 500, "normal"));
  for (int i = 0; i < 10; ++i) r.Add(trace(1, "h" + std::to_string(i) + ".example", 1, "normal"));
  const std::string out = r.Render(60);

  EXPECT_EQ(lineWith(out, "twenty.example"),
            "    twenty.example                          20    10.5ms    20.0ms");
  EXPECT_EQ(lineWith(out, "twentyone.example"),
            "    twentyone.example                       21   110.0ms   200.0ms");
  EXPECT_EQ(lineWith(out, "    a-forty"),
            "    a-forty-byte-host-name-012345678...      1   500.0ms   500.0ms");
  // Only ten rows: the three above and seven of the 1 ms hosts, ties by name.
  const std::string table = out.substr(out.find("─────\n    ") + 1);
  // The search for the rule line includes four spaces after the newline, which skips the rule
  // under the title, as the line after that one is indented by only two.
  EXPECT_EQ(count(table, "\n"), 11u);  // the rule line and ten rows
  EXPECT_NE(table.find("h6.example"), std::string::npos);
  // Three larger rows leave room for h0 to h6, so h7 is the first host to drop out.
  EXPECT_EQ(table.find("h7.example"), std::string::npos);
}

}  // namespace
}  // namespace cmd
