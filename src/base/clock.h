// One time source for the whole collector: wall time for what is stored and shown, monotonic
// time for intervals and deadlines, and waits that a test clock can end without sleeping.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stop_token>

namespace base {

class Clock {
 public:
  using WallTime = std::chrono::system_clock::time_point;
  using MonoTime = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;

  // Wall-clock time: what traces, rows and files carry.
  virtual WallTime Now() const = 0;
  // Monotonic time: what intervals, time-to-live checks and deadlines are measured in.
  virtual MonoTime Monotonic() const = 0;
  // Blocks until Monotonic() reaches deadline or st is stopped, whichever comes first.
  // Returns false when stopped. Safe to call from any thread.
  virtual bool WaitUntil(std::stop_token st, MonoTime deadline) const = 0;

  // Now() in whole Unix seconds (rounded down, also before 1970).
  int64_t NowUnix() const {
    return std::chrono::floor<std::chrono::seconds>(Now().time_since_epoch()).count();
  }
};

// The system's clocks (std::chrono::system_clock and steady_clock). Lives for the whole
// process.
const Clock& RealClock();

// A clock that moves only when a test says so. Advance moves wall and monotonic time together
// and wakes every WaitUntil whose deadline it reaches. Thread-safe.
class FakeClock : public Clock {
 public:
  // Starts at wall time wall_unix seconds and an arbitrary monotonic time.
  explicit FakeClock(int64_t wall_unix = 1700000000);

  WallTime Now() const override;
  MonoTime Monotonic() const override;
  bool WaitUntil(std::stop_token st, MonoTime deadline) const override;

  void Advance(std::chrono::nanoseconds d);
  // Sets the wall time alone (a clock step); monotonic time does not move.
  void SetWall(WallTime t);
  // How many threads are blocked in WaitUntil now.
  int Waiters() const;
  // Blocks until at least n threads are blocked in WaitUntil, so a test advances the clock
  // only once the task under test has started its wait.
  void AwaitWaiters(int n) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  WallTime wall_;
  MonoTime mono_;
  mutable int waiters_ = 0;
};

}  // namespace base
