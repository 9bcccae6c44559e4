// Dates shared by the report forms.
#pragma once

#include <ctime>
#include <string>

#include "base/clock.h"

namespace diagnostics {

// clock's now as local broken-down time; false when the C library cannot convert it.
bool localTime(const base::Clock& clock, struct tm* tm, int64_t* unix_seconds);
// "2026-12-15 10:05:21 UTC".
std::string DateLine(const base::Clock& clock);
// "2026-12-15T10:05:21Z", or with the local offset "+01:00".
std::string RFC3339(const base::Clock& clock);

}  // namespace diagnostics
