// The collector service: one input task feeding batches into storage, a flush task that also
// writes the batches handed over by threads that must not block, and a maintenance task for
// aggregation, alerts, retention and the size cap.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "cloud/shipper.h"
#include "otlp/exporter.h"
#include "config/config.h"
#include "control/control_table.h"
#include "daemon/input_health.h"
#include "daemon/store_health.h"
#include "intake/ring_reader.h"
#include "intake/ring_set.h"
#include "intake/trace.h"
#include "ports/ports.h"
#include "storage/storage.h"

namespace collector {

// The JSONL read position kept between runs.
struct DaemonState {
  int64_t Offset = 0;
  uint64_t Inode = 0;
  int64_t LastRead = 0;
  // The first HeadLen bytes of the file (at most 4096) hash to HeadSum (FNV-1a 64): an inode
  // reused by a new file is not taken for the old one. 0 in state files written before.
  int64_t HeadLen = 0;
  uint64_t HeadSum = 0;
};

// A snapshot of the daemon's counters.
struct DaemonCounters {
  int64_t TracesRead = 0;
  int64_t TracesStored = 0;
  int64_t TracesFailed = 0;
  int64_t BytesRead = 0;
  int64_t RingDrops = 0;
  // Traces read and not yet stored (the batch being filled, the store queue, the batch being
  // written), and the memory they hold.
  int64_t BacklogTraces = 0;
  int64_t BacklogBytes = 0;
};

// Where one input (the JSONL file, one ring) may publish its read position: the positions of
// traces handed to the daemon but not yet committed, by the batch that holds them. The input may
// move its saved position up to the first of them (or up to what it has read, when none is
// held), so that a crash re-reads at most what was not committed. Guarded by Daemon::mu_.
struct inputPosition {
  std::map<uint64_t, uint64_t> held;  // batch sequence number -> position of its first trace
  // A ring's position is also kept in the store, in the transaction of each batch that moves
  // it (under name, for the ring file's generation, its inode), so that a restart skips what
  // was stored but not yet released. Empty name: not kept (the JSONL input has its state file).
  std::string name;
  int64_t generation = 0;
  std::map<uint64_t, uint64_t> reached;  // batch sequence number -> end of its last trace
};

// Threads and what they may call:
//   - the main thread: the constructor, Subscribe and AttachShipperStatus (before Start), Start,
//     Run, Shutdown (once each) and the destructor;
//   - any thread, at any time, without blocking on storage: Counters, inputStatus, and the
//     ports' operations (DaemonMetrics, DaemonCloud);
//   - request threads: IngestBatch, which waits for the flush task's commit, and
//     IngestBatchAsync, which does not;
//   - the daemon's own tasks only: everything private. The input task only reads: the batches
//     it fills wait in the store queue, in memory, for the flush task, which writes them (several
//     at once when it is behind) and the ingest requests' group commits; a slow or failing
//     store holds the input back only once the queue holds backlogMax_ bytes. The input task
//     writes only at its stop (finalFlush); the aggregation task runs the maintenance writes.
class Daemon final : public TraceSink {
 public:
  explicit Daemon(config::DaemonConfig cfg);  // NewDaemon
  ~Daemon() override;
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // The whole life of the daemon command: banner, open storage, start the tasks, wait for
  // SIGINT/SIGTERM (SIGHUP only logs), then shut down in order. The caller must have blocked
  // those signals in every thread (BlockStopSignals) before any thread was started.
  base::Status Run();

  // Opens the storage and starts the flush, aggregation and input tasks. The tasks stop when
  // stop is requested (the owner of that stop source, serve for one, then calls Shutdown) or
  // when Shutdown is called. Shutdown stops the tasks, writes what is left (one attempt per
  // batch), saves the read positions, logs statistics and closes the storage.
  base::Status Start(std::stop_token stop = {});
  // stoppedLine: the line logged after the statistics, before the storage is closed.
  void Shutdown(std::string_view stoppedLine = "Daemon stopped cleanly");

