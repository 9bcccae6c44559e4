// The body of an OTLP/HTTP traces request (ExportTraceServiceRequest) from a batch of spans, in
// the protobuf binary form or in the OTLP JSON form, and the partial-success part of an answer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "otlp/spans.h"

namespace otlp {

enum class Protocol { kProtobuf, kJSON };

// Appends the request body to out. Text that is not valid UTF-8 is written with U+FFFD in place
// of each bad byte, as both forms require valid UTF-8.
void EncodeProtobuf(const SpanBatch& batch, std::string& out);
void EncodeJSON(const SpanBatch& batch, std::string& out);

struct PartialSuccess {
  int64_t rejectedSpans = 0;
  std::string errorMessage;
};

// The partial_success of an ExportTraceServiceResponse in the given form; nullopt when the
// answer holds none (an empty body is a full success) or cannot be read.
std::optional<PartialSuccess> DecodePartialSuccess(std::string_view body, Protocol p);

}  // namespace otlp
