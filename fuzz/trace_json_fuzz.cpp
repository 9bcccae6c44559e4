// Fuzzes trace JSON decoding, the form untrusted agents post to the ingest endpoint. The whole
// input is one JSON text. Beyond not crashing or reading past the text:
//  - a reused decoder and Trace must give what a fresh decoder gives, and a failed decode must
//    leave a zero trace;
//  - a decoded trace must encode and decode back to itself, and encode to the same text again;
//  - a text that starts with '[' also goes through DecodeComponentsJSON, whose list must
//    survive AppendComponentsJSON unchanged.
// The seeds in corpus/trace_json/ are JSONL lines of the sample files and the simulator.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "intake/trace_json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view json(reinterpret_cast<const char*>(data), size);

  // Kept across inputs so that every decode overwrites what the previous one left.
  static intake::TraceDecoder reusedDecoder;
  static intake::Trace reused;
  const bool reusedOk = reusedDecoder.Decode(json, &reused).Ok();
  if (!reusedOk && !(reused == intake::Trace())) abort();

  auto fresh = intake::DecodeTraceJSON(json);
  if (reusedOk != fresh.Ok()) abort();
  if (fresh.Ok()) {
    if (!(reused == *fresh)) abort();
    // The text written again holds only what was kept, so it decodes with nothing cut.
    fresh->Cut = {};
    const std::string encoded = intake::EncodeTraceJSON(*fresh);
    auto again = intake::DecodeTraceJSON(encoded);
    if (!again.Ok() || !(*again == *fresh)) abort();
    if (intake::EncodeTraceJSON(*again) != encoded) abort();
  }

  if (!json.empty() && json.front() == '[') {
    auto list = intake::DecodeComponentsJSON(json);
    if (list.Ok()) {
      std::string encoded;
      intake::AppendComponentsJSON(encoded, *list);
      auto again = intake::DecodeComponentsJSON(encoded);
      if (!again.Ok() || *again != *list) abort();
    }
  }
  return 0;
}
