// The one service logger: whole lines on standard error, each prefixed "YYYY/MM/DD HH:MM:SS ".
#pragma once

#include <fmt/format.h>

#include <string_view>

namespace base {

// Writes prefix + line + "\n" in one write; safe to call from any thread.
void LogLine(std::string_view line);

template <class... Args>
void Log(fmt::format_string<Args...> format, Args&&... args) {
  LogLine(fmt::format(format, std::forward<Args>(args)...));
}

// Redirects log output (tests); fd must stay open while in use. Returns the previous fd.
int SetLogFd(int fd);

}  // namespace base
