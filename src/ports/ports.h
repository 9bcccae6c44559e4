// The interfaces through which the daemon and the layers beside it (the HTTP API, the live-stream
// hub, the cloud shipper) meet without knowing each other, with their empty implementations.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "intake/trace.h"
#include "ports/records.h"

namespace collector {

// The daemon's counters and input, as the health and metrics endpoints show them. Every
// operation may be called from any thread at any time and never blocks on I/O.
class MetricsProvider {
 public:
  virtual ~MetricsProvider() = default;
  virtual int64_t BytesRead() const = 0;
  virtual InputStatus Input() const = 0;
  virtual int64_t RingDrops() const = 0;
  virtual int64_t TracesFailed() const = 0;
  virtual int64_t TracesRead() const = 0;
  virtual int64_t TracesStored() const = 0;
  // Why storage refuses writes at the moment (the last write's error); nullopt while the last
  // write succeeded.
  virtual std::optional<std::string> StorageTrouble() const = 0;
  // Traces the rings' writers dropped (ring full) within the last five minutes.
  virtual int64_t RecentRingDrops() const { return 0; }
  // Traces read and not yet stored, and the memory they hold; 0 without a daemon.
  virtual int64_t StoreBacklogBytes() const { return 0; }
  virtual int64_t StoreBacklogTraces() const { return 0; }
};

// The cloud shipper's status. Callable from any thread; takes only short locks.
class CloudStatusProvider {
 public:
  virtual ~CloudStatusProvider() = default;
  virtual collector::CloudStatus CloudStatus() const = 0;
  // The OTLP exporter's status; off unless the daemon runs one.
  virtual collector::ExportStatus OtlpStatus() const { return {}; }
};

// Where ingested traces go: the daemon's writer under serve, the storage directly under api.
// Called from many request threads at once, never from an I/O thread.
class TraceSink {
 public:
  using IngestDone = std::function<void(base::Result<IngestResult>)>;
  virtual ~TraceSink() = default;
  // The accepted records of one ingest request, in order, and the digest of its batch id
  // (empty when it has none). Returns once the traces are in the database (Accepted counts
  // them) or the batch id was found committed before (Duplicate, nothing written). An error
  // means nothing of the request was committed (storage unavailable, the writer's queue full,
  // the collector stopping, no commit within the sink's wait), so the agent must send the
  // batch again.
  virtual base::Result<IngestResult> IngestBatch(std::vector<intake::Trace> traces,
                                                 std::string batch_key) = 0;
  // The same without waiting: done gets the outcome, once, on whichever thread settles it
  // (this one when it is settled at once), with none of the sink's locks held. A sink that
  // writes on the caller's thread keeps this default, which calls IngestBatch.
  virtual void IngestBatchAsync(std::vector<intake::Trace> traces, std::string batch_key,
                                IngestDone done) {
    done(IngestBatch(std::move(traces), std::move(batch_key)));
  }
};

// Receives every trace the daemon accepts, read from its input or ingested, before it is
// batched for storage: the live-stream hub and the cloud shipper implement it. Called on the
// input thread and on request threads, concurrently; it must return at once (offer or copy, never
// wait) and must not keep the reference.
class TraceFeed {
 public:
  virtual ~TraceFeed() = default;
  virtual void OnTrace(const intake::Trace& t) = 0;
};

// The API's defaults when no daemon runs in the process.
class NilMetrics final : public MetricsProvider {
 public:
  int64_t BytesRead() const override { return 0; }
  InputStatus Input() const override { return {}; }
  int64_t RingDrops() const override { return 0; }
  int64_t TracesFailed() const override { return 0; }
  int64_t TracesRead() const override { return 0; }
  int64_t TracesStored() const override { return 0; }
  std::optional<std::string> StorageTrouble() const override { return std::nullopt; }
};

class NilCloud final : public CloudStatusProvider {
 public:
  collector::CloudStatus CloudStatus() const override { return {}; }
};

}  // namespace collector
