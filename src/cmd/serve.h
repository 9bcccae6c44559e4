// The serve command: the collector daemon and the HTTP API with its live stream in one process.
#pragma once

#include <string>
#include <vector>

namespace cmd {

int cmdServe(const std::vector<std::string>& args);

}  // namespace cmd
