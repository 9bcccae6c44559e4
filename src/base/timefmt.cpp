// Local-time formatting.
#include "base/timefmt.h"

#include <ctime>

#include "base/clock.h"

namespace base {

// Returns an empty string when the time cannot be converted, or when strftime writes nothing
// because the text does not fit buf.
std::string FormatLocalTime(int64_t ts, const char* format) {
  const time_t t = static_cast<time_t>(ts);
  struct tm tm {};
  if (localtime_r(&t, &tm) == nullptr) return "";
  char buf[128];
  const size_t n = strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

int64_t NowUnix() { return RealClock().NowUnix(); }

}  // namespace base
