/*
 * Checks the small helpers behind the coloured output, and the index arithmetic of the 95th
 * percentile, at the inputs where they could go wrong: zero totals, zero or negative durations,
 * infinity, NaN, and sizes where floor and rounding differ. The helpers are called directly with
 * literal values, so the tests share no state and can run in any order.
 */
#include "cmd/tool_format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/percentile.h"

namespace cmd {
namespace {

TEST(LevelColour, KnownLevelsAndTheRest) {
  EXPECT_EQ(LevelColour("full"), "\x1b[93m");
  EXPECT_EQ(LevelColour("alert"), "\x1b[91m");
  EXPECT_EQ(LevelColour("normal"), "\x1b[96m");
  EXPECT_EQ(LevelColour("summary"), "\x1b[90m");
  EXPECT_EQ(LevelColour(""), "\x1b[90m");
  EXPECT_EQ(LevelColour("Full"), "\x1b[90m");
}

TEST(LevelBarLength, FloorOfTheFortiethShare) {
  EXPECT_EQ(LevelBarLength(3, 4), 30);
  // 40 * 1 / 3 is 13.33 and gives 13; 40 * 2 / 3 is 26.67 and gives 26, not 27.
  EXPECT_EQ(LevelBarLength(1, 3), 13);
  EXPECT_EQ(LevelBarLength(2, 3), 26);
  EXPECT_EQ(LevelBarLength(7, 7), 40);
  EXPECT_EQ(LevelBarLength(0, 5), 0);
  EXPECT_EQ(LevelBarLength(0, 0), 0);
}

TEST(WaterfallBar, PositionWithinTheRequest) {
  // Counts the shaded cells before the final block. Sizes are in bytes and each cell takes three
  // in UTF-8, so 153 bytes mean (153 - 3) / 3 = 50 cells.
  auto blocks = [](const std::string& bar) {
    EXPECT_TRUE(bar.ends_with("█")) << bar;
    return (bar.size() - std::string("█").size()) / std::string("░").size();
  };
  EXPECT_EQ(WaterfallBar(0, 100), "█");
  EXPECT_EQ(blocks(WaterfallBar(100, 100)), 50u);
  EXPECT_EQ(blocks(WaterfallBar(50, 100)), 25u);
  // 9.99 of 100 over 50 cells is 4.995.
  EXPECT_EQ(blocks(WaterfallBar(9.99, 100)), 4u);  // floor, not round
  EXPECT_EQ(blocks(WaterfallBar(250, 100)), 50u);  // past the end
  EXPECT_EQ(blocks(WaterfallBar(-5, 100)), 0u);
  // A zero-length trace: 0/0 is not a number, t/0 is infinite.
  EXPECT_EQ(WaterfallBar(0, 0), "█");
  EXPECT_EQ(blocks(WaterfallBar(3, 0)), 50u);
  EXPECT_EQ(blocks(WaterfallBar(std::numeric_limits<double>::quiet_NaN(), 10)), 0u);
}

TEST(Share, ZeroDurationGivesZeroNotNan) {
  EXPECT_DOUBLE_EQ(Share(25, 100), 25);
  EXPECT_DOUBLE_EQ(Share(150, 100), 150);
  EXPECT_EQ(Share(5, 0), 0);
  EXPECT_EQ(Share(0, 0), 0);
  EXPECT_EQ(Share(5, -1), 0);
}

TEST(P95Index, FloorOfNinetyFivePercentCappedAtTheLast) {
  const struct {
    size_t n, index;
  } cases[] = {{0, 0},   {1, 0},    {2, 1},    {19, 18},    {20, 19},
               {21, 19}, {100, 95}, {101, 95}, {1000, 950}, {1'000'000'007, 950'000'006}};
  for (const auto& tc : cases) {
    EXPECT_EQ(base::P95Index(tc.n), tc.index) << tc.n;
    // With n = 0 the n - 1 below would wrap around, so the empty case is covered by the table
    // alone.
    if (tc.n > 0) {
      EXPECT_EQ(base::P95Index(tc.n),
                std::min(tc.n - 1, static_cast<size_t>(std::floor(0.95 * static_cast<double>(tc.n)))))
          << tc.n;
    }
  }
  EXPECT_EQ(base::P95OfSorted({}), 0);
  EXPECT_EQ(
      base::P95OfSorted({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20}),
      20);
  EXPECT_EQ(base::P95OfSorted({5}), 5);
}

}  // namespace
}  // namespace cmd
