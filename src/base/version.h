// The program version, shown in the version line, banners, health answers and reports.
#pragma once

namespace base {
inline constexpr const char* kVersion = "0.15.8";
}  // namespace base
