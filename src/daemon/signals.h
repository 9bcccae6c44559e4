// The stop signals of the long-running commands (daemon and serve): blocked in every thread and
// waited for synchronously by the main thread, with the same log lines for both commands.
#pragma once

#include <stop_token>

namespace collector {

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread, so that threads started later inherit
// the mask and only WaitForStopSignal receives them. Call it before any thread is started.
void BlockStopSignals();

// Waits until SIGINT or SIGTERM arrives and logs "Signal <name> — graceful shutdown"; a SIGHUP
// only logs "SIGHUP — reloading (no-op for now)" and the wait goes on. Returns true for a stop
// signal, false when st was stopped first (serve ends its wait when its HTTP server fails).
// The signals must have been blocked with BlockStopSignals.
bool WaitForStopSignal(std::stop_token st = {});

}  // namespace collector
