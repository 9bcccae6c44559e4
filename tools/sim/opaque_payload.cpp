// Tagged filler payloads.
#include "sim/opaque_payload.h"

#include <algorithm>
#include <cstring>

namespace sim {

namespace {
constexpr char kTag[4] = {'V', 'S', 'I', 'M'};
// 4 bytes of tag, 4 of writer and 8 of sequence number.
constexpr size_t kTagSize = 16;
}  // namespace

void AppendOpaquePayload(std::string* out, uint32_t writer, uint64_t seq, size_t size,
                         std::string_view filler) {
  size = std::max(size, kTagSize);
  const size_t start = out->size();
  out->resize(start + size, '\0');
  char* p = out->data() + start;
  std::memcpy(p, kTag, 4);
  std::memcpy(p + 4, &writer, 4);
  std::memcpy(p + 8, &seq, 8);
  // Without this return an empty filler would make n 0 and the loop endless. The rest stays zero
  // from the resize.
  if (filler.empty()) return;
  for (size_t at = kTagSize; at < size;) {
    // The last copy is cut to fit: size 40 with a 10-byte filler copies 10, 10 and 4 bytes.
    const size_t n = std::min(filler.size(), size - at);
    std::memcpy(p + at, filler.data(), n);
    at += n;
  }
}

bool ParseOpaquePayload(std::string_view payload, uint32_t* writer, uint64_t* seq) {
  if (payload.size() < kTagSize || std::memcmp(payload.data(), kTag, 4) != 0) return false;
  std::memcpy(writer, payload.data() + 4, 4);
  std::memcpy(seq, payload.data() + 8, 8);
  return true;
}

}  // namespace sim
