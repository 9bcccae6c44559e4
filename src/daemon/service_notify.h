// Telling systemd how the service is doing (Type=notify units): ready once the collector takes
// traces, stopping when it begins to shut down, and alive while its flush task keeps turning.
// Outside such a unit (no NOTIFY_SOCKET) every call does nothing.
#pragma once

#include <string_view>

namespace collector {

// "READY=1" with a one-line status shown by systemctl status. Call once the inputs run and,
// for serve, the listener is bound.
void NotifyReady(std::string_view status);

// "STOPPING=1": the stop was asked for; systemd waits for the last batch up to its stop time-out.
void NotifyStopping();

// "WATCHDOG=1" when systemd set a watchdog period for this process, at most once per quarter of
// that period however often it is called. Thread-safe; cheap enough for a task's loop.
void NotifyAlive();

}  // namespace collector
