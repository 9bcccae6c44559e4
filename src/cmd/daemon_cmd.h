// Entry of the daemon command and the settings rules it shares with serve.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/flags.h"
#include "config/config.h"

namespace cmd {

// Registers the daemon options on fs, parses args (exiting 2 on a bad option) and returns the
// settings: the configuration file's when -c is given (every other option ignored), else the
// options'. A configuration error is logged as "Config error: ..." and gives nullopt. With -c,
// *file (when given) receives the loaded file, for the settings serve takes from it as well.
std::optional<config::DaemonConfig> DaemonSettings(base::FlagSet& fs,
                                                   const std::vector<std::string>& args,
                                                   std::optional<config::Config>* file = nullptr);

int cmdDaemonRun(const std::vector<std::string>& args);

}  // namespace cmd
