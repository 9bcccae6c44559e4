// Telling systemd how the service is doing (Type=notify units): ready once the collector takes
// traces, stopping when it begins to shut down, and alive while it works (the daemon's watchdog
// task decides when to say so).
// Outside such a unit (no NOTIFY_SOCKET) every call does nothing.
#pragma once

#include <chrono>
#include <string_view>

namespace collector {

// "READY=1" with a one-line status shown by systemctl status. Call once the inputs run and,
// for serve, the listener is bound.
void NotifyReady(std::string_view status);

// "STOPPING=1": the stop was asked for; systemd waits for the last batch up to its stop time-out.
void NotifyStopping();

// The watchdog period systemd set for this process (WATCHDOG_USEC); zero when it set none.
std::chrono::microseconds WatchdogPeriod();

// "WATCHDOG=1" when systemd set a watchdog period for this process. Thread-safe.
void NotifyAlive();

}  // namespace collector
