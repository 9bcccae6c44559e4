// The ingest endpoint's parts outside the handler: reading a (possibly gzip) body under the
// size cap, the batch id's key, the normalisation of an ingested trace, and the sink that
// stores ingested traces directly when no daemon runs in the process.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/http.h"
#include "base/clock.h"
#include "base/error.h"
#include "intake/trace.h"
#include "ports/ports.h"
#include "storage/storage.h"

namespace api {

// A body may take this many bytes on the wire, and again once decoded.
inline constexpr size_t kMaxIngestBodyBytes = 8 * 1024 * 1024;
inline constexpr size_t kMaxIngestRecords = 500;
inline constexpr std::string_view kBodyTooLarge = "body exceeds the 8 MB limit";

// The body of r, decoded when its Content-Encoding is gzip: a view of r.body, or of *decoded
// (which then holds the decoded bytes). Errors: kBodyTooLarge (raw or decoded), "gzip: ..."
// for a body that does not start with a gzip header, "read body: ..." for a damaged stream.
base::Result<std::string_view> ReadIngestBody(const Request& r, std::string* decoded);

// Fills what an agent may leave out, in place: a time in milliseconds becomes seconds, a
// missing time becomes now_unix, absent call and query counters come from the lists, and
// component shares from the duration. Nothing else is touched.
void NormalizeIngestedTrace(intake::Trace& t, int64_t now_unix);

// A batch id may take this many bytes; a longer one is refused.
inline constexpr size_t kMaxBatchIDBytes = 256;

// Who answers for the batch ids of r: the token's subject and restriction, or without tokens
// the class of the peer's address. Two senders never share an id.
std::string BatchSender(const Request& r);

// The key under which a batch id is recorded: the hex SHA-256 of the sender and the id's bytes
// (each with its length, so no two pairs give one text), so that long ids cost no more room
// than short ones. Empty for an empty id.
std::string BatchKey(std::string_view sender, std::string_view batch_id);

// The uid an ingested trace is stored with when a restricted token sent it: the uid sent when
// an account that owns one of the token's domains has it (owners: their uids, from the hosting
// panel's data), else the owner of the trace's host when that is one of them, else 0 (unknown).
// A token cannot speak for another account.
uint32_t OwnedUID(uint32_t sent, const std::string& host, const std::vector<uint32_t>& owners,
                  storage::DomainResolver* domains);

// How long an agent is told to wait before sending a refused batch again, in seconds.
inline constexpr int kIngestRetryAfterSeconds = 5;

// The sink of the api command: stores the traces at once, on the calling request's thread (a
// worker, never an I/O thread), then offers what was stored to the live feed (when there is
// one). Concurrent requests with one batch id meet on the store's lock: the later one finds
// the earlier one's key committed, or stores its traces when the earlier one failed.
class StoreSink final : public collector::TraceSink {
 public:
  // store must outlive the sink; feed may be null.
  StoreSink(storage::Storage& store, std::shared_ptr<collector::TraceFeed> feed)
      : store_(store), feed_(std::move(feed)) {}

  // One transaction for the batch and its key, each trace under a savepoint of its own. Traces
  // that fail on their own are logged, skipped and not counted; the error is storage refusing
  // the whole batch. No maintenance task runs beside the sink, so it expires the batch ids
  // older than kBatchIdAge itself, after its first commit and then at most once per
  // kBatchIdPurgeEvery.
  base::Result<collector::IngestResult> IngestBatch(std::vector<intake::Trace> traces,
                                                    std::string batch_key) override;
  // The error of the last write when storage refused it for a passing condition; nullopt once
  // a write succeeded.
  std::optional<std::string> Trouble() const;

  static constexpr std::chrono::hours kBatchIdAge{24};
  static constexpr std::chrono::hours kBatchIdPurgeEvery{1};

 private:
  // True when the batch ids are due to be expired; marks them as expired now.
  bool purgeDue();

  storage::Storage& store_;
  std::shared_ptr<collector::TraceFeed> feed_;
  mutable std::mutex mu_;  // guards trouble_ and lastPurge_
  std::optional<std::string> trouble_;
  std::optional<std::chrono::steady_clock::time_point> lastPurge_;
};

// The metrics of the api command, where no daemon reads: no counters, and the storage state the
// sink's writes found.
class StoreSinkMetrics final : public collector::MetricsProvider {
 public:
  explicit StoreSinkMetrics(std::shared_ptr<const StoreSink> sink) : sink_(std::move(sink)) {}
  int64_t BytesRead() const override { return 0; }
  collector::InputStatus Input() const override { return {}; }
  int64_t RingDrops() const override { return 0; }
  int64_t TracesFailed() const override { return 0; }
  int64_t TracesRead() const override { return 0; }
  int64_t TracesStored() const override { return 0; }
  std::optional<std::string> StorageTrouble() const override { return sink_->Trouble(); }

 private:
  std::shared_ptr<const StoreSink> sink_;
};

}  // namespace api
