// Captures what the service logger writes while it lives, for tests of exact log lines.
#pragma once

#include <string>
#include <vector>

namespace testsupport {

class LogCapture {
 public:
  LogCapture();  // redirects base::Log to a private file until destroyed
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The lines logged so far, without the "YYYY/MM/DD HH:MM:SS " prefix.
  std::vector<std::string> Lines() const;

 private:
  int fd_ = -1;
  int prev_ = 2;
};

}  // namespace testsupport
