// The shared text helpers: list splitting, ASCII case, hex and FNV-1a.
#include "base/text.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Text, SplitListTrimsAndKeepsInnerEmptyItems) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(SplitList(""), V{});
  EXPECT_EQ(SplitList(" a , b\t,c "), (V{"a", "b", "c"}));
  EXPECT_EQ(SplitList("a,,b"), (V{"a", "", "b"}));
  EXPECT_EQ(SplitList(",a"), (V{"", "a"}));
  EXPECT_EQ(SplitList("a,"), (V{"a"}));  // the end after a final separator is no item
  EXPECT_EQ(SplitList("k=v;x", ';'), (V{"k=v", "x"}));
}

TEST(Text, AsciiCaseOnly) {
  EXPECT_EQ(AsciiLower("Content-TYPE: Ä"), "content-type: Ä");  // other bytes untouched
  EXPECT_TRUE(EqualFoldAscii("Content-Encoding", "content-encoding"));
  EXPECT_FALSE(EqualFoldAscii("gzip", "gzip "));
  EXPECT_FALSE(EqualFoldAscii("[", "{"));  // 0x5b and 0x7b differ by the case bit alone
}

TEST(Text, HexAndFnv1a) {
  const unsigned char bytes[] = {0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(HexEncode(bytes, sizeof bytes), "000fa5ff");
  std::string out = "x";
  AppendHex(out, bytes, 0);
  EXPECT_EQ(out, "x");
  // Published FNV-1a 64 test vectors; chaining hashes the concatenation.
  EXPECT_EQ(Fnv1a64(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(Fnv1a64("a"), 0xaf63dc4c8601ec8cULL);
  EXPECT_EQ(Fnv1a64("foobar"), 0x85944171f73967e8ULL);
  EXPECT_EQ(Fnv1a64("bar", Fnv1a64("foo")), Fnv1a64("foobar"));
}

}  // namespace
}  // namespace base