  // The traces of one ingest request: queued for the flush task, which writes every request
  // waiting at that moment in one transaction (group commit), then answered with the commit's
  // outcome. Refused, with nothing counted, when storage is unavailable, when kMaxQueuedIngest
  // traces already wait, when the writer has not taken the request within kIngestWait, and
  // once the daemon is stopping. A request whose batch id is in flight in another request
  // waits for that one's outcome first.
  base::Result<IngestResult> IngestBatch(std::vector<intake::Trace> traces,
                                         std::string batch_key) override;
  // The same without waiting: the request is queued and done is called by whichever thread
  // settles it (the flush task's commit, a refusal here or at a stop, an expiry).
  void IngestBatchAsync(std::vector<intake::Trace> traces, std::string batch_key,
                        IngestDone done) override;
  static constexpr size_t kMaxQueuedIngest = 20000;
  static constexpr std::chrono::seconds kIngestWait{10};
  // Traces of queued requests written in one transaction at most (whole requests; one request
  // alone may be larger): two full agent batches, so that a ring batch waiting behind one
  // transaction waits for no more than that.
  static constexpr size_t kIngestPerCommit = 1000;
  // While the ring or JSONL input has a backlog, it gets this many times the writer's time an
  // ingest transaction took before the next one starts: ingest keeps at most a fifth of the
  // writer from a busy input, and all of it from an idle one.
  static constexpr int kInputShare = 4;

  // Every trace the daemon accepts is offered to each feed (the live-stream hub, the cloud
  // shipper), on the thread that accepted it, before it is batched. Before Start only.
  void Subscribe(std::shared_ptr<TraceFeed> feed);
  // A storage opened by the owner (serve shares it with the API); Start then opens none. The
  // daemon still closes it in Shutdown. Before Start only.
  void AttachStorage(std::shared_ptr<storage::Storage> store) { store_ = std::move(store); }
  // The cloud shipper's status, once a shipper runs. Before Start only.
  void AttachShipperStatus(std::shared_ptr<const CloudStatusProvider> shipper);

  InputStatus inputStatus() const;
  DaemonCounters Counters() const;
  // Traces the rings' writers dropped within the last five minutes.
  int64_t RecentRingDrops() const { return inputs_.RecentDrops(clock_->Monotonic()); }
  // The error of the failing spell storage is in, if any.
  std::optional<std::string> StorageTrouble() const { return health_.Trouble(); }
  const config::DaemonConfig& Settings() const { return cfg_; }
  // The store settings that the daemon's settings name (the bound on the write-ahead log).
  static storage::StorageOptions StoreOptions(const config::DaemonConfig& cfg);
  // The shipper's status, or nullopt when no shipper was attached.
  std::optional<collector::CloudStatus> ShipperStatus() const;
  // The OTLP exporter's status, or nullopt when none runs.
  std::optional<collector::ExportStatus> ExporterStatus() const;

 private:
  friend class DaemonTest;

  // Batches taken from the daemon for writing, with the inputs whose positions wait for them:
  // one as filled, or several queued ones written in one transaction.
  struct pendingBatch {
    std::vector<uint64_t> seqs;  // the batches' sequence numbers, ascending
    std::vector<intake::Trace> traces;
    std::vector<std::shared_ptr<inputPosition>> inputs;
    size_t bytes = 0;  // the traces' memory (traceBytes)
  };

  void startReader();
  // The optional attachments: the on-demand profiling table and the cloud shipper. Made after
  // the storage is open and before the input starts; removed after the last batch is written.
  void startShipper();
  void stopShipper();
  void startExporter();
  // Hands traces that are settled (stored, or given up as a store fault retrying would not mend)
  // to the OTLP exporter, when there is one; it keeps them rather than a copy. ids: their row
  // ids when stored; ticket: expectExport's, taken before the store call (0: none).
  void exportStored(std::vector<intake::Trace>&& traces, const std::vector<int64_t>& ids = {},
                    uint64_t ticket = 0);
  // Tells the exporter a batch is about to be stored (see otlp::Exporter::Expect); 0 when there
  // is no exporter.
  uint64_t expectExport() const;
  std::shared_ptr<otlp::Exporter> exporter() const;
  // Offers t to the feeds and appends it to the batch. from/pos name the input and the position
  // of the trace in it. A batch that fills goes to the store queue. While the traces read and
  // not yet stored hold backlogMax_ bytes or more, waits (the input pauses) until a commit
  // brings them below it or the daemon stops.
  // end: the position just past the trace (kept for inputs with a name).
  void addToBatch(intake::Trace t, const std::shared_ptr<inputPosition>& from, uint64_t pos,
                  uint64_t end = 0);
  // Names the ring's position for the store and, the first time this process opens the path,
  // skips what an earlier run stored of it. A ring opened again later in the same run is a new
  // ring or one whose stored part was released before it was left: its inode may be the old
  // one (a ring rewritten in place), so the stored position does not apply to it.
  void resumeRing(intake::RingReader& reader, inputPosition& pos, const std::string& path);
  std::mutex resumedMu_;
  std::set<std::string> resumedRings_;  // guarded by resumedMu_
  // The stored positions b takes its inputs to: the end of b's traces of each, or less when an
  // earlier batch of that input is not committed yet. Requires mu_.
  std::vector<storage::NamedPosition> positionsReachedLocked(const pendingBatch& b) const;
  // Queues the current batch, if any, for the flush task.
  void flushBatch();
  // Takes up to limit records; the traces hold their positions in pos.
  int drainRing(intake::RingReader& reader, const std::shared_ptr<inputPosition>& pos, int limit);
  // Lets the ring reuse the space of what is committed, and of everything read once the ring is
  // kReleaseUnstoredFill percent full (see releaseRing).
  void releaseRing(intake::RingReader& reader, const inputPosition& pos);
  static constexpr double kReleaseUnstoredFill = 50;
  // Makes the next drop check run whenever it was last done.
  void finalDropCheck();

