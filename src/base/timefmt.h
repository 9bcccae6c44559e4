// Local-time formatting of Unix seconds for the operator tools and reports.
#pragma once

#include <cstdint>
#include <string>

namespace base {

// strftime of the local time of unix seconds ts, e.g. "%H:%M:%S".
std::string FormatLocalTime(int64_t ts, const char* format);

// Current Unix time in seconds on the real clock (base::RealClock().NowUnix()).
int64_t NowUnix();

}  // namespace base
