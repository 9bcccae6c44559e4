// Reading a whole JSONL trace file for the reports.
#include "cmd/jsonl_scan.h"

#include <fmt/format.h>

#include "base/fd.h"
#include "base/line_reader.h"
#include "base/text.h"
#include "cmd/output.h"
#include "intake/trace_json.h"

namespace cmd {

bool ScanTraceFile(const std::string& path, const std::function<void(intake::Trace&)>& on_trace) {
  auto fd = base::OpenForReading(path);
  if (!fd) {
    WriteStderr(fmt::format("Error opening {}: {}\n", path, fd.Err().Message()));
    return false;
  }
  intake::TraceDecoder decoder;
  intake::Trace trace;
  auto take = [&](std::string_view raw) {
    const std::string_view line = base::TrimSpace(raw);
    // Blank lines never reach the decoder, and a line it rejects is not passed on.
    if (!line.empty() && decoder.Decode(line, &trace)) on_trace(trace);
  };

  // The reader works on the descriptor owned by fd, which therefore has to stay open until the
  // loop is over.
  base::LineReader reader(fd->get(), kReportMaxLine);
  int64_t line_no = 0;
  const base::LinesEnd end = base::ForEachLine(reader, [&](std::string_view line) {
    // Blank and undecodable lines are counted too, so the number in a warning is the position in
    // the file, not the number of traces.
    ++line_no;
    take(line);
  });
  switch (end) {
    case base::LinesEnd::kEof:
    case base::LinesEnd::kStopped:
      return true;
    case base::LinesEnd::kTooLong:
      // The figures are still worth having, but nobody should mistake them for the whole
      // file.
      WriteStderr(fmt::format(
          "Warning: line {} of {} is longer than 1 MiB; reading stopped there, the results "
          "cover the {} lines before it\n",
          line_no + 1, path, line_no));
      return true;
    case base::LinesEnd::kError:
      WriteStderr(fmt::format(
          "Warning: reading {} failed after line {}: {}; the results cover the lines before "
          "it\n",
          path, line_no, reader.LastError().Message()));
      return true;
  }
  // Reached only for a value outside the enumerators; like the cases above it counts as a file
  // that was opened.
  return true;
}

}  // namespace cmd