  // The batch under construction, replaced by an empty one. Requires mu_.
  pendingBatch takeBatchLocked();
  // Moves the batch under construction to the store queue. Requires mu_.
  void queueBatchLocked();
  // The queued batches from the front, merged, up to mergeLimit() traces (at least one
  // batch). Requires mu_ and a non-empty queue.
  pendingBatch takeQueuedLocked();
  // The most traces of queued batches the flush task writes in one transaction: two batches
  // of the input, since a kill between a commit and the save of a JSONL position outside it
  // makes the next start store that commit's traces again; and at most one ingest agent's
  // batch, so that an ingest request waits behind no more than that.
  static constexpr size_t kTracesPerCommit = 500;
  size_t mergeLimit() const {
    return std::min(kTracesPerCommit, static_cast<size_t>(std::max<int64_t>(cfg_.BatchSize, 1)) * 2);
  }
  // Writes b, waiting and retrying while storage reports it unavailable. When st is stopped
  // first, b goes back to the handed-over list for the final flush.
  void writeBatch(pendingBatch b, std::stop_token st);
  // One StoreBatch of b with its accounting. True when b is settled (stored, or given up for a
  // fault that retrying cannot mend); false with *err set when storage was unavailable.
  bool storeOnce(pendingBatch& b, base::Error* err);
  // Releases the positions b held, takes its traces (their number) off the backlog and wakes
  // the tasks waiting for a commit.
  void settle(pendingBatch& b, size_t traces);
  // Shutdown's writes: waits for writes in progress, then one attempt for every batch left
  // (none once an earlier final attempt found storage unavailable). last: traces that arrive
  // later are counted as failed instead of being batched.
  void finalFlush(bool last);
  // Where an input may publish its position: the first position still held, else consumed.
  uint64_t committedPosition(const inputPosition& in, uint64_t consumed);
  // Waits until nothing of in is held any more; false when st is stopped first.
  bool waitAllCommitted(std::stop_token st, const inputPosition& in);
  // Sleeps d, waking early for a commit or a stop; false when stopped.
  bool waitOrCommit(std::stop_token st, std::chrono::nanoseconds d);

  // One ingest request waiting for the flush task, and its outcome. Guarded by mu_.
  struct ingestRequest {
    std::vector<intake::Trace> traces;
    std::string key;
    bool taken = false;  // the flush task is writing it
    bool done = false;   // result or err is final
    IngestResult result;
    std::optional<base::Error> err;
    IngestDone answer;  // called once done, without mu_
    std::chrono::steady_clock::time_point deadline;  // refused when not taken by then
    // Later requests with the same key, queued once this one is settled.
    std::vector<std::shared_ptr<ingestRequest>> after;
  };
  // Queues req, or settles it at once (stopping, queue full), or sets it behind the request
  // with its key in flight. Requires mu_.
  void enqueueIngestLocked(const std::shared_ptr<ingestRequest>& req);
  // Refuses the queued requests not taken by their deadline. Requires mu_.
  void expireIngestLocked();
  // Calls the answers of the requests settled so far; without mu_.
  void answerIngest();
  void writeIngestGroup();
  // Writes the queued ingest requests (up to kIngestPerCommit traces) in one transaction and
  // answers them, when ingestDueLocked; flush task only.
  void writeIngest();
  // Queued ingest may be written now: while the input has a backlog, the ingest's share of the
  // writer allows it. Requires mu_.
  bool ingestDueLocked(base::Clock::MonoTime now) const;
  // Answers every queued request with err. Requires mu_.
  void refuseIngestLocked(const base::Error& err);
  // Marks r done and forgets its key as in flight. Requires mu_.
  void finishIngestLocked(const std::shared_ptr<ingestRequest>& r);

