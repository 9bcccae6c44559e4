// Interruptible waits for tasks that stop on a shared std::stop_source, measured on a
// base::Clock (the real one unless a test passes its fake clock).
#pragma once

#include <algorithm>
#include <chrono>
#include <stop_token>

#include "base/clock.h"

namespace base {

// Sleeps for d or until st is stopped, whichever comes first. Returns false when stopped.
template <class Rep, class Period>
bool WaitFor(std::stop_token st, std::chrono::duration<Rep, Period> d,
             const Clock& clock = RealClock()) {
  return clock.WaitUntil(st, clock.Monotonic() + std::chrono::ceil<Clock::MonoTime::duration>(d));
}

// Sleeps until the clock's monotonic time reaches t or until st is stopped. Returns false when
// stopped.
inline bool WaitUntil(std::stop_token st, Clock::MonoTime t, const Clock& clock = RealClock()) {
  return clock.WaitUntil(st, t);
}

// A fixed-period tick source: Due() tells whether the next tick time has passed and, if so,
// schedules the one after. Missed ticks are not replayed, as with a dropping ticker: however
// late Due() is called, it reports one tick, and the next falls on the first multiple of the
// period after now.
class Ticker {
 public:
  using TimePoint = Clock::MonoTime;
  using Period = TimePoint::duration;

  // The first tick falls one period after the clock's current monotonic time. A period that
  // is not above zero counts as one nanosecond.
  explicit Ticker(Period period, const Clock& clock = RealClock())
      : Ticker(period, clock.Monotonic()) {}
  Ticker(Period period, TimePoint start)
      : period_(std::max(period, Period(1))), next_(start + period_) {}

  TimePoint Next() const { return next_; }
  bool Due(TimePoint now) {
    if (now < next_) return false;
    next_ += (now - next_) / period_ * period_ + period_;
    return true;
  }

 private:
  Period period_;
  TimePoint next_;
};

}  // namespace base
