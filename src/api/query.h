// Lenient readers of query parameters and the time-window rule shared by the query endpoints.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "api/http.h"

namespace api {

// A base-10 integer with an optional sign that fits 64 bits, else nullopt.
std::optional<int64_t> ParseInt(std::string_view s);
// A 64-bit float (decimal or hexadecimal, inf, nan) with nothing around it, else nullopt.
std::optional<double> ParseFloat(std::string_view s);

// The first value of name, parsed; def when it is missing, empty or unparsable. No bounds. A
// literal "+" in the query is the number's sign, as "%2B" is.
int64_t queryInt(const Request& r, std::string_view name, int64_t def);
double queryFloat(const Request& r, std::string_view name, double def);

// The first Unix second inside a window of window_minutes ending at now: now - window * 60
// (saturating instead of overflowing). A negative window puts the cutoff in the future.
int64_t WindowCutoff(int64_t now, int64_t window_minutes);

// The bucket width in seconds of a time series over a window when none is asked for.
int64_t AutoBucket(int64_t window_minutes);

}  // namespace api
