// The plain records the ports pass: the input's status and the cloud shipper's status, as the
// health endpoint and the operator tools show them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace collector {

// One ring's header values, for the API.
struct RingStatus {
  std::string Path;
  uint32_t Version = 0;
  uint64_t Records = 0;
  uint64_t Drops = 0;
  double FillPct = 0;
};

// An input that exists but that the collector cannot read, with what the operator can change.
struct InputProblem {
  std::string Path;
  std::string Error;
  std::string Fix;  // empty when there is nothing to add to the error
};

// What the daemon reads from, for the API.
struct InputStatus {
  std::string Mode;
  std::string SHMPath;
  std::string JSONLPath;
  bool Glob = false;
  std::optional<std::vector<RingStatus>> Rings;  // null unless in glob mode
  std::vector<InputProblem> Unreadable;          // "unreadable", left out when empty
};

// What became of one ingest request's traces.
struct IngestResult {
  int64_t Accepted = 0;    // traces committed to the database
  bool Duplicate = false;  // its batch id was committed before: nothing was written
};

struct CloudStatus {
  bool Enabled = false;
  std::string Endpoint;  // "endpoint", left out when empty
  bool Connected = false;
  bool AuthFailed = false;
  bool PlanExhausted = false;
  int64_t LastSendAt = 0;
  std::string LastError;  // "last_error", left out when empty
  int LastStatus = 0;
  int64_t BackoffUntil = 0;  // "backoff_until", left out when 0
  int TraceSampleRate = 0;
  int ServerSampleRate = 0;  // "server_sample_rate", left out when 0
  int64_t SentTraces = 0;
  int64_t SentAggregates = 0;
  int64_t DroppedTraces = 0;
  int64_t DroppedQuota = 0;
  int BufferedFiles = 0;
  int64_t BufferedBytes = 0;
  int PendingTraces = 0;
  int Sites = 0;
  int64_t ControlMessages = 0;
};

// The OTLP exporter's status, as the health and metrics endpoints and the status command show it.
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


}  // namespace collector
