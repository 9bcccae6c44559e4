/*
 * Pins the exact bytes that formatTrace and AppendTailEntry produce for one trace: a coloured
 * summary line, then indented detail lines for queries, HTTP calls and errors. Each test starts
 * from the trace that base() builds and changes the fields it is about. entry() collects what
 * AppendTailEntry appends, and detailLines() drops the summary line so that the rest can be
 * compared line by line. The 22:13:20 in the expected text holds because the fixture sets the time
 * zone to UTC.
 */
#include <gtest/gtest.h>

#include "cmd/tools.h"
#include "utc_test.h"

namespace cmd {
namespace {

using TailFormat = UtcTest;

// Counters, flags and lists stay unset here, because the plain line below stands for a trace that
// has none of them.
intake::Trace base() {
  intake::Trace t;
  t.Ts = 1700000000;  // 22:13:20 UTC
  t.Host = "shop.example.com";
  t.URI = "/cart";
  t.Status = 200;
  t.DurationMs = 84.26;
  t.Level = "normal";
  return t;
}

TEST_F(TailFormat, SummaryWithEveryPart) {
  intake::Trace t = base();
  t.Level = "alert";
  // Times lose their decimals: 40.5 is a tie and prints as the even 40, 301.7 becomes 302 and 1.49
  // becomes 1.
  t.DBCount = 12, t.DBMs = 40.5;
  t.HTTPCount = 2, t.HTTPMs = 301.7;
  t.FileCount = 9;
  t.RedisCount = 3, t.RedisMs = 1.49;
  t.N1 = 1;
  t.WP = 1;
  // The summary counts list entries, so it shows 2 errs, not the 3 that the last fields add up to.
  t.Errors = {{"E_WARNING", "a", 1}, {"E_NOTICE", "b", 2}};
  EXPECT_EQ(formatTrace(t),
            "\x1b[91m22:13:20    84.3ms alert   shop.example.com               /cart 200"
            " 📊12q/40ms 🌐2/302ms 📁9 🔴3c/1ms \u26a0\ufe0fN+1 🔷WP ❌2 errs\x1b[0m");
}

TEST_F(TailFormat, CountersShownOnlyWhenPresentAndAboveZero) {
  intake::Trace t = base();
  const std::string plain =
      "\x1b[96m22:13:20    84.3ms normal  shop.example.com               /cart 200\x1b[0m";
  EXPECT_EQ(formatTrace(t), plain);  // all absent
  // The count decides: 5 ms of database time with a count of 0 still prints nothing.
  t.DBCount = 0, t.DBMs = 5;
  t.HTTPCount = 0;
  t.FileCount = 0;
  t.RedisCount = 0;
  EXPECT_EQ(formatTrace(t), plain);  // present zeros
  t.N1 = 2, t.WP = 2;                // flags are exactly 1
  EXPECT_EQ(formatTrace(t), plain);
}

TEST_F(TailFormat, ColourPerLevelAndPadding) {
  const struct {
    const char* level;
    const char* colour;
  } cases[] = {{"full", "\x1b[93m"},    {"alert", "\x1b[91m"}, {"normal", "\x1b[96m"},
               {"summary", "\x1b[90m"}, {"", "\x1b[90m"},      {"FULL", "\x1b[90m"}};
  for (const auto& tc : cases) {
    intake::Trace t = base();
    t.Level = tc.level;
    t.DurationMs = 12345.67;
    // Unlike the host column of top, this one pads short names but does not cut long ones.
    t.Host = "a-host-name-longer-than-thirty-columns.example";
    std::string level = tc.level;
    // The max keeps resize from shortening a level longer than the seven columns.
    level.resize(std::max<size_t>(level.size(), 7), ' ');
    EXPECT_EQ(formatTrace(t), std::string(tc.colour) + "22:13:20 12345.7ms " + level +
                                  " a-host-name-longer-than-thirty-columns.example /cart 200" +
                                  "\x1b[0m");
  }
}

std::string entry(const intake::Trace& t) {
  std::string out;
  AppendTailEntry(out, t);
  return out;
}

std::vector<std::string> detailLines(const std::string& s) {
  std::vector<std::string> lines;
  size_t start = s.find('\n') + 1;  // after the summary line
  // Text after the last newline is dropped, so an entry must end each line with one.
  for (size_t nl; (nl = s.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(s.substr(start, nl - start));
  }
  return lines;
}

TEST_F(TailFormat, QueryLimitDependsOnLevel) {
  intake::Trace t = base();
  for (int i = 0; i < 8; ++i)
    t.Queries.push_back({"SELECT " + std::to_string(i), 1.5, 0, 0, 1, {}});
  const struct {
    const char* level;
    size_t lines;
    const char* last;
  } cases[] = {
      {"normal", 6, "    ... and 3 more queries"}, {"summary", 6, "    ... and 3 more queries"},
      {"", 6, "    ... and 3 more queries"},       {"full", 8, "    💾 1.50ms SELECT 7"},
      {"alert", 8, "    💾 1.50ms SELECT 7"},
  };
  for (const auto& tc : cases) {
    // Eight queries give five lines plus the "3 more" line, hence 6; full and alert print all 8.
    t.Level = tc.level;
    auto lines = detailLines(entry(t));
    ASSERT_EQ(lines.size(), tc.lines) << tc.level;
    EXPECT_EQ(lines.front(), "    💾 1.50ms SELECT 0");
    EXPECT_EQ(lines.back(), tc.last) << tc.level;
  }
  t.Level = "normal";
  t.Queries.resize(5);
  EXPECT_EQ(detailLines(entry(t)).size(), 5u);  // exactly five: no "more" line
}

TEST_F(TailFormat, DetailLinesAndTheirCuts) {
  intake::Trace t = base();
  // 80 characters fit; 81 become 77 plus three dots. The exact tie 0.125 prints as 0.12.
  t.Queries = {{std::string(80, 'q'), 0.125, 0, 0, 1, {}}, {std::string(81, 'r'), 2, 0, 0, 1, {}}};
  // URLs are cut at 60. Both ties go to the even 100, from 99.5 and from 100.5.
  t.HTTPCalls = {{std::string(60, 'h'), 99.5, 200, 0, {}},
                 {std::string(61, 'i'), 100.5, 503, 0, {}}};
  t.Errors = {{"E_WARNING", std::string(80, 'e'), 0}, {"E_ERROR", std::string(81, 'f'), 0}};
  const std::vector<std::string> want = {
      "    💾 0.12ms " + std::string(80, 'q'),
      "    💾 2.00ms " + std::string(77, 'r') + "...",
      "    🌐 100ms [200] " + std::string(60, 'h'),
      "    🌐 100ms [503] " + std::string(57, 'i') + "...",
      "    ❌ E_WARNING: " + std::string(80, 'e'),
      "    ❌ E_ERROR: " + std::string(77, 'f') + "...",
  };
  EXPECT_EQ(detailLines(entry(t)), want);
}

}  // namespace
}  // namespace cmd
