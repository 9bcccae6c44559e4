// The cloud shipper's status record, as the health endpoint and the operator tools show it.
#pragma once

#include <cstdint>
#include <string>

namespace cloud {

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

}  // namespace cloud
