// Interruptible waits for tasks that stop on a shared std::stop_source.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace base {

// Sleeps for d or until st is stopped, whichever comes first. Returns false when stopped.
template <class Rep, class Period>
bool WaitFor(std::stop_token st, std::chrono::duration<Rep, Period> d) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_for(lock, st, d, [] { return false; });
  return !st.stop_requested();
}

// Sleeps until t or until st is stopped. Returns false when stopped.
template <class Clock, class Dur>
bool WaitUntil(std::stop_token st, std::chrono::time_point<Clock, Dur> t) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_until(lock, st, t, [] { return false; });
  return !st.stop_requested();
}

// A fixed-period tick source: Due() tells whether the next tick time has passed and, if so,
// schedules the one after. Missed ticks are not replayed, as with a dropping ticker.
class Ticker {
 public:
  using Clock = std::chrono::steady_clock;
  explicit Ticker(Clock::duration period, Clock::time_point start = Clock::now())
      : period_(period), next_(start + period) {}

  Clock::time_point Next() const { return next_; }
  bool Due(Clock::time_point now) {
    if (now < next_) return false;
    while (next_ <= now) next_ += period_;
    return true;
  }

 private:
  Clock::duration period_;
  Clock::time_point next_;
};

}  // namespace base
