// The byte layout of the on-demand profiling table that the PHP extension maps and reads at the
// start of every request. Little-endian; every field sits on its natural alignment.
#pragma once

#include <cstddef>
#include <cstdint>

namespace control {

inline constexpr uint32_t kMagic = 0x564D4243;  // "VMBC"; the file begins 43 42 4D 56
inline constexpr uint32_t kVersion = 1;
inline constexpr uint32_t kCapacity = 256;
inline constexpr size_t kHeaderSize = 64;
inline constexpr size_t kEntrySize = 160;
inline constexpr size_t kFileSize = kHeaderSize + kEntrySize * kCapacity;  // 41024
inline constexpr size_t kMaxPrefix = 135;  // the slot always keeps a zero byte after it

// Header offsets.
inline constexpr size_t kOffMagic = 0;
inline constexpr size_t kOffVersion = 4;
inline constexpr size_t kOffSeq = 8;  // odd while a write is in progress
inline constexpr size_t kOffCount = 12;
inline constexpr size_t kOffCapacity = 16;
inline constexpr size_t kOffUpdatedAt = 24;

// Offsets inside one slot.
inline constexpr size_t kSlotHash = 0;
inline constexpr size_t kSlotUntil = 8;  // 0: the slot is free
inline constexpr size_t kSlotRate = 16;
inline constexpr size_t kSlotActive = 18;
inline constexpr size_t kSlotPrefix = 24;
inline constexpr size_t kSlotPrefixSize = kEntrySize - kSlotPrefix;  // 136

inline constexpr size_t SlotOffset(size_t i) { return kHeaderSize + kEntrySize * i; }

static_assert(kFileSize == 41024);
static_assert(kSlotPrefixSize == kMaxPrefix + 1);

}  // namespace control
