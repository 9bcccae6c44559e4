// JSON string escaping and number formatting.
#include "base/json_writer.h"

#include <charconv>
#include <cmath>
#include <cstddef>

#include "base/quote.h"

namespace base {
namespace {

// Text is escaped in one pass: a table lookup stops at bytes that need attention, DecodeUTF8
// decides whether a non-ASCII sequence may stay, and the runs between are copied in bulk. Numbers
// go through std::to_chars into a stack buffer, so the locale has no effect on them. The integer
// writers call comma() before their text and set need_comma_ after it, which makes the next key or
// value put a separator first.
constexpr char kHex[] = "0123456789abcdef";

// 1 for bytes that cannot be copied as they stand.
constexpr auto kNeedsEscape = [] {
  struct Table {
    bool v[256]{};
  } t;
  for (int c = 0; c < 0x20; ++c) t.v[c] = true;
  for (int c = 0x80; c < 0x100; ++c) t.v[c] = true;  // checked as UTF-8
  t.v[static_cast<unsigned char>('"')] = true;
  t.v[static_cast<unsigned char>('\\')] = true;
  t.v[static_cast<unsigned char>('<')] = true;
  t.v[static_cast<unsigned char>('>')] = true;
  t.v[static_cast<unsigned char>('&')] = true;
  return t;
}();

// Four hex digits reach only 0xFFFF. The callers stay below that, so no surrogate pair is ever
// needed.
void appendU(std::string& out, unsigned cp) {
  char buf[6] = {'\\', 'u', kHex[(cp >> 12) & 15], kHex[(cp >> 8) & 15], kHex[(cp >> 4) & 15],
                 kHex[cp & 15]};
  out.append(buf, 6);
}

}  // namespace

// Bytes from start up to i are checked but not yet copied; an escape or the end of the input
// flushes them.
void AppendJSONString(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t start = 0;
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (!kNeedsEscape.v[b]) {
      ++i;
      continue;
    }
    if (b >= 0x80) {
      size_t len;
      const int cp = DecodeUTF8(s, i, len);
      // U+2028 and U+2029 are legal in JSON but were line terminators inside older JavaScript
      // string literals, so they are escaped.
      if (cp >= 0 && cp != 0x2028 && cp != 0x2029) {
        i += len;  // valid multi-byte sequence: copy as is
        continue;
      }
      out.append(s.data() + start, i - start);
      appendU(out, cp < 0 ? 0xFFFD : static_cast<unsigned>(cp));
      i += len;
      start = i;
      continue;
    }
    out.append(s.data() + start, i - start);
    switch (b) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default: appendU(out, b);
    }
    ++i;
    start = i;
  }
  out.append(s.data() + start, s.size() - start);
  out.push_back('"');
}

void AppendJSONFloat(std::string& out, double f) {
  if (!std::isfinite(f)) {
    out.append("null");
    return;
  }
  char buf[64];
  const double a = std::fabs(f);
  // Zero is kept out of the exponent form, which would print it as "0e+00".
  const bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  auto res = std::to_chars(buf, buf + sizeof buf, f,
                           exp ? std::chars_format::scientific : std::chars_format::fixed);
  char* end = res.ptr;
  if (exp) {
    // "1e-07" reads better as "1e-7"; positive exponents keep their two digits.
    const std::ptrdiff_t n = end - buf;
    // In "1e-07" the 7 moves onto the 0. "1e-10" fails the '0' test, and in "1e-100" the 'e' sits
    // one place too far back.
    if (n >= 4 && end[-4] == 'e' && end[-3] == '-' && end[-2] == '0') {
      end[-2] = end[-1];
      --end;
    }
  }
  out.append(buf, static_cast<size_t>(end - buf));
}

std::string FormatJSONFloat(double f) {
  std::string s;
  AppendJSONFloat(s, f);
  return s;
}

void JsonWriter::Int(int64_t v) {
  comma();
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, static_cast<size_t>(res.ptr - buf));
  need_comma_ = true;
}

void JsonWriter::Uint(uint64_t v) {
  comma();
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, static_cast<size_t>(res.ptr - buf));
  need_comma_ = true;
}

}  // namespace base
