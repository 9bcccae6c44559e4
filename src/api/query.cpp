// Query-parameter parsing and the window cutoff.
#include "api/query.h"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <string>

namespace api {

// Accepts one optional sign followed by decimal digits and nothing else; empty text, a lone sign,
// spaces and values outside int64 give nullopt.
std::optional<int64_t> ParseInt(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool neg = false;
  if (s.front() == '+' || s.front() == '-') {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  uint64_t mag = 0;
  // Parsing into an unsigned type makes from_chars refuse a second sign, as in "+-5".
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), mag, 10);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (neg) {
    if (mag > kMax + 1) return std::nullopt;
    // The magnitude of the int64 minimum is one above kMax and cannot be negated as an int64, so
    // it is returned directly.
    return mag == kMax + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(mag);
  }
  if (mag > kMax) return std::nullopt;
  return static_cast<int64_t>(mag);
}

std::optional<double> ParseFloat(std::string_view s) {
  // strtod would skip leading white space, so it is refused beforehand.
  if (s.empty() || s.front() == ' ' || s.front() == '\t' || s.front() == '\n' ||
      s.front() == '\r' || s.front() == '\f' || s.front() == '\v') {
    return std::nullopt;
  }
  std::string text(s);
  if (text.find('\0') != std::string::npos) return std::nullopt;
  char* end = nullptr;
  // strtod does not clear errno, and an old ERANGE would reject a good number.
  errno = 0;
  double v = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size() || errno == ERANGE) return std::nullopt;
  return v;
}

// A malformed value falls back to def just like a missing one.
int64_t queryInt(const Request& r, std::string_view name, int64_t def) {
  auto v = r.QuerySigned(name);
  if (!v) return def;
  auto n = ParseInt(*v);
  return n ? *n : def;
}

double queryFloat(const Request& r, std::string_view name, double def) {
  auto v = r.QuerySigned(name);
  if (!v) return def;
  auto f = ParseFloat(*v);
  return f ? *f : def;
}

int64_t WindowCutoff(int64_t now, int64_t window_minutes) {
  int64_t secs = 0;
  int64_t cutoff = 0;
  if (__builtin_mul_overflow(window_minutes, int64_t{60}, &secs) ||
      __builtin_sub_overflow(now, secs, &cutoff)) {
    // Overflow saturates: a huge positive window reaches back to the minimum, a huge negative one
    // gives the maximum.
    return window_minutes > 0 ? std::numeric_limits<int64_t>::min()
                              : std::numeric_limits<int64_t>::max();
  }
  return cutoff;
}

// Upper bounds are inclusive: 120 minutes still gets 300, 121 gets 900.
int64_t AutoBucket(int64_t window_minutes) {
  if (window_minutes <= 15) return 60;
  if (window_minutes <= 120) return 300;
  if (window_minutes <= 1440) return 900;
  return 3600;
}

}  // namespace api
