// SIGBUS handler that jumps back to the guard of the faulting thread.
//
// The handler is installed once, before the first guarded access, with SA_NODEFER so that a
// jump out of it leaves the signal unblocked (sigsetjmp then need not save the mask, which
// would cost a system call per guarded access). The per-thread state is a trivially
// constructed thread_local in the executable, so reading it from the handler is safe.
#include "base/fault_guard.h"

#include <setjmp.h>
#include <signal.h>

#include <cstdint>
#include <mutex>

namespace base {

namespace {

struct GuardState {
  sigjmp_buf env;
  uintptr_t begin;
  uintptr_t end;
  volatile sig_atomic_t active;
};

thread_local GuardState tGuard;

struct sigaction gPrev;

void forward(int sig, siginfo_t* info, void* uctx) {
  const struct sigaction& prev = gPrev;
  if ((prev.sa_flags & SA_SIGINFO) != 0 && prev.sa_sigaction != nullptr) {
    prev.sa_sigaction(sig, info, uctx);
    return;
  }
  if (prev.sa_handler != SIG_DFL && prev.sa_handler != SIG_IGN) {
    prev.sa_handler(sig);
    return;
  }
  // Default action: restore it and return; the faulting access runs again and ends the
  // process as it would have without us.
  signal(sig, SIG_DFL);
}

void onFault(int sig, siginfo_t* info, void* uctx) {
  GuardState& g = tGuard;
  const auto addr = reinterpret_cast<uintptr_t>(info->si_addr);
  if (g.active != 0 && addr >= g.begin && addr < g.end) {
    g.active = 0;
    siglongjmp(g.env, 1);
  }
  forward(sig, info, uctx);
}

void install() {
  struct sigaction sa {};
  sa.sa_sigaction = onFault;
  sa.sa_flags = SA_SIGINFO | SA_NODEFER | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGBUS, &sa, &gPrev);
}

}  // namespace

bool GuardedAccess(const void* begin, size_t size, void (*fn)(void*), void* ctx) {
  static std::once_flag once;
  std::call_once(once, install);
  GuardState& g = tGuard;
  g.begin = reinterpret_cast<uintptr_t>(begin);
  g.end = g.begin + size;
  if (sigsetjmp(g.env, 0) != 0) return false;  // g.active was cleared by the handler
  g.active = 1;
  fn(ctx);
  g.active = 0;
  return true;
}

}  // namespace base
