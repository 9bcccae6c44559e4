// Quote and the small UTF-8 decoder shared with the JSON writer.
#include "base/quote.h"

#include <fmt/format.h>

namespace base {

// DecodeUTF8 takes the sequence length from the lead byte and then gathers six bits from each
// continuation byte; i must be below s.size(), since the first byte is read unchecked. Quote walks
// its input with it: a byte that does not decode is escaped and skipped alone, while a decoded
// character is copied, given a short escape or written as a number, depending on isPrintable.
int DecodeUTF8(std::string_view s, size_t i, size_t& len) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  len = 1;
  if (b0 < 0x80) return b0;
  int need;
  int cp;
  int min;
  if ((b0 & 0xE0) == 0xC0) {
    need = 1, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    need = 2, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    need = 3, cp = b0 & 0x07, min = 0x10000;
  } else {
    return -1;
  }
  // i + need is the index of the last byte of the sequence: a three-byte one at 0 has need 2 and
  // requires s.size() of at least 3.
  if (i + static_cast<size_t>(need) >= s.size()) return -1;  // sequence cut short
  for (int k = 1; k <= need; ++k) {
    const auto b = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
    if ((b & 0xC0) != 0x80) return -1;
    cp = (cp << 6) | (b & 0x3F);
  }
  // min rejects overlong forms: C0 80 decodes to 0, which is below 0x80.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
  // len leaves 1 only on success, so a broken lead byte does not swallow what follows: C3 41 fails
  // once and then yields 'A'.
  len = static_cast<size_t>(need) + 1;
  return cp;
}

namespace {

// Code points shown escaped although valid: controls, spaces other than ' ', format
// characters, private use and non-characters.
bool isPrintable(int cp) {
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp < 0x7F) return true;
  if (cp < 0xA0) return false;  // C1 controls
  if (cp == 0xA0 || cp == 0xAD) return false;
  if (cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202F) ||
      (cp >= 0x205F && cp <= 0x206F) || cp == 0x3000 || cp == 0xFEFF ||
      (cp >= 0xFFF9 && cp <= 0xFFFB) || cp == 0xFFFE || cp == 0xFFFF) {
    return false;
  }
  if ((cp >= 0xE000 && cp <= 0xF8FF) || cp >= 0xF0000) return false;  // private use
  return true;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    size_t len;
    const int cp = DecodeUTF8(s, i, len);
    if (cp < 0) {
      // A byte that fails to decode is 0x80 or above, so it cannot be confused with the \x form of
      // ASCII controls below.
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      i += 1;
      continue;
    }
    // Tested before isPrintable, which accepts both characters and would let them through
    // unescaped.
    if (cp == '"' || cp == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(cp));
    } else if (isPrintable(cp)) {
      out.append(s.substr(i, len));
    } else {
      switch (cp) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (cp < 0x20 || cp == 0x7F) {
            out += fmt::format("\\x{:02x}", cp);
          } else if (cp < 0x10000) {
            out += fmt::format("\\u{:04x}", cp);
          } else {
            out += fmt::format("\\U{:08x}", cp);
          }
      }
    }
    i += len;
  }
  out.push_back('"');
  return out;
}

}  // namespace base
