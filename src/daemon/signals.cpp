// Waiting for the stop signals: sigtimedwait in short slices, so a stop request ends the wait too.
#include "daemon/signals.h"

#include <signal.h>

#include <cerrno>
#include <ctime>

#include "base/log.h"

namespace collector {

namespace {

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

void BlockStopSignals() {
  const sigset_t set = stopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bool WaitForStopSignal(std::stop_token st) {
  const sigset_t set = stopSignals();
  // Without a stop source nothing but a signal can end the wait, so it need not wake up.
  const bool stoppable = st.stop_possible();
  const timespec slice{0, 200'000'000};
  for (;;) {
    if (st.stop_requested()) return false;
    const int sig = stoppable ? sigtimedwait(&set, nullptr, &slice) : sigwaitinfo(&set, nullptr);
    if (sig < 0) continue;  // EAGAIN: the slice ended; EINTR: another signal's handler ran
    if (sig == SIGHUP) {
      base::Log("SIGHUP — reloading (no-op for now)");
      continue;
    }
    base::Log("Signal {} — graceful shutdown", sig == SIGINT ? "interrupt" : "terminated");
    return true;
  }
}

}  // namespace collector
