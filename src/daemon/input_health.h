// What the daemon knows about its inputs beyond its counters: inputs that exist but cannot be
// read (with the operator's fix), and how many traces the rings' writers dropped lately.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "ports/records.h"

namespace collector {

// Thread-safe: the input task reports, the API reads. Its lock is taken alone.
class inputHealth {
 public:
  using Clock = std::chrono::steady_clock;  // the daemon passes its base::Clock's Monotonic()
  // The window over which ring drops make the collector "degraded".
  static constexpr std::chrono::minutes kDropWindow{5};

  // The outcome of an attempt to open the input at path. An error other than "no such file"
  // is kept (with fix, the advice for the operator) and true is returned when it differs from
  // the one kept before, so that the caller logs each cause once; a success or a missing file
  // forgets the path and returns false.
  bool Opened(const std::string& path, const base::Error* err, std::string fix = "");
  // The inputs kept by Opened, by path.
  std::vector<InputProblem> Unreadable() const;
  // Whether path is kept as unreadable.
  bool IsUnreadable(const std::string& path) const;

  // The writers dropped n traces (seen by a drop check at now).
  void Dropped(int64_t n, Clock::time_point now);
  // Traces dropped within kDropWindow before now.
  int64_t RecentDrops(Clock::time_point now) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, InputProblem> unreadable_;
  std::deque<std::pair<Clock::time_point, int64_t>> drops_;  // oldest first
};

}  // namespace collector
