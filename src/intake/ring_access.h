// Why a ring file that exists cannot be opened, in words an operator can act on: which group the
// collector must be in, which mode the ring needs, where the service's groups are set.
#pragma once

#include <string>

#include "base/error.h"

namespace intake {

// The unit the packaged collector runs as; named in the advice on groups.
inline constexpr const char* kServiceUnit = "vembra-collector.service";

// What to change so that the collector can open the ring at path, given the error OpenRing
// returned. Empty when err is not about access (the file is missing, malformed, locked).
// Looks at the file's owner, group and mode and at this process's user and groups.
std::string RingAccessAdvice(const std::string& path, const base::Error& err);

}  // namespace intake
