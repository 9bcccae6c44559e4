// Sends base::Log output to a scratch file while alive, so tests can read what was logged.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/log.h"
#include "temp_dir.h"

namespace testsupport {

class LogCapture {
 public:
  LogCapture() {
    fd_ = ::open(dir_.File("log").c_str(), O_CREAT | O_RDWR | O_TRUNC | O_CLOEXEC, 0600);
    prev_ = base::SetLogFd(fd_);
  }
  ~LogCapture() {
    base::SetLogFd(prev_);
    ::close(fd_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string Text() const { return ReadFile(dir_.File("log")); }
  // The lines logged so far, without their "YYYY/MM/DD HH:MM:SS " prefix.
  std::vector<std::string> Lines() const {
    constexpr size_t kPrefix = 20;
    const std::string all = Text();
    std::vector<std::string> out;
    for (size_t start = 0; start < all.size();) {
      size_t end = all.find('\n', start);
      if (end == std::string::npos) end = all.size();
      const std::string line = all.substr(start, end - start);
      out.push_back(line.size() >= kPrefix ? line.substr(kPrefix) : line);
      start = end + 1;
    }
    return out;
  }

 private:
  TempDir dir_;
  int fd_ = -1;
  int prev_ = 2;
};

}  // namespace testsupport
