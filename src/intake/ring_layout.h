// Layout of a ring file shared with the PHP extension: a 192-byte header, then the data area
// of records framed as [length u32][type u8][payload], each starting on an 8-byte boundary.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#include "base/shared_word.h"

namespace intake::ring {

static_assert(std::endian::native == std::endian::little,
              "ring files are little-endian and are mapped, not parsed");

inline constexpr uint32_t kMagic = 0x564D4252;  // "VMBR", most significant byte first
inline constexpr uint32_t kMinVersion = 1;
inline constexpr uint32_t kMaxVersion = 5;

inline constexpr size_t kHeaderSize = 192;
inline constexpr size_t kOffMagic = 0;
inline constexpr size_t kOffVersion = 4;
inline constexpr size_t kOffCapacity = 8;
inline constexpr size_t kOffTotal = 16;
// Each position lives on its own 64-byte line so writers and the reader do not share one.
inline constexpr size_t kOffWritePos = 64;
inline constexpr size_t kOffRecordCount = 72;
inline constexpr size_t kOffDropCount = 80;
inline constexpr size_t kOffReadPos = 128;

inline constexpr uint64_t kRecordHeaderSize = 5;  // length (4) + type (1)
inline constexpr uint64_t kRecordAlign = 8;

inline constexpr uint8_t kTypeTrace = 0;
inline constexpr uint8_t kTypeUncommitted = 0xFE;
inline constexpr uint8_t kTypePadding = 0xFF;

constexpr uint64_t AlignRecord(uint64_t n) { return (n + kRecordAlign - 1) & ~(kRecordAlign - 1); }

// Atomic views of words in the mapping (the header fields and record headers sit on their
// natural alignment).
using base::Byte;
using base::Word32;
using base::Word64;

}  // namespace intake::ring
