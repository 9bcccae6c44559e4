// What the daemon says about storage that stops accepting writes for a while: one line when the
// trouble starts, a summary now and then while it lasts, one line when it is over.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"

namespace collector {

// Thread-safe; its lock is taken alone, never inside another.
class storeHealth {
 public:
  using Clock = std::chrono::steady_clock;  // the daemon passes its base::Clock's Monotonic()
  static constexpr std::chrono::seconds kSummaryEvery{60};

  // A write found storage unavailable; held traces are kept for the next attempt.
  void Failed(const base::Error& err, size_t held, Clock::time_point now);
  // An ingest transaction found storage unavailable; its requests were answered 503 and their
  // traces are the agents' to send again.
  void Refused(const base::Error& err, size_t refused, Clock::time_point now);
  // A write succeeded; ends a failing spell.
  void Recovered(Clock::time_point now);
  bool Failing() const;
  // The last error of a failing spell; nullopt while storage accepts writes.
  std::optional<std::string> Trouble() const;

 private:
  // Counts the attempt; logs firstLine when a spell starts, else the summary when one is due.
  void failedLocked(const base::Error& err, const std::string& firstLine, Clock::time_point now);

  mutable std::mutex mu_;
  bool failing_ = false;
  Clock::time_point since_{};
  Clock::time_point lastSummary_{};
  int64_t attempts_ = 0;
  std::string lastErr_;
};

}  // namespace collector
