// Touching a shared file mapping without dying when the file shrinks underneath: another
// process may truncate a mapped file at any moment, and the next access to a page past the new
// end raises SIGBUS. No check made before the access can rule that out, so accesses that may
// meet such a page run under a guard that turns the fault into a return value.
#pragma once

#include <cstddef>
#include <utility>

namespace base {

// Runs fn(ctx) and returns true; returns false instead when fn meets SIGBUS on an
// address inside [begin, begin + size). fn is then abandoned where it stood, without unwinding:
// it must only load and store memory (no allocation, locks, logging or objects with
// destructors) and must leave nothing half-done that the caller relies on. Faults outside the
// range, or outside any guard, keep their normal effect (the process dies). Thread-safe: each
// thread has its own guard state; guards do not nest.
bool GuardedAccess(const void* begin, size_t size, void (*fn)(void*), void* ctx);

// The same for a callable (typically a lambda capturing by reference).
template <class F>
bool GuardedAccess(const void* begin, size_t size, F&& f) {
  return GuardedAccess(
      begin, size, [](void* p) { (*static_cast<std::remove_reference_t<F>*>(p))(); },
      static_cast<void*>(&f));
}

}  // namespace base
