// Payloads that are not traces but carry who wrote them and in which order, so a test can
// check that every committed record arrives exactly once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace sim {

// "VSIM", the writer number (u32), the sequence number (u64), then filler up to size bytes
// (at least the 16 bytes of the tag). filler is repeated as needed; it may be empty.
void AppendOpaquePayload(std::string* out, uint32_t writer, uint64_t seq, size_t size,
                         std::string_view filler);

// Reads the writer and sequence numbers back; false when payload is not such a payload.
bool ParseOpaquePayload(std::string_view payload, uint32_t* writer, uint64_t* seq);

}  // namespace sim
