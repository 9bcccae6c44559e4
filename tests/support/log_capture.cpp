// Log capture through an unlinked temporary file.
#include "log_capture.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "base/log.h"

namespace testsupport {

LogCapture::LogCapture() {
  // A writable array, since mkstemp puts the chosen name in place of the X's.
  char name[] = "/tmp/vembra-log-XXXXXX";
  fd_ = ::mkstemp(name);
  if (fd_ < 0) {
    std::perror("mkstemp");
    std::abort();
  }
  ::unlink(name);
  prev_ = base::SetLogFd(fd_);
}

LogCapture::~LogCapture() {
  // The log goes back to its former descriptor before this one is closed, so nothing is logged to
  // a closed descriptor.
  base::SetLogFd(prev_);
  ::close(fd_);
}

std::vector<std::string> LogCapture::Lines() const {
  constexpr size_t kPrefix = 20;  // "YYYY/MM/DD HH:MM:SS "
  std::string all;
  char buf[4096];
  for (off_t at = 0;;) {
    // pread leaves the file offset alone, so reading in mid-test does not move where the next log
    // write lands.
    ssize_t n = ::pread(fd_, buf, sizeof buf, at);
    if (n <= 0) break;
    all.append(buf, static_cast<size_t>(n));
    at += n;
  }
  std::vector<std::string> out;
  for (size_t start = 0; start < all.size();) {
    size_t end = all.find('\n', start);
    if (end == std::string::npos) end = all.size();
    std::string line = all.substr(start, end - start);
    out.push_back(line.size() >= kPrefix ? line.substr(kPrefix) : line);
    start = end + 1;
  }
  return out;
}

}  // namespace testsupport
