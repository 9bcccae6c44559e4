// Decoding of the binary trace record that the PHP extension writes into a ring (format
// versions 1 to 5), and the plausibility check every decoded trace must pass.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "intake/trace.h"

namespace intake {

// Payloads shorter than this cannot hold the fixed part and are refused.
inline constexpr size_t kMinTracePayload = 90;

// Decodes one record payload into *out, which is fully overwritten; reusing the same Trace for
// every record reuses its strings and lists, so after warm-up a decode allocates only when a
// text or list outgrows what earlier records left behind. version is the ring's format
// version: 0 reads as 2, anything above 5 as 5.
//
// Never reads outside payload and never fails on lengths or counts that do not fit: a field
// that would pass the end reads as zero or empty and the rest of the record goes on from the
// same place. Only a payload shorter than kMinTracePayload or a trace rozsadnySlad rejects
// fails; then *out holds an unspecified (valid) trace. now_unix is the current time for the
// plausibility check: a caller decoding a burst of records reads its clock once.
base::Status DeserializeTrace(std::span<const uint8_t> payload, uint32_t version,
                              int64_t now_unix, Trace* out);
// The same against the real clock.
base::Status DeserializeTrace(std::span<const uint8_t> payload, uint32_t version, Trace* out);

// Convenience form for cold paths and tests: a fresh Trace per call.
base::Result<Trace> DeserializeTrace(std::span<const uint8_t> payload, uint32_t version = 0);

inline base::Status DeserializeTrace(std::string_view payload, uint32_t version, Trace* out) {
  return DeserializeTrace(
      std::span(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()), version, out);
}
inline base::Result<Trace> DeserializeTrace(std::string_view payload, uint32_t version = 0) {
  return DeserializeTrace(
      std::span(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()), version);
}

// Rejects values no real request can have (a torn or foreign record): the first failing check
// of status, duration, memory and timestamp, in that order. now_unix is the current time.
base::Status rozsadnySlad(const Trace& t, int64_t now_unix);
base::Status rozsadnySlad(const Trace& t, const base::Clock& clock = base::RealClock());


}  // namespace intake
