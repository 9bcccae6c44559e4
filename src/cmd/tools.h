// The JSONL operator tools.
#pragma once

#include <string>
#include <vector>

#include "intake/trace.h"

namespace cmd {

int cmdTail(const std::vector<std::string>& args);
int cmdStats(const std::vector<std::string>& args);
int cmdTrace(const std::vector<std::string>& args);

// The coloured one-line summary of a trace printed by tail (no line end).
std::string formatTrace(const intake::Trace& t);

}  // namespace cmd
