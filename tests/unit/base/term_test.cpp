/*
 * Checks the helpers that fit text into terminal columns: cutting, padding and repeating.
 */
#include "base/term.h"

#include <gtest/gtest.h>

namespace base {
namespace {

std::string cut(std::string_view s, size_t limit) {
  std::string out;
  AppendCut(out, s, limit);
  return out;
}

TEST(AppendCut, CutsOnlyBeyondTheLimit) {
  const std::string s80(80, 'x');
  EXPECT_EQ(cut(s80, 80), s80);
  // The dots count towards the limit: 77 + 3 = 80.
  EXPECT_EQ(cut(s80 + "y", 80), std::string(77, 'x') + "...");
  EXPECT_EQ(cut("", 80), "");
  EXPECT_EQ(cut(std::string(61, 'u'), 60), std::string(57, 'u') + "...");
  // Bytes, not characters: 27 two-byte letters are 54 bytes, cut at 32.
  std::string wide;
  for (int i = 0; i < 27; ++i) wide += "ż";
  // The limit of 35 leaves 32 bytes for text, exactly 16 two-byte letters, so no letter is split.
  EXPECT_EQ(cut(wide, 35), wide.substr(0, 32) + "...");
}

TEST(AppendPadded, CountsCharactersNotBytes) {
  std::string out;
  // Four characters in 7 bytes: counting bytes would add no padding at all.
  AppendPadded(out, "żółw", 7);
  EXPECT_EQ(out, "żółw   ");
  out.clear();
  AppendPadded(out, "too-long-for-it", 7);
  EXPECT_EQ(out, "too-long-for-it");
  out.clear();
  AppendPadded(out, "", 3);
  EXPECT_EQ(out, "   ");
}

TEST(Repeat, RepeatsWholeGlyphs) {
  EXPECT_EQ(Repeat("─", 3), "───");
  EXPECT_EQ(Repeat("ab", 0), "");
}

}  // namespace
}  // namespace base
