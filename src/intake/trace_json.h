// The JSON form of a trace: a JSONL line, an element of an ingest batch, tool output.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "intake/trace.h"

namespace intake {

// Decodes trace objects. Unknown keys are ignored, a JSON null leaves its field at zero, and a
// value of the wrong JSON type (or out of its field's range) fails the whole object. Reusing
// one decoder and one output Trace across calls reuses their memory: after warm-up, decoding
// allocates only when a string or list outgrows what the previous trace left behind.
// Not thread-safe: use one decoder per thread.
class TraceDecoder {
 public:
  TraceDecoder();
  ~TraceDecoder();
  TraceDecoder(const TraceDecoder&) = delete;
  TraceDecoder& operator=(const TraceDecoder&) = delete;

  // Decodes one JSON object into *out (fully overwritten). Never reads past json.
  base::Status Decode(std::string_view json, Trace* out);

  // Gives back the memory that decoding a long line made the parser and its padded copy
  // hold; the next Decode starts as small as a new decoder.
  void ReleaseMemory();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Convenience for cold paths: a fresh decoder per call.
base::Result<Trace> DecodeTraceJSON(std::string_view json);

// Appends the JSON object of t (no newline): keys in field order, with the omission rules.
void AppendTraceJSON(std::string& out, const Trace& t);
std::string EncodeTraceJSON(const Trace& t);

// The Components list as a JSON array of objects with the six standard keys ("incl_ns" and
// "self_ns" left out when 0), as stored per trace.
void AppendComponentsJSON(std::string& out, const std::vector<Component>& list);
// A backtrace as a JSON array of {"f":file,"l":line} objects.
void AppendFramesJSON(std::string& out, const std::vector<Frame>& bt);
// Decodes a JSON array of components with the same rules as the "components" key of a trace
// (null gives an empty list).
base::Result<std::vector<Component>> DecodeComponentsJSON(std::string_view json);

// The non-zero counts of cut as one JSON object, keyed by the trace's list keys ("marks",
// "errors", "queries", "http_calls", "components") and "frames"; "{}" when none.
void AppendCutCountsJSON(std::string& out, const CutCounts& cut);
// Decodes such an object; unknown keys are ignored, a missing one is 0.
base::Result<CutCounts> DecodeCutCountsJSON(std::string_view json);

// True when a JSONL line holds nothing but trailing spaces, tabs, CR and LF.
bool IsBlankJSONLLine(std::string_view line);

}  // namespace intake
