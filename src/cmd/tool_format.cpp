// Shared text pieces of the JSONL tools.
#include "cmd/tool_format.h"

#include <cmath>

#include "base/term_text.h"

namespace cmd {

// The colour stays on until the caller appends kColourReset.
std::string_view LevelColour(std::string_view level) {
  if (level == "full") return "\x1b[93m";
  if (level == "alert") return "\x1b[91m";
  if (level == "normal") return "\x1b[96m";
  return "\x1b[90m";
}

void AppendCut(std::string& out, std::string_view s, size_t limit) {
  if (s.size() <= limit) {
    base::AppendTermSafe(out, s);
    return;
  }
  // With limit 80, 77 bytes are kept; below 3 the unsigned subtraction would wrap round, so only
  // the dots remain.
  base::AppendTermSafe(out, s.substr(0, limit >= 3 ? limit - 3 : 0));
  out += "...";
}

void AppendPadded(std::string& out, std::string_view s, size_t width) {
  const std::string safe = base::TermSafe(s);
  size_t chars = 0;
  // UTF-8 continuation bytes look like 10xxxxxx and are not counted: "é", two bytes, is one
  // character.
  for (unsigned char c : safe) chars += (c & 0xC0) != 0x80;
  out += safe;
  if (chars < width) out.append(width - chars, ' ');
}

std::string Repeat(std::string_view glyph, size_t n) {
  std::string s;
  s.reserve(glyph.size() * n);
  for (size_t i = 0; i < n; ++i) s += glyph;
  return s;
}

double Share(double part, double whole) { return whole > 0 ? part / whole * 100 : 0; }

// Multiplying first keeps the fraction: 3 of 7 gives 120 / 7 = 17, not 0.
int64_t LevelBarLength(int64_t count, int64_t total) { return total > 0 ? count * 40 / total : 0; }

std::string WaterfallBar(double t, double duration) {
  double k = std::floor(t / duration * 50);
  // A zero duration gives NaN or infinity, which must be limited before the cast to size_t.
  if (std::isnan(k) || k < 0) k = 0;
  if (k > 50) k = 50;
  std::string bar = Repeat("░", static_cast<size_t>(k));
  bar += "█";
  return bar;
}

}  // namespace cmd
