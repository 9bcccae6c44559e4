// Atomic access to words of a memory mapping that other processes map too (the rings and the
// control table under /dev/shm). The words are plain little-endian integers in the file; the
// processes agree on them only through lock-free atomic instructions, so only sizes whose
// std::atomic_ref is always lock-free are offered.
#pragma once

#include <atomic>
#include <cassert>
#include <cstddef>
#include <cstdint>

namespace base {

static_assert(std::atomic_ref<uint64_t>::is_always_lock_free &&
                  std::atomic_ref<uint32_t>::is_always_lock_free &&
                  std::atomic_ref<uint8_t>::is_always_lock_free,
              "shared-memory words need lock-free atomics: a lock would not be shared");

// Atomic views of the word at base + off (or at p). The mapping is page-aligned and every
// field must sit on its natural alignment, which std::atomic_ref requires; the caller checks
// that off is inside the mapping.
inline std::atomic_ref<uint64_t> Word64(uint8_t* base, size_t off) {
  assert((reinterpret_cast<uintptr_t>(base + off) & 7) == 0);
  return std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(base + off));
}
inline std::atomic_ref<uint32_t> Word32(uint8_t* p) {
  assert((reinterpret_cast<uintptr_t>(p) & 3) == 0);
  return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(p));
}
inline std::atomic_ref<uint8_t> Byte(uint8_t* p) { return std::atomic_ref<uint8_t>(*p); }

// The usual pairs: a reader's acquire load sees everything written before the writer's
// release store of the same word.
inline uint64_t LoadAcquire64(uint8_t* base, size_t off) {
  return Word64(base, off).load(std::memory_order_acquire);
}
inline void StoreRelease64(uint8_t* base, size_t off, uint64_t v) {
  Word64(base, off).store(v, std::memory_order_release);
}

}  // namespace base
