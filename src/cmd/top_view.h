// One screen of top: the title, the table of the slowest rows, the empty-list texts and the
// cloud notice, as text with the level colours.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cmd/top_source.h"

namespace cmd {

struct TopFrame {
  std::string clock;  // local time as HH:MM:SS
  int64_t window_s = 0;
  int64_t refresh_s = 0;
  std::string domain;  // "-d", or empty
  std::string file;    // "-f", or empty when the rows come from the collector
  std::string addr;    // "-addr"
  std::string note;    // replaces the list when not empty and there are no rows
  PlanState plan;
  bool cloud_configured = false;
};

// Sorts rows by duration, slowest first, and keeps the first limit.
void KeepSlowest(std::vector<topEntry>& rows, int64_t limit);

// The frame's text for rows already cut by KeepSlowest.
std::string RenderTopFrame(const TopFrame& f, const std::vector<topEntry>& rows);

}  // namespace cmd