  void ringWorker(std::stop_token st);
  void autoWorker(std::stop_token st);
  void flushWorker(std::stop_token st);
  void jsonlWorker(std::stop_token st);
  void ringSetWorker(std::stop_token st);
  void aggWorker(std::stop_token st);
  // Pings the service watchdog every quarter period while stuck() finds nothing.
  void watchdogWorker(std::stop_token st, std::chrono::nanoseconds period);
  // Why the daemon must no longer be called alive; nullopt while its work moves.
  std::optional<std::string> stuck(std::chrono::nanoseconds period) const;
  // The flush task is turning (or retrying a write).
  void beat();

  // JSONL tailing with the read-position state file.
  base::Status tailJSONL(std::stop_token st);
  DaemonState loadState() const;
  void saveState(int64_t offset, uint64_t inode) const;

  // Periodic maintenance.
  void runAggregation(int64_t now);
  void checkAlerts();
  void runRetention();
  void enforceSizeCap();
  void logStats();
  void checkRingDrops(intake::RingReader& reader);
  void checkRingSetDrops(intake::ringSet& set);
  // Drains an open single ring (ring and auto modes) until stopped (false) or until the ring
  // must be opened again (true): its file shrank or was rewritten, or the path now names
  // another file or none.
  bool readRingLoop(std::stop_token st, intake::RingReader& reader);
  // How often the single-ring modes look at the ring's path (and auto mode on JSONL for a
  // ring): the ring-set rescan period.
  std::chrono::nanoseconds ringRecheckEvery() const;

  // The flush task turns at least this often, whatever the flush period, so that the watchdog
  // task sees it alive, and an idle store notices a lost file.
  static constexpr std::chrono::seconds kFlushTurnEvery{5};
  // Drop checks of both ring modes run at most this often.
  static constexpr std::chrono::seconds kDropCheckEvery{10};

  config::DaemonConfig cfg_;
  // Every time the daemon reads or waits on; tests may put a fake clock here before Start.
  const base::Clock* clock_ = &base::RealClock();
  std::shared_ptr<storage::Storage> store_;
  storage::StorageOptions storeOptions_;  // tests shorten the busy time-out
  // Replaced whole under feedsMu_ (Subscribe, startShipper) and read through a copy of the
  // pointer: serve's request tasks may ingest while Start attaches the shipper's feed.
  using feedList = std::vector<std::shared_ptr<TraceFeed>>;
  mutable std::mutex feedsMu_;
  std::shared_ptr<const feedList> feeds_ = std::make_shared<const feedList>();
  mutable std::mutex shipperMu_;  // guards shipper_: the API may ask while Start attaches one
  std::shared_ptr<const CloudStatusProvider> shipper_;
  std::unique_ptr<control::ControlTable> control_;
  std::shared_ptr<cloud::Shipper> cloud_;
  std::shared_ptr<otlp::Exporter> otlp_;  // set under shipperMu_: the API may ask meanwhile

  std::atomic<int64_t> tracesRead_{0};
  std::atomic<int64_t> tracesStored_{0};
  std::atomic<int64_t> tracesFailed_{0};
  std::atomic<int64_t> bytesRead_{0};
  std::atomic<int64_t> ringDrops_{0};

  // Guards the batch and everything below up to the condition variable, and every
  // inputPosition; never held across storage, feed or file calls.
  mutable std::mutex mu_;
  std::vector<intake::Trace> batch_;
  std::vector<std::shared_ptr<inputPosition>> batchInputs_;
  uint64_t batchSeq_ = 1;
  size_t batchBytes_ = 0;  // the memory of batch_'s traces
  // Full batches for the flush task, oldest first; left for the final flush at a stop.
  std::deque<pendingBatch> queued_;
  // Traces read and not yet settled, and their memory: batch_, queued_ and those being written.
  size_t backlogTraces_ = 0;
  size_t backlogBytes_ = 0;
  // The input waits while backlogBytes_ is at least this (cfg_.BacklogMB).
  size_t backlogMax_ = 0;
  // Batches whose ring space was given back before they were stored (releaseRing): a failed
  // final flush loses them instead of leaving them to be read again.
  std::set<uint64_t> releasedEarly_;
  int writing_ = 0;          // batches taken for writing and not yet settled or handed back
  bool finalFailed_ = false; // a final attempt found storage unavailable
  bool stopped_ = false;     // the final flush is done: later traces cannot be stored
  std::deque<std::shared_ptr<ingestRequest>> ingestQueue_;
  size_t ingestQueued_ = 0;  // traces in ingestQueue_
  // The requests with a batch id, by key, from queueing to their answer.
  std::unordered_map<std::string, std::shared_ptr<ingestRequest>> ingestInFlight_;
  std::vector<std::shared_ptr<ingestRequest>> ingestSettled_;  // answers not yet called
  // The input has traces to read: set with each trace it batches, cleared when it finds
  // nothing and waits. While it is set, ingest transactions keep to their share of the writer.
  bool inputBacklog_ = false;
  // While the input has a backlog, the next ingest transaction starts no earlier than this:
  // the last one's end plus kInputShare times its length.
  base::Clock::MonoTime ingestNotBefore_{};
  std::condition_variable_any changed_;
  // Batches settled so far; changed under mu_, so a task waiting on changed_ sees it move.
  std::atomic<uint64_t> commitCount_{0};

