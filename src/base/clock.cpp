// The real and the fake clock.
#include "base/clock.h"

namespace base {

namespace {

class realClock final : public Clock {
 public:
  WallTime Now() const override { return std::chrono::system_clock::now(); }
  MonoTime Monotonic() const override { return std::chrono::steady_clock::now(); }
  // The real wait cannot be shortened by another thread's notify, because nothing else can reach
  // the condition variable.
  bool WaitUntil(std::stop_token st, MonoTime deadline) const override {
    // A private mutex and condition: only the stop token can wake this wait early.
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // The predicate is constantly false, so a spurious wakeup goes back to waiting and only the
    // deadline or a stop ends the call.
    cv.wait_until(lock, st, deadline, [] { return false; });
    // Asks the token, not the wait's result, which is false either way. A stop that coincides with
    // the deadline therefore counts as stopped.
    return !st.stop_requested();
  }
};

}  // namespace

const Clock& RealClock() {
  static const realClock clock;
  return clock;
}

FakeClock::FakeClock(int64_t wall_unix)
    : wall_(std::chrono::seconds(wall_unix)), mono_(std::chrono::hours(1)) {}

Clock::WallTime FakeClock::Now() const {
  std::lock_guard lock(mu_);
  return wall_;
}

Clock::MonoTime FakeClock::Monotonic() const {
  std::lock_guard lock(mu_);
  return mono_;
}

bool FakeClock::WaitUntil(std::stop_token st, MonoTime deadline) const {
  std::unique_lock lock(mu_);
  ++waiters_;
  cv_.notify_all();  // AwaitWaiters
  // Waiting releases mu_, which lets Advance move mono_ and Waiters read the count. A deadline
  // already reached returns without blocking.
  cv_.wait(lock, st, [&] { return mono_ >= deadline; });
  --waiters_;
  return !st.stop_requested();
}

void FakeClock::Advance(std::chrono::nanoseconds d) {
  {
    std::lock_guard lock(mu_);
    wall_ += std::chrono::duration_cast<WallTime::duration>(d);
    mono_ += std::chrono::duration_cast<MonoTime::duration>(d);
  }
  // One condition variable serves both WaitUntil and AwaitWaiters, so notify_one could wake the
  // wrong kind of waiter.
  cv_.notify_all();
}

void FakeClock::SetWall(WallTime t) {
  std::lock_guard lock(mu_);
  wall_ = t;
}

int FakeClock::Waiters() const {
  std::lock_guard lock(mu_);
  return waiters_;
}

void FakeClock::AwaitWaiters(int n) const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return waiters_ >= n; });
}

}  // namespace base
