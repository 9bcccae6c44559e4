// The collector service: one input task feeding batches into storage, a flush task, and a
// maintenance task for aggregation, alerts, retention and the size cap.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "daemon/ports.h"
#include "intake/ring_reader.h"
#include "intake/ring_set.h"
#include "intake/trace.h"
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
};

class Daemon {
 public:
  explicit Daemon(config::DaemonConfig cfg);  // NewDaemon
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // The whole life of the daemon command: banner, open storage, start the tasks, wait for
  // SIGINT/SIGTERM (SIGHUP only logs), then shut down in order. The caller must have blocked
  // those signals in every thread (BlockStopSignals) before any thread was started.
  base::Status Run();

  // Opens the storage and starts the flush, aggregation and input tasks. Shutdown reverses
  // it: stop the tasks, write the last batch, log statistics, close the storage.
  base::Status Start();
  void Shutdown();

  // Entry for traces that arrive through the ingest endpoint.
  void IngestTrace(intake::Trace t);

  InputStatus inputStatus() const;
  DaemonCounters Counters() const;

  // Blocks SIGINT, SIGTERM and SIGHUP in the calling thread, so that threads started later
  // inherit the mask and Run can wait for them synchronously.
  static void BlockStopSignals();

 private:
  friend class DaemonTest;

  void startReader();
  void addToBatch(intake::Trace t);
  void flushBatch();
  int drainRing(intake::RingReader& reader, int limit);

  void ringWorker(std::stop_token st);
  void autoWorker(std::stop_token st);
  void flushWorker(std::stop_token st);
  void jsonlWorker(std::stop_token st);
  void ringSetWorker(std::stop_token st);
  void aggWorker(std::stop_token st);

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

  // Drop checks of both ring modes run at most this often.
  static constexpr std::chrono::seconds kDropCheckEvery{10};

  config::DaemonConfig cfg_;
  std::shared_ptr<storage::Storage> store_;

  std::atomic<int64_t> tracesRead_{0};
  std::atomic<int64_t> tracesStored_{0};
  std::atomic<int64_t> tracesFailed_{0};
  std::atomic<int64_t> bytesRead_{0};
  std::atomic<int64_t> ringDrops_{0};

  std::mutex mu_;  // guards batch_ only; never held across storage calls
  std::vector<intake::Trace> batch_;

  int64_t lastAggBucket_ = 0;  // aggregation task only
  uint64_t lastDropCount_ = 0;  // input task only
  std::chrono::steady_clock::time_point lastDropCheck_{};  // input task only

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

  // The head of the JSONL file being read, written into the state file with its position.
  struct JsonlHead {
    uint64_t Inode = 0;
    int64_t Len = 0;
    uint64_t Sum = 0;
  };
  mutable std::mutex headMu_;  // guards head_ only
  JsonlHead head_;

  std::stop_source done_;
  std::vector<std::jthread> tasks_;
  bool started_ = false;
};

// True when path is a glob pattern rather than a plain path.
bool IsGlobPattern(const std::string& path);

}  // namespace collector
