// Logger implementation: a mutex keeps lines whole across threads.
#include "base/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <mutex>
#include <string>

namespace base {
namespace {
// LogLine builds the whole line, local timestamp included, before taking the mutex, so threads
// wait for each other only while writing. The descriptor is atomic because SetLogFd swaps it
// without that mutex.
std::mutex g_log_mu;
std::atomic<int> g_log_fd{2};
}  // namespace

int SetLogFd(int fd) { return g_log_fd.exchange(fd); }

void LogLine(std::string_view line) {
  time_t now = ::time(nullptr);
  struct tm tm {};
  localtime_r(&now, &tm);
  char prefix[32];
  size_t n = strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string out;
  out.reserve(n + line.size() + 1);
  out.append(prefix, n);
  out.append(line);
  if (out.back() != '\n') out.push_back('\n');

  std::lock_guard lock(g_log_mu);
  const int fd = g_log_fd.load();
  const char* p = out.data();
  size_t left = out.size();
  while (left > 0) {
    ssize_t w = ::write(fd, p, left);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing log
    }
    // A partial write resumes here with the lock still held, so no other LogLine call can land in
    // the middle.
    p += w;
    left -= static_cast<size_t>(w);
  }
}

}  // namespace base
