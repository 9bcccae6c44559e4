/*
 * Checks that text from outside cannot steer the terminal: control characters come out as visible
 * escapes, other valid UTF-8 unchanged.
 */
#include "base/term_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace base {
namespace {

TEST(TermSafe, EscapesEveryControlCharacterAndKeepsTheRest) {
  struct Case {
    std::string name, in, want;
  };
  // Adjacent literals such as the C1 rows end a hex escape before a digit that would otherwise
  // join it. A valid C1 character is shown as one code point, malformed bytes one by one, so the
  // overlong c0 9b never acts as an escape character.
  const std::vector<Case> cases = {
      {"plain", "shop.example.com/a?b=1", "shop.example.com/a?b=1"},
      {"utf-8 kept", "zażółć 🔦 ✓", "zażółć 🔦 ✓"},
      {"screen clear", "\x1b[2J\x1b[H", "\\x1b[2J\\x1b[H"},
      {"window title (OSC, BEL)", "\x1b]0;owned\x07", "\\x1b]0;owned\\x07"},
      {"clipboard write (OSC 52, ST)", "\x1b]52;c;ZWNobw==\x1b\\", "\\x1b]52;c;ZWNobw==\\x1b\\"},
      {"tab, newline, carriage return", "a\tb\nc\rd", "a\\tb\\nc\\rd"},
      {"NUL and DEL", std::string("a\0b\x7f", 4), "a\\x00b\\x7f"},
      {"C1 CSI as UTF-8", "x\xc2\x9b" "31mred", "x\\u009b31mred"},
      {"C1 NEL and the first printable after it", "\xc2\x85\xc2\xa0", "\\u0085\xc2\xa0"},
      {"lone 8-bit CSI byte", "x\x9b" "2J", "x\\x9b2J"},
      {"cut multi-byte character", "ab\xe2\x82", "ab\\xe2\\x82"},
      {"overlong ESC", "\xc0\x9b", "\\xc0\\x9b"},
      {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TermSafe(c.in), c.want);
  }
}

}  // namespace
}  // namespace base
