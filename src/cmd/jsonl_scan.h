// One pass over a JSONL trace file from its start, for the one-shot reports (stats, trace).
#pragma once

#include <functional>
#include <string>

#include "intake/trace.h"

namespace cmd {

// Longest line the reports accept; a longer one ends the reading.
inline constexpr size_t kReportMaxLine = 1 << 20;

// Calls on_trace for every line of the file that decodes as a trace, in file order; other lines
// are skipped without a message. The trace passed in is reused for the next line, so a caller
// that keeps it must copy or move it out. A last line without a line end is read too.
// When the file cannot be opened, prints "Error opening PATH: ERROR" on standard error and
// returns false. A line over kReportMaxLine or a read error ends the reading with a warning
// on standard error; what was read before it stands and the result is true.
bool ScanTraceFile(const std::string& path, const std::function<void(intake::Trace&)>& on_trace);

}  // namespace cmd
