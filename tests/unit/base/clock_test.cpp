#include "base/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <thread>

#include "base/stop_wait.h"

namespace base {
namespace {

using namespace std::chrono_literals;

// Waits until pred holds, for at most 10 s of real time (a thread that never gets there fails
// the test instead of hanging it).
template <class Pred>
bool eventually(Pred pred) {
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(FakeClock, AdvanceMovesWallAndMonotonicTimeTogether) {
  FakeClock clock(1700000000);
  const auto mono = clock.Monotonic();
  EXPECT_EQ(clock.NowUnix(), 1700000000);
  clock.Advance(1500ms);
  EXPECT_EQ(clock.NowUnix(), 1700000001);
  EXPECT_EQ(clock.Monotonic() - mono, 1500ms);
  // A wall-clock step leaves intervals alone.
  clock.SetWall(Clock::WallTime(std::chrono::seconds(-1)));
  EXPECT_EQ(clock.NowUnix(), -1);
  EXPECT_EQ(clock.Monotonic() - mono, 1500ms);
}

TEST(RealClock, NowUnixRoundsDownAndWaitsEndOnStop) {
  const Clock& clock = RealClock();
  const int64_t before = static_cast<int64_t>(::time(nullptr));
  const int64_t now = clock.NowUnix();
  EXPECT_GE(now, before);
  EXPECT_LE(now, static_cast<int64_t>(::time(nullptr)));

  std::stop_source stop;
  stop.request_stop();
  EXPECT_FALSE(WaitFor(stop.get_token(), 1h));  // returns at once
  EXPECT_TRUE(WaitFor(std::stop_token(), 1ms));
}

TEST(FakeClock, WaitEndsWhenTheClockReachesTheDeadlineOrOnStop) {
  FakeClock clock;
  std::stop_source stop;
  std::atomic<int> woke{0};
  std::jthread waiter([&] {
    if (WaitFor(stop.get_token(), 10s, clock)) woke = 1;
    if (!WaitFor(stop.get_token(), 1h, clock)) woke = 2;
  });
  clock.AwaitWaiters(1);
  clock.Advance(9s);
  EXPECT_EQ(woke.load(), 0);  // still short of the deadline
  EXPECT_EQ(clock.Waiters(), 1);
  clock.Advance(1s);
  ASSERT_TRUE(eventually([&] { return woke.load() == 1; }));
  clock.AwaitWaiters(1);  // in the second wait
  stop.request_stop();
  waiter.join();
  EXPECT_EQ(woke.load(), 2);
  EXPECT_EQ(clock.Waiters(), 0);
}

TEST(Ticker, MissedTicksAreNotReplayed) {
  FakeClock clock;
  const auto t0 = clock.Monotonic();
  Ticker tick(10s, clock);
  EXPECT_EQ(tick.Next(), t0 + 10s);

  struct Step {
    std::chrono::milliseconds advance;
    bool due;
    std::chrono::seconds next;  // after the call, from t0
  };
  const Step steps[] = {
      {9999ms, false, 10s},  // not yet
      {1ms, true, 20s},      // exactly on time
      {0ms, false, 20s},     // the same instant does not tick twice
      {35s, true, 50s},      // at 45s, two and a half periods late: one tick, not three
      {0ms, false, 50s},    {5s, true, 60s},  // still on the original grid
      {10s, true, 70s},
  };
  for (const Step& s : steps) {
    clock.Advance(s.advance);
    EXPECT_EQ(tick.Due(clock.Monotonic()), s.due) << (clock.Monotonic() - t0).count();
    EXPECT_EQ(tick.Next(), t0 + s.next) << (clock.Monotonic() - t0).count();
  }
}

// The loop the collector's periodic tasks run, driven by the fake clock: a long stall of the
// clock gives one tick, not a burst of the missed ones.
TEST(Ticker, PeriodicLoopOnTheFakeClockTicksOncePerWakeUp) {
  FakeClock clock;
  std::stop_source stop;
  std::atomic<int> ticks{0};
  std::jthread task([&] {
    Ticker tick(1min, clock);
    while (WaitUntil(stop.get_token(), tick.Next(), clock)) {
      if (tick.Due(clock.Monotonic())) ticks.fetch_add(1);
    }
  });
  auto awaitTicks = [&](int n) {
    ASSERT_TRUE(eventually([&] { return ticks.load() >= n; }));
    // Back in its wait: the tick count cannot change until the clock moves again.
    clock.AwaitWaiters(1);
  };
  clock.AwaitWaiters(1);
  clock.Advance(1min);
  awaitTicks(1);
  clock.Advance(5min + 30s);  // five missed periods
  awaitTicks(2);
  clock.Advance(29s);  // next tick is at 7min, now is 6min59s
  clock.AwaitWaiters(1);
  EXPECT_EQ(ticks.load(), 2);
  clock.Advance(1s);
  awaitTicks(3);
  stop.request_stop();
  task.join();
  EXPECT_EQ(ticks.load(), 3);
}

}  // namespace
}  // namespace base
