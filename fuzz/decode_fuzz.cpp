// Fuzzes DeserializeTrace over all format versions: the first byte picks the version (0 to 6,
// so the "0 reads as 2" and "above 5 reads as 5" paths run too), the rest is the payload.
// Beyond not crashing or reading outside the payload, a decoded trace must decode the same
// into a reused Trace as into a fresh one, and must survive the record encoder unchanged.
// The seeds in corpus/decode/ are sim::EncodeTraceRecord outputs behind their version byte.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "intake/binary_decoder.h"
#include "sim/record_encoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint32_t version = data[0] % 7;
  const std::span<const uint8_t> payload(data + 1, size - 1);

  // Kept across inputs so that every decode overwrites what the previous one left.
  static intake::Trace reused;
  const bool reusedOk = intake::DeserializeTrace(payload, version, &reused).Ok();
  // Mutated counts decode to tens of thousands of empty entries; checking those again through
  // fresh memory and the encoder costs megabytes per input and finds no new paths (the unit
  // tests cover them), so the deeper checks run on records of ordinary size.
  const size_t entries = reused.Queries.size() + reused.HTTPCalls.size() + reused.Marks.size() +
                         reused.Errors.size() + reused.Components.size();
  if (entries > 2000) return 0;
  auto fresh = intake::DeserializeTrace(payload, version);
  if (reusedOk != fresh.Ok()) abort();
  if (!fresh.Ok()) return 0;
  if (!(reused == *fresh)) abort();

  // A record written again holds only what was kept, so it decodes with nothing cut.
  fresh->Cut = {};
  const int written = version == 0 ? 2 : static_cast<int>(version > 5 ? 5 : version);
  auto again = intake::DeserializeTrace(sim::EncodeTraceRecord(*fresh, written), version);
  if (!again.Ok() || !(*again == *fresh)) abort();
  return 0;
}
