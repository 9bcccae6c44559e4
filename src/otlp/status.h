// The OTLP exporter's status record, as the health and metrics endpoints and the status
// command show it.
#pragma once

#include <cstdint>
#include <string>

namespace otlp {

struct ExportStatus {
  bool Enabled = false;
  std::string Endpoint;  // without any user name or password
  std::string Protocol;
  int64_t ExportedTraces = 0;
  int64_t ExportedSpans = 0;
  int64_t FailedRequests = 0;  // requests not accepted: network errors and error answers
  int64_t DroppedTraces = 0;   // refused by the backend, or given up to the buffer's cap
  int64_t SkippedTraces = 0;   // not queued because export fell behind
  int64_t RejectedSpans = 0;   // partial successes
  int64_t BufferedFiles = 0;
  int64_t BufferedBytes = 0;
  int64_t QueuedTraces = 0;
  int LastStatus = 0;
  std::string LastError;  // empty after a success
  int64_t LastExportAt = 0;  // Unix seconds of the last accepted request
  int64_t BackoffUntil = 0;  // Unix seconds; 0 when not backing off
};

}  // namespace otlp
