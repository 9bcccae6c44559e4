/*
 * Checks quoting of arbitrary bytes into a printable, double-quoted form.
 */
#include "base/quote.h"

#include <gtest/gtest.h>

namespace base {
namespace {

// Invalid UTF-8 is escaped byte by byte, while a valid but unprintable character such as c2 a0 is
// escaped as one code point.
TEST(Quote, Table) {
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"tab\there\nnl\r", R"("tab\there\nnl\r")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x7f", R"("\x7f")"},
      {"zażółć", "\"zażółć\""},
      {"\xff\xfe", R"("\xff\xfe")"},
      {"\xe2\x82", R"("\xe2\x82")"},  // cut-short sequence
      {"\xc2\xa0", R"("\u00a0")"},
      {"\xf0\x9f\x94\xa6", "\"\xf0\x9f\x94\xa6\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want);
}

}  // namespace
}  // namespace base
