// The body of an ingest request: the v1 envelope (batch id and a list of trace records) or a
// bare array of records. The body is checked as JSON as a whole, and each record is kept as its
// raw text, to be decoded on its own so that one malformed record costs only itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace api {

struct IngestEnvelope {
  // Empty: no de-duplication. Escapes decoded, nothing replaced: bytes that are not UTF-8 are
  // kept as sent, a lone surrogate escape as its three-byte (generalized UTF-8) form.
  std::string BatchID;
  int64_t SentAt = 0;   // read, not used
  std::string Agent;    // read, not used
  // The raw JSON text of each record, pointing into the parsed body (which must outlive
  // them). Holds at most the first `keep` records given to ParseIngestBody.
  std::vector<std::string_view> Traces;
  // How many records the body holds, kept or not.
  size_t Count = 0;
};

// Containers nested deeper than this make a body invalid.
inline constexpr int kMaxIngestJSONDepth = 10000;

// Parses a body. Errors, as the endpoint reports them: "empty body", "invalid JSON array: ...",
// "invalid JSON envelope: ..." and "expected an ingest v1 envelope (JSON object) or a JSON
// array of trace records". The whole body must be valid JSON; bytes that are not UTF-8 are
// allowed inside strings (each record's decoder deals with them). In the envelope, unknown keys
// are ignored, null leaves a field empty, and a value of the wrong type is an error. Keeps the
// raw text of the first `keep` records only, so a huge count costs no memory.
base::Result<IngestEnvelope> ParseIngestBody(std::string_view body, size_t keep);

}  // namespace api
