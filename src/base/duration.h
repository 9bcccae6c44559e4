// Durations written and read the way operators type them: 5s, 1m0s, 1h30m, 250ms, 1.5µs.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

using Duration = std::chrono::nanoseconds;

// "1h2m3.5s", "1m0s", "250ms", "1.5µs", "0s"; the shortest exact form.
std::string FormatDuration(Duration d);

// Parses a sequence of decimal numbers with units (ns, us, µs, ms, s, m, h), e.g. "1h30m",
// "-1.5s", "720h". Errors read `time: invalid duration "x"`.
Result<Duration> ParseDuration(std::string_view s);

}  // namespace base
