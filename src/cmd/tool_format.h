// Text pieces shared by the JSONL tools: level colours, byte cuts, column padding, rules and
// the bars of the stats and trace views.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace cmd {

inline constexpr std::string_view kColourReset = "\x1b[0m";

// The colour of a trace level: full bright yellow, alert bright red, normal bright cyan,
// anything else grey.
std::string_view LevelColour(std::string_view level);

// Appends s, or its first limit - 3 bytes and "..." when s is longer than limit bytes. The cut
// counts bytes, so it may split a multi-byte character (which then prints escaped). s is trace
// text: its control characters are escaped (base::AppendTermSafe) after the cut.
void AppendCut(std::string& out, std::string_view s, size_t limit);

// Appends s left-aligned in width columns, counting characters (UTF-8 code points), not bytes;
// control characters in s are escaped first.
void AppendPadded(std::string& out, std::string_view s, size_t width);

// glyph repeated n times.
std::string Repeat(std::string_view glyph, size_t n);

// part as a percentage of whole; 0 when whole is not above 0, so a zero-length trace never
// prints nan or inf.
double Share(double part, double whole);

// Length of a level's bar in the stats view: floor(count * 40 / total); 0 when total is 0.
int64_t LevelBarLength(int64_t count, int64_t total);

// The waterfall bar of a mark at t ms in a trace of duration ms: k light blocks then one full
// block, k = floor(t / duration * 50) limited to 0..50 (0 when the quotient is not a number).
std::string WaterfallBar(double t, double duration);

}  // namespace cmd
