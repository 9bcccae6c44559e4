// Text pieces shared by the JSONL tools: level colours and the bars of the stats and trace
// views; cuts, padding and rules come from base/term.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/term.h"

namespace cmd {

// The generic pieces live in base.
using base::AppendCut;
using base::AppendPadded;
using base::kColourReset;
using base::Repeat;

// The colour of a trace level: full bright yellow, alert bright red, normal bright cyan,
// anything else grey.
std::string_view LevelColour(std::string_view level);

// part as a percentage of whole; 0 when whole is not above 0, so a zero-length trace never
// prints nan or inf.
double Share(double part, double whole);

// Length of a level's bar in the stats view: floor(count * 40 / total); 0 when total is 0.
int64_t LevelBarLength(int64_t count, int64_t total);

// The waterfall bar of a mark at t ms in a trace of duration ms: k light blocks then one full
// block, k = floor(t / duration * 50) limited to 0..50 (0 when the quotient is not a number).
std::string WaterfallBar(double t, double duration);

}  // namespace cmd