  storeHealth health_;
  inputHealth inputs_;
  std::atomic<int64_t> flushBeat_{0};  // clock_->Monotonic() of the flush task's last turn
  // Notes an attempt to open the single ring (ring and auto modes): an existing ring that
  // cannot be opened is logged with what to change, once per cause, and shown by inputStatus.
  void noteRingOpen(const base::Error* err);

  int64_t lastAggBucket_ = 0;  // aggregation task only
  uint64_t lastDropCount_ = 0;  // input task only
  base::Clock::MonoTime lastDropCheck_{};  // input task only

  // Size cap (aggregation task only): the size check's period follows the write rate.
  friend class MaintenanceTest;
  void adaptSizeCheck(int64_t size, int64_t cap);
  // Deletes the oldest rows of the largest table groups until data is below the cap's target;
  // false when nothing could be deleted or a purge failed.
  bool purgeForSize(int64_t data, int64_t cap, int64_t used);
  static constexpr std::chrono::milliseconds kMinSizeCheckEvery{1000};
  static constexpr std::chrono::milliseconds kMaxSizeCheckEvery{60000};
  std::chrono::milliseconds sizeCheckEvery_{kMaxSizeCheckEvery};
  int64_t lastCheckedSize_ = -1;

  std::unique_ptr<intake::ringSet> rings_;  // glob mode only
  std::chrono::nanoseconds ringScanInterval_{0};  // 0 means 5 s
  std::chrono::nanoseconds retryDelay_{std::chrono::seconds(5)};  // after an input error
  // Waits between attempts to write a batch while storage is unavailable: doubling from the
  // first to the longest.
  std::chrono::nanoseconds storeRetryFirst_{std::chrono::milliseconds(100)};
  std::chrono::nanoseconds storeRetryMax_{std::chrono::seconds(5)};

  // The head of the JSONL file being read, written into the state file with its position.
  struct JsonlHead {
    uint64_t Inode = 0;
    int64_t Len = 0;
    uint64_t Sum = 0;
  };
  mutable std::mutex headMu_;  // guards head_ only
  JsonlHead head_;

  std::stop_source done_;
  struct requestStop {
    std::stop_source* done;
    void operator()() const { done->request_stop(); }
  };
  std::optional<std::stop_callback<requestStop>> stopLink_;  // the owner's stop ends the tasks
  std::vector<std::jthread> tasks_;
  bool started_ = false;
};

// The daemon's counters and input for the API.
class DaemonMetrics final : public MetricsProvider {
 public:
  explicit DaemonMetrics(const Daemon& d) : d_(d) {}
  int64_t BytesRead() const override { return d_.Counters().BytesRead; }
  InputStatus Input() const override { return d_.inputStatus(); }
  int64_t RingDrops() const override { return d_.Counters().RingDrops; }
  int64_t StoreBacklogBytes() const override { return d_.Counters().BacklogBytes; }
  int64_t StoreBacklogTraces() const override { return d_.Counters().BacklogTraces; }
  int64_t TracesFailed() const override { return d_.Counters().TracesFailed; }
  int64_t TracesRead() const override { return d_.Counters().TracesRead; }
  int64_t TracesStored() const override { return d_.Counters().TracesStored; }
  std::optional<std::string> StorageTrouble() const override { return d_.StorageTrouble(); }
  int64_t RecentRingDrops() const override { return d_.RecentRingDrops(); }

 private:
  const Daemon& d_;
};

// The shipper's status through the daemon; d may be null (no daemon in the process).
class DaemonCloud final : public CloudStatusProvider {
 public:
  explicit DaemonCloud(const Daemon* d) : d_(d) {}
  collector::CloudStatus CloudStatus() const override;
  collector::ExportStatus OtlpStatus() const override;

 private:
  const Daemon* d_;
};

// True when path is a glob pattern rather than a plain path.
bool IsGlobPattern(const std::string& path);

}  // namespace collector
