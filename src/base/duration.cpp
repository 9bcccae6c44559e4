// Duration formatting and parsing.
#include "base/duration.h"

#include <cstdint>

#include "base/quote.h"

namespace base {
namespace {

// Writes the fraction of v with prec digits before buf[w], dropping trailing zeros and the
// dot when nothing is left; returns the new start and v / 10^prec.
int fmtFrac(char* buf, int w, uint64_t& v, int prec) {
  bool print = false;
  // Digits come out lowest first and are written right to left. For v = 1500 and prec = 3, both
  // zeros are skipped, then 5 and the dot are written and v is left as 1, giving "1.5". With prec
  // = 0 nothing is written.
  for (int i = 0; i < prec; ++i) {
    char digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

int fmtInt(char* buf, int w, uint64_t v) {
  // The loop below would write no digit at all for zero.
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

}  // namespace

std::string FormatDuration(Duration d) {
  // Filled from the end backwards, so units go in before their numbers. The longest result,
  // "-2562047h47m16.854775808s", takes 25 bytes.
  char buf[40];
  int w = sizeof buf;
  const int64_t ns = d.count();
  const bool neg = ns < 0;
  // Negating as unsigned keeps the most negative count defined: its magnitude, 2^63, does not fit
  // int64_t.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  constexpr uint64_t kSecond = 1000000000;
  if (u < kSecond) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < 1000) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < 1000000) {
      prec = 3;
      // The two bytes go in reverse order because the buffer grows towards its front.
      buf[--w] = '\xb5';  // U+00B5 micro sign, UTF-8 C2 B5
      buf[--w] = '\xc2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = fmtFrac(buf, w, u, prec);
    w = fmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    // For 90.5 seconds this writes ".5" and leaves u = 90, which then splits into 30 seconds and 1
    // minute: "1m30.5s". Smaller units are kept even at zero, so one hour reads "1h0m0s".
    w = fmtFrac(buf, w, u, 9);
    w = fmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = fmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = fmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - static_cast<size_t>(w));
}

namespace {

struct UnitScale {
  std::string_view name;
  // Must not be 0, which ParseDuration uses to mean that no name matched.
  uint64_t ns;
};
constexpr UnitScale kUnits[] = {
    {"ns", 1},
    {"us", 1000},
    {"\xc2\xb5s", 1000},  // U+00B5 micro sign
    {"\xce\xbcs", 1000},  // U+03BC Greek mu
    {"ms", 1000000},
    {"s", 1000000000},
    {"m", 60ull * 1000000000},
    {"h", 3600ull * 1000000000},
};

Error invalidDuration(std::string_view orig) {
  return Error("time: invalid duration " + Quote(orig));
}

}  // namespace

Result<Duration> ParseDuration(std::string_view orig) {
  std::string_view s = orig;
  uint64_t total = 0;
  bool neg = false;
  // A sign is accepted only here, for the whole duration. Further in it becomes part of a unit
  // name, so "1h-30m" fails on the unit "h-".
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the only number allowed without a unit.
  if (s == "0") return Duration(0);
  if (s.empty()) return invalidDuration(orig);
  // One more than the largest positive count, because the most negative duration has this
  // magnitude. The positive case is narrowed at the end.
  constexpr uint64_t kMax = uint64_t{1} << 63;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalidDuration(orig);
    // Integer part.
    uint64_t v = 0;
    size_t i = 0;
    bool overflow = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Tested before multiplying, while v * 10 plus a digit still fits 64 bits. The flag stays
      // set, so later wrapping of v cannot hide an overflow.
      if (v > (kMax - 1) / 10) overflow = true;
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kMax) overflow = true;
      ++i;
    }
    if (overflow) return invalidDuration(orig);
    const bool pre = i != 0;
    s.remove_prefix(i);
    // Fraction part.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      i = 0;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        if (f <= (kMax - 1) / 10) {  // extra digits beyond precision are dropped
          f = f * 10 + static_cast<uint64_t>(s[i] - '0');
          // Grows only with the digits kept, so f / scale remains the right fraction when further
          // digits are dropped.
          scale *= 10;
        }
        ++i;
      }
      post = i != 0;
      s.remove_prefix(i);
    }
    // Digits on one side of the dot are enough: "1.s" and ".5s" pass, ".s" does not.
    if (!pre && !post) return invalidDuration(orig);
    // Unit.
    i = 0;
    while (i < s.size() && s[i] != '.' && !(s[i] >= '0' && s[i] <= '9')) ++i;
    if (i == 0) return Error("time: missing unit in duration " + Quote(orig));
    std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit = 0;
    for (const auto& k : kUnits) {
      if (k.name == u) unit = k.ns;
    }
    if (unit == 0) {
      return Error("time: unknown unit " + Quote(u) + " in duration " + Quote(orig));
    }
    // Dividing first keeps the product below within kMax.
    if (v > kMax / unit) return invalidDuration(orig);
    v *= unit;
    if (f > 0) {
      // For "1.5h", f = 5 and scale = 10 add half of the hour's nanoseconds. The cast truncates,
      // so "0.5ns" becomes 0.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMax) return invalidDuration(orig);
    }
    total += v;
    if (total > kMax) return invalidDuration(orig);
  }
  // Subtracting as unsigned also handles a total of 2^63, which becomes the smallest int64_t.
  if (neg) return Duration(static_cast<int64_t>(0 - total));
  if (total > kMax - 1) return invalidDuration(orig);
  return Duration(static_cast<int64_t>(total));
}

}  // namespace base
