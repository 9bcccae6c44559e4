// The notifications go through libsystemd, which knows the socket's address forms (a path, an
// abstract name, a vsock) and says nothing when NOTIFY_SOCKET is unset.
#include "daemon/service_notify.h"

#include <systemd/sd-daemon.h>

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

}  // namespace

std::chrono::microseconds WatchdogPeriod() {
  return std::chrono::microseconds(static_cast<int64_t>(watchdogPeriodUsec()));
}

void NotifyReady(std::string_view status) {
  std::string msg = "READY=1\nSTATUS=";
  for (char c : status) msg += c == '\n' ? ' ' : c;
  (void)sd_notify(/*unset_environment=*/0, msg.c_str());
  // The first ping goes with readiness, so a short period cannot run out before the watchdog
  // task's first turn.
  NotifyAlive();
}

void NotifyStopping() { (void)sd_notify(0, "STOPPING=1\nSTATUS=Writing the last batch"); }

void NotifyAlive() {
  if (watchdogPeriodUsec() == 0) return;
  (void)sd_notify(0, "WATCHDOG=1");
}

}  // namespace collector
