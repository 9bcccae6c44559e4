// Writing the tools' results to standard output through stdio's buffer, and errors to
// standard error.
#pragma once

#include <string_view>

namespace cmd {

// Switches standard output to a 64 KiB fully buffered stream, so that bulk output is written
// in large blocks even on a terminal; callers flush where the output must be seen now. Call
// before anything is written to standard output.
void BufferStdout();

void WriteStdout(std::string_view s);
void WriteStderr(std::string_view s);

// Flushes standard output; on failure (a closed pipe, a full disk) says so on standard error
// and returns false, so a tool can stop instead of producing output nobody receives.
bool FlushStdout();

}  // namespace cmd
