// The control command: list, set, clear and expire entries of the on-demand profiling table.
#pragma once

#include <string>
#include <vector>

namespace control {

int cmdControl(const std::vector<std::string>& args);

}  // namespace control
