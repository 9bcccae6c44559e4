// Terminal output of the commands: writing results to standard output and errors to standard
// error, and the text pieces their tables are built from (cuts, padding, rules, colours).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

// Switches standard output to a 64 KiB fully buffered stream, so that bulk output is written
// in large blocks even on a terminal; callers flush where the output must be seen now. Call
// before anything is written to standard output.
void BufferStdout();

void WriteStdout(std::string_view s);
// Writes s to standard error at once (unbuffered by the time it returns).
void WriteStderr(std::string_view s);

// Flushes standard output; on failure (a closed pipe, a full disk) says so on standard error
// and returns false, so a tool can stop instead of producing output nobody receives.
bool FlushStdout();

inline constexpr std::string_view kColourReset = "\x1b[0m";

// Both appenders below take trace text: its control characters are escaped (AppendTermSafe)
// after the cut, so a host name or query cannot move the cursor or retitle the terminal.
// Appends s, or its first limit - 3 bytes and "..." when s is longer than limit bytes. The cut
// counts bytes, so it may split a multi-byte character.
void AppendCut(std::string& out, std::string_view s, size_t limit);

// Appends s left-aligned in width columns, counting characters (UTF-8 code points), not bytes.
void AppendPadded(std::string& out, std::string_view s, size_t width);

// glyph repeated n times.
std::string Repeat(std::string_view glyph, size_t n);

}  // namespace base
