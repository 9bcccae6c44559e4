// The ingest endpoint's parts outside the handler: reading a (possibly gzip) body under the
// size cap, batch de-duplication, the normalisation of an ingested trace, and the sink that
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
#include <unordered_map>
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

// Remembers accepted batch ids for a day so that a retried batch is answered as a duplicate.
// Thread-safe; the lock is held for one Seen call.
class BatchDedup {
 public:
  static constexpr std::chrono::hours kKeepFor{24};
  static constexpr std::chrono::minutes kPruneEvery{10};
  static constexpr size_t kMaxIDs = 200000;

  // clock must outlive the object; it is read on the monotonic scale, so wall clock steps do
  // not expire ids early or keep them late.
  explicit BatchDedup(const base::Clock* clock) : clock_(clock) {}

  // True when id was first accepted no more than kKeepFor ago (the time is not refreshed);
  // otherwise records id as accepted now and returns false.
  bool Seen(std::string_view id);
  // Drops id, so that the batch is accepted when the agent sends it again.
  void Forget(std::string_view id);
  size_t Size() const;

 private:
  const base::Clock* clock_;
  mutable std::mutex mu_;
  // Keyed by a digest of the id, so that long ids cost no more memory than short ones.
  std::unordered_map<std::string, base::Clock::MonoTime> seen_;
  std::optional<base::Clock::MonoTime> last_prune_;  // none yet: the first call prunes
};

// The sink of the api command: offers each trace to the live feed (when there is one) and
// stores the traces at once, on the calling request's thread (a worker, never an I/O thread).
class StoreSink final : public collector::TraceSink {
 public:
  // store must outlive the sink; feed may be null.
  StoreSink(storage::Storage& store, std::shared_ptr<collector::TraceFeed> feed)
      : store_(store), feed_(std::move(feed)) {}

  // One transaction for the whole batch, each trace under a savepoint of its own. Traces that
  // fail on their own are logged and skipped; the error is storage refusing the whole batch.
  base::Status IngestBatch(std::vector<intake::Trace> traces) override;

 private:
  storage::Storage& store_;
  std::shared_ptr<collector::TraceFeed> feed_;
};

}  // namespace api
