// Reads the on-demand profiling table the way the PHP extension does at the start of a request:
// wait for an even sequence counter, copy, and accept the copy only if the counter is still the
// same. Written from the file's layout alone, so that it checks the collector's writes rather
// than sharing the collector's code for them.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace testsupport {

struct ControlSlot {
  uint64_t hash = 0;
  int64_t until = 0;
  uint16_t rate = 0;
  uint16_t active = 0;
  std::string prefix;  // bytes before the first zero; unterminated if the slot has none
  bool terminated = true;
};

struct ControlSnapshot {
  uint32_t seq = 0;
  uint32_t count = 0;
  std::vector<ControlSlot> slots;  // the first count slots
};

// One attempt; false when a write was in progress or happened during the copy (the extension
// then tries again). map points at the 41024-byte mapping.
inline bool TryReadControl(uint8_t* map, ControlSnapshot* out) {
  auto word32 = [&](size_t off) { return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(map + off)); };
  const uint32_t before = word32(8).load(std::memory_order_acquire);
  if (before & 1) return false;
  uint8_t copy[41024];
  for (size_t off = 0; off < sizeof copy; off += 8) {
    const uint64_t w = std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(map + off))
                           .load(std::memory_order_relaxed);
    std::memcpy(copy + off, &w, 8);
  }
  std::atomic_thread_fence(std::memory_order_acquire);
  if (word32(8).load(std::memory_order_relaxed) != before) return false;

  out->seq = before;
  std::memcpy(&out->count, copy + 12, 4);
  out->slots.clear();
  for (uint32_t i = 0; i < out->count && i < 256; i++) {
    const uint8_t* s = copy + 64 + 160 * i;
    ControlSlot slot;
    std::memcpy(&slot.hash, s, 8);
    std::memcpy(&slot.until, s + 8, 8);
    std::memcpy(&slot.rate, s + 16, 2);
    std::memcpy(&slot.active, s + 18, 2);
    const char* p = reinterpret_cast<const char*>(s + 24);
    const size_t n = strnlen(p, 136);
    slot.terminated = n < 136;
    slot.prefix.assign(p, n);
    out->slots.push_back(std::move(slot));
  }
  return true;
}

}  // namespace testsupport
