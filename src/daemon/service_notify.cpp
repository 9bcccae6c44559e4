// The notifications go through libsystemd, which knows the socket's address forms (a path, an
// abstract name, a vsock) and says nothing when NOTIFY_SOCKET is unset.
#include "daemon/service_notify.h"

#include <systemd/sd-daemon.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

namespace collector {

namespace {

// The watchdog period systemd gave this process, in microseconds; 0 when there is none. Read
// once: the environment does not change under a running service.
uint64_t watchdogPeriodUsec() {
  static const uint64_t period = [] {
    uint64_t usec = 0;
    return sd_watchdog_enabled(/*unset_environment=*/0, &usec) > 0 ? usec : uint64_t{0};
  }();
  return period;
}

int64_t steadyUsec() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::atomic<int64_t> lastPingUsec{INT64_MIN / 2};

}  // namespace

void NotifyReady(std::string_view status) {
  std::string msg = "READY=1\nSTATUS=";
  for (char c : status) msg += c == '\n' ? ' ' : c;
  (void)sd_notify(/*unset_environment=*/0, msg.c_str());
  // The first ping goes with readiness, so a short period cannot run out before the flush
  // task's first turn.
  NotifyAlive();
}

void NotifyStopping() { (void)sd_notify(0, "STOPPING=1\nSTATUS=Writing the last batch"); }

void NotifyAlive() {
  const uint64_t period = watchdogPeriodUsec();
  if (period == 0) return;
  const int64_t now = steadyUsec();
  int64_t last = lastPingUsec.load(std::memory_order_relaxed);
  if (now - last < static_cast<int64_t>(period / 4)) return;
  // One caller per quarter period sends; the others see the new time and skip.
  if (!lastPingUsec.compare_exchange_strong(last, now, std::memory_order_relaxed)) return;
  (void)sd_notify(0, "WATCHDOG=1");
}

}  // namespace collector
