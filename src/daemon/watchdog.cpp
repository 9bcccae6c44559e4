// The service watchdog: the daemon tells systemd it is alive every quarter period while its work
// moves — also while storage refuses writes and batches wait to be tried again — and stops when
// one storage operation hangs past the period or the flush task stops turning, so that systemd
// restarts a process that is stuck rather than one that waits for its disk.
#include <fmt/format.h>

#include <algorithm>

#include "base/duration.h"
#include "base/log.h"
#include "base/stop_wait.h"
#include "daemon/daemon.h"
#include "daemon/service_notify.h"

namespace collector {

void Daemon::beat() {
  flushBeat_.store(clock_->Monotonic().time_since_epoch().count());
}

std::optional<std::string> Daemon::stuck(std::chrono::nanoseconds period) const {
  // A statement waiting for another process's lock returns within the busy time-out, and a
  // failing write returns at once: only a call that makes no progress at all holds the
  // connection this long.
  if (const auto busy = store_->BusyFor(); busy >= period) {
    return fmt::format("a storage operation has run for {}",
                       base::FormatDuration(std::chrono::duration_cast<std::chrono::seconds>(busy)));
  }
  // The flush task turns at least every kFlushTurnEvery and between the attempts of a retried
  // write; waiting for the connection behind others' operations may take a few busy time-outs.
  const auto quiet = clock_->Monotonic().time_since_epoch() -
                     base::Clock::MonoTime::duration(flushBeat_.load());
  if (quiet >= std::max<std::chrono::nanoseconds>(2 * period, 2 * kFlushTurnEvery)) {
    return fmt::format("the flush task has not turned for {}",
                       base::FormatDuration(std::chrono::duration_cast<std::chrono::seconds>(quiet)));
  }
  return std::nullopt;
}

void Daemon::watchdogWorker(std::stop_token st, std::chrono::nanoseconds period) {
  bool silent = false;
  while (base::WaitFor(st, period / 4, *clock_)) {
    std::optional<std::string> why = stuck(period);
    if (!why) {
      NotifyAlive();
      if (silent) base::Log("✅ The collector moves again — watchdog pings resumed");
      silent = false;
      continue;
    }
    if (!silent) {
      base::Log("⚠️  {} (watchdog period {}) — no longer telling systemd the collector is alive",
                *why, base::FormatDuration(std::chrono::duration_cast<std::chrono::seconds>(period)));
    }
    silent = true;
  }
}

}  // namespace collector
