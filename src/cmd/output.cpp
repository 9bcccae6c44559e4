// Standard output and error helpers of the commands.
#include "cmd/output.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>

#include "base/error.h"

namespace cmd {

// Has to run before anything is written to stdout, as setvbuf requires.
void BufferStdout() { std::setvbuf(stdout, nullptr, _IOFBF, 64 * 1024); }

void WriteStdout(std::string_view s) { std::fwrite(s.data(), 1, s.size(), stdout); }

void WriteStderr(std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), stderr);
  std::fflush(stderr);
}

bool FlushStdout() {
  // Cleared because ferror may report an earlier failed write whose errno is gone; a zero then
  // selects the text "output failed".
  errno = 0;
  if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return true;
  const int err = errno;
  WriteStderr(fmt::format("Write error: {}\n", err != 0 ? base::ErrnoText(err) : "output failed"));
  return false;
}

}  // namespace cmd
