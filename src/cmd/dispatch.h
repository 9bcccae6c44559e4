// The front door: picks the command named by the first argument.
#pragma once

#include <string>
#include <vector>

namespace cmd {

// A command's entry operation: takes the arguments after the command word, returns the exit
// status. Fatal errors may also end the process directly (flag errors exit 2).
using CommandFn = int (*)(const std::vector<std::string>& args);

// The usage text with the version filled in.
std::string UsageText();

// Runs the command named by args[0]; returns the process exit status.
int Dispatch(const std::vector<std::string>& args);

}  // namespace cmd
