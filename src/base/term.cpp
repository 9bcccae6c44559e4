// Standard output and error of the commands, and their text pieces.
#include "base/term.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>

#include "base/error.h"
#include "base/term_text.h"

namespace base {

// Results gather in the stdio buffer of standard output, while WriteStderr flushes at once. A
// failed WriteStdout shows up later, when FlushStdout looks at the stream's error flag.
void BufferStdout() { std::setvbuf(stdout, nullptr, _IOFBF, 64 * 1024); }

void WriteStdout(std::string_view s) { std::fwrite(s.data(), 1, s.size(), stdout); }

void WriteStderr(std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), stderr);
  std::fflush(stderr);
}

bool FlushStdout() {
  errno = 0;
  if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return true;
  const int err = errno;
  // The flag may come from an earlier write, in which case errno can still be 0 and the general
  // text is used.
  WriteStderr(fmt::format("Write error: {}\n", err != 0 ? ErrnoText(err) : "output failed"));
  return false;
}

void AppendCut(std::string& out, std::string_view s, size_t limit) {
  if (s.size() <= limit) {
    AppendTermSafe(out, s);
    return;
  }
  // With limit 10, twelve bytes become the first seven and "...". A limit below 3 still appends
  // all three dots.
  AppendTermSafe(out, s.substr(0, limit >= 3 ? limit - 3 : 0));
  out += "...";
}

void AppendPadded(std::string& out, std::string_view s, size_t width) {
  const std::string safe = TermSafe(s);
  size_t chars = 0;
  // Counts the bytes that are not UTF-8 continuation bytes, after escaping, so a tab shown as \t
  // takes two columns.
  for (char c : safe) chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  out += safe;
  if (chars < width) out.append(width - chars, ' ');
}

std::string Repeat(std::string_view glyph, size_t n) {
  std::string s;
  s.reserve(glyph.size() * n);
  for (size_t i = 0; i < n; ++i) s += glyph;
  return s;
}

}  // namespace base
