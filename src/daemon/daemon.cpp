// Daemon core: the input task choice, single-ring and auto modes, start and shutdown, and the
// adapters the API sees the daemon through.
#include "daemon/daemon.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <span>

#include "base/duration.h"
#include "base/log.h"
#include "base/stop_wait.h"
#include "base/version.h"
#include "daemon/service_notify.h"
#include "daemon/signals.h"
#include "intake/binary_decoder.h"
#include "intake/ring_access.h"

namespace collector {

using namespace std::chrono_literals;

using base::kVersion;

bool IsGlobPattern(const std::string& path) {
  return path.find_first_of("*?[") != std::string::npos;
}

namespace {

// Periods must be positive for the tickers and poll waits; a zero or negative value from the
// options or the file would otherwise spin or never fire, so it is replaced by the default.
template <class D>
void correctPeriod(D& value, D def, const char* what) {
  if (value > D::zero()) return;
  base::Log("⚠️  {} {} is not positive — using {}", what,
            base::FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(value)),
            base::FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(def)));
  value = def;
}

}  // namespace

storage::StorageOptions Daemon::StoreOptions(const config::DaemonConfig& cfg) {
  storage::StorageOptions o;
  // Up to 1 TiB; beyond that the product would overflow, and no disk needs it.
  if (cfg.WALMaxMB > 0) o.wal_max_bytes = std::min<int64_t>(cfg.WALMaxMB, int64_t{1} << 20) << 20;
  o.synchronous = storage::ParseSyncMode(cfg.Synchronous);
  if (cfg.RouteLimit > 0) o.route_limit = cfg.RouteLimit;
  return o;
}

Daemon::Daemon(config::DaemonConfig cfg) : cfg_(std::move(cfg)), storeOptions_(StoreOptions(cfg_)) {
  correctPeriod(cfg_.FlushInterval, std::chrono::nanoseconds(5s), "Flush interval");
  correctPeriod(cfg_.AggInterval, std::chrono::nanoseconds(60s), "Aggregation interval");
  if (cfg_.PollIntervalMs <= 0) {
    base::Log("⚠️  Poll interval {}ms is not positive — using 100ms", cfg_.PollIntervalMs);
    cfg_.PollIntervalMs = 100;
  }
  batch_.reserve(static_cast<size_t>(std::max<int64_t>(cfg_.BatchSize, 0)));
  const int64_t backlogMB = cfg_.BacklogMB > 0 ? cfg_.BacklogMB : config::kDefaultBacklogMB;
  backlogMax_ = static_cast<size_t>(std::min<int64_t>(backlogMB, int64_t{1} << 20)) << 20;
  if (IsGlobPattern(cfg_.SHMPath)) rings_ = std::make_unique<intake::ringSet>(cfg_.SHMPath);
}

Daemon::~Daemon() {
  done_.request_stop();
  tasks_.clear();  // jthreads join
}

DaemonCounters Daemon::Counters() const {
  DaemonCounters c{tracesRead_.load(), tracesStored_.load(), tracesFailed_.load(),
                   bytesRead_.load(), ringDrops_.load()};
  std::lock_guard lock(mu_);
  c.BacklogTraces = static_cast<int64_t>(backlogTraces_);
  c.BacklogBytes = static_cast<int64_t>(backlogBytes_);
  return c;
}

int Daemon::drainRing(intake::RingReader& reader, const std::shared_ptr<inputPosition>& pos,
                      int limit) {
  int taken = 0;
  intake::RingRecord rec;
  uint64_t seenCommits = commitCount_.load();
  const std::stop_token stopping = done_.get_token();
  for (; taken < limit && !stopping.stop_requested(); ++taken) {
    const uint64_t at = reader.Cursor();  // where this record starts, or the skipped bytes before it
    if (!reader.ReadRecord(&rec)) break;
    tracesRead_.fetch_add(1);
    if (rec.Type != 0) continue;
    intake::Trace t;
    const std::span payload(reinterpret_cast<const uint8_t*>(rec.Payload.data()),
                            rec.Payload.size());
    if (auto st = intake::DeserializeTrace(payload, reader.Version(), clock_->NowUnix(), &t); !st) {
      tracesFailed_.fetch_add(1);
      if (cfg_.Verbose) base::Log("Deserialize error: {}", st.Err().Message());
      continue;
    }
    addToBatch(std::move(t), pos, at, reader.Cursor());
    // A batch this task filled has just been written: release its space before reading on,
    // so that a crash during the rest of the burst (the next batch's write) cannot make those
    // records be read again.
    if (const uint64_t c = commitCount_.load(); c != seenCommits) {
      seenCommits = c;
      releaseRing(reader, *pos);
    }
  }
  return taken;
}

void Daemon::resumeRing(intake::RingReader& reader, inputPosition& pos, const std::string& path) {
  pos.name = "ring:" + path;
  pos.generation = static_cast<int64_t>(reader.Inode());
  {
    std::lock_guard lock(resumedMu_);
    if (!resumedRings_.insert(path).second) return;
  }
  auto saved = store_->LoadPosition(pos.name);
  if (!saved) {
    base::Log("Warning: stored position of ring buffer {} not read: {}", path,
              saved.Err().Message());
    return;
  }
  if (!saved->has_value() || (*saved)->generation != pos.generation) return;
  if (const uint64_t n = reader.SkipTo(static_cast<uint64_t>((*saved)->position)); n > 0) {
    base::Log("Ring buffer {}: {} bytes stored before the last stop skipped", path, n);
  }
}

void Daemon::releaseRing(intake::RingReader& reader, const inputPosition& pos) {
  const uint64_t read = reader.Cursor();
  uint64_t to = committedPosition(pos, read);
  // Space normally waits for the store, so that a crash reads again what was not stored. A ring
  // filling up behind a slow store would make its writers drop traces, though: what was read
  // is in the store queue, and its space is given back now (a crash before it is stored
  // loses it instead).
  // Not once stopping: what is not stored by then is left to the next start.
  if (to < read && !done_.get_token().stop_requested() &&
      reader.Stats().FillPct >= kReleaseUnstoredFill) {
    to = read;
    std::lock_guard lock(mu_);
    for (const auto& [seq, first] : pos.held) releasedEarly_.insert(seq);
  }
  reader.Commit(to);
}

void Daemon::finalDropCheck() {
  // The drop checks are spaced out; the last one must not be skipped, or the statistics line
  // would miss what the writers dropped since the previous check.
  lastDropCheck_ = clock_->Monotonic() - kDropCheckEvery;
}

namespace {

void logConnected(const intake::RingReader& r) {
  const auto s = r.Stats();
  base::Log("✅ Ring buffer connected: {} records, {} drops, {:.1f}% full", s.Records, s.Drops,
            s.FillPct);
}

// What is at a ring's path compared with the file a reader has open.
enum class RingPath { kSame, kGone, kReplaced };

RingPath lookAtRingPath(const std::string& path, uint64_t inode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return RingPath::kGone;
  return static_cast<uint64_t>(st.st_ino) == inode ? RingPath::kSame : RingPath::kReplaced;
}

}  // namespace

std::chrono::nanoseconds Daemon::ringRecheckEvery() const {
  return ringScanInterval_ > std::chrono::nanoseconds::zero() ? ringScanInterval_
                                                              : std::chrono::nanoseconds(5s);
}

bool Daemon::readRingLoop(std::stop_token st, intake::RingReader& reader) {
  // Ring space is released only once the batch holding its records is stored, so a crash
  // re-reads at most what was not committed.
  reader.DeferRelease();
  const auto pos = std::make_shared<inputPosition>();
  resumeRing(reader, *pos, cfg_.SHMPath);
  // Leaving a reader that is still usable: what it read is stored and released first, so the
  // next reader of the same file does not read it again.
  auto leave = [&] {
    flushBatch();
    if (waitAllCommitted(st, *pos)) releaseRing(reader, *pos);
  };
  auto lastLook = clock_->Monotonic();
  while (!st.stop_requested()) {
    // Another process may truncate or rewrite the file at any time: such a ring is given up
    // (a fault in the middle of a burst makes the reader lost too) and opened afresh.
    if (auto ok = reader.Check(); !ok) {
      base::Log("⚠️  Ring buffer {} is no longer usable ({}) — reopening when a valid one is there",
                cfg_.SHMPath, ok.Err().Message());
      leave();
      return !st.stop_requested();
    }
    const int n = drainRing(reader, pos, 100);
    releaseRing(reader, *pos);
    checkRingDrops(reader);
    if (reader.Lost()) continue;  // reported by the Check above

    const auto now = clock_->Monotonic();
    if (now - lastLook >= ringRecheckEvery()) {
      lastLook = now;
      const RingPath at = lookAtRingPath(cfg_.SHMPath, reader.Inode());
      if (at != RingPath::kSame) {
        // Its writers have moved on; what they left in the old file is read first.
        while (!st.stop_requested() && !reader.Lost() && drainRing(reader, pos, 100) > 0) {
        }
        leave();
        if (st.stop_requested()) break;
        if (at == RingPath::kReplaced) {
          base::Log("Ring buffer {} was recreated — reopening", cfg_.SHMPath);
        } else {
          base::Log("Ring buffer {} removed (file gone) — waiting for it to return", cfg_.SHMPath);
        }
        return true;
      }
    }
    if (n == 0 && !waitOrCommit(st, std::chrono::milliseconds(cfg_.PollIntervalMs))) break;
  }
  // Stopping: what is left is written (one attempt) before the ring space is released.
  finalFlush(/*last=*/false);
  releaseRing(reader, *pos);
  finalDropCheck();
  checkRingDrops(reader);
  return false;
}

void Daemon::noteRingOpen(const base::Error* err) {
  std::string fix = err != nullptr ? intake::RingAccessAdvice(cfg_.SHMPath, *err) : "";
  const std::string said = fix;
  if (!inputs_.Opened(cfg_.SHMPath, err, std::move(fix))) return;
  if (said.empty()) {
    base::Log("⚠️  Ring buffer {} not read: {}", cfg_.SHMPath, err->Message());
  } else {
    base::Log("⚠️  Ring buffer {} exists but cannot be opened: {} — {}", cfg_.SHMPath,
              err->Message(), said);
  }
}

void Daemon::ringWorker(std::stop_token st) {
  while (!st.stop_requested()) {
    auto r = intake::OpenRing(cfg_.SHMPath, *clock_);
    if (!r) {
      // A missing ring is retried quietly; one that exists but cannot be opened (permissions,
      // another collector holding it, a bad header) is said once per cause, as the operator
      // must act on it.
      noteRingOpen(&r.Err());
      if (!base::WaitFor(st, retryDelay_, *clock_)) return;
      continue;
    }
    noteRingOpen(nullptr);
    logConnected(*r);
    const bool reopen = readRingLoop(st, *r);
    r->Close();
    if (!reopen) return;
  }
}

void Daemon::autoWorker(std::stop_token st) {
  auto r = intake::OpenRing(cfg_.SHMPath, *clock_);
  if (r) {
    logConnected(*r);
    base::Log("   Reading from ring buffer ({})", cfg_.SHMPath);
    const bool reopen = readRingLoop(st, *r);
    r->Close();
    if (reopen) ringWorker(st);  // once on the ring, a re-created ring is followed as in ring mode
    return;
  }
  base::Log("⚠️  Ring buffer not available ({}) — falling back to JSONL", r.Err().Message());
  noteRingOpen(&r.Err());
  base::Log("   Reading from {}", cfg_.JSONLPath);

  // A collector started before PHP has created its ring, or before the ring could be opened,
  // must not read JSONL for ever: a watcher keeps trying the ring and, once it opens, stops the
  // JSONL reading (which saves its position as on shutdown) so that the task moves to the ring.
  std::stop_source jsonlStop;
  std::stop_callback forward(st, [&] { jsonlStop.request_stop(); });
  std::atomic<bool> ringFound{false};
  std::jthread watcher([&](std::stop_token wst) {
    while (base::WaitFor(wst, ringRecheckEvery(), *clock_)) {
      auto again = intake::OpenRing(cfg_.SHMPath);  // closed again at once; the task reopens it
      if (!again) {
        noteRingOpen(&again.Err());
        continue;
      }
      ringFound = true;
      jsonlStop.request_stop();
      return;
    }
  });
  const std::stop_token jst = jsonlStop.get_token();

  bool waitingLogged = false;
  while (!jst.stop_requested()) {
    auto res = tailJSONL(jst);
    if (res) {
      waitingLogged = false;
      continue;
    }
    if (base::IsNotExist(res.Err())) {
      if (!waitingLogged) {
        if (inputs_.IsUnreadable(cfg_.SHMPath)) {
          // Not a fresh install: PHP writes its ring, which the collector may not open.
          base::Log("   Waiting for {} — no trace written there yet; the ring buffer {} exists "
                    "but cannot be opened (see above for what to change).",
                    cfg_.JSONLPath, cfg_.SHMPath);
        } else {
          base::Log(
              "   Waiting for {} — PHP has not written a trace yet. This is normal on a fresh "
              "install; make one request to your site.",
              cfg_.JSONLPath);
        }
        waitingLogged = true;
      }
    } else {
      waitingLogged = false;
      base::Log("JSONL error: {} — retrying in 5s", res.Err().Message());
    }
    if (!base::WaitFor(jst, retryDelay_, *clock_)) break;
  }
  watcher.request_stop();
  watcher.join();
  inputs_.Opened(cfg_.JSONLPath, nullptr);  // no longer read
  if (st.stop_requested() || !ringFound) return;
  base::Log("✅ Ring buffer {} appeared — switching from JSONL to the ring", cfg_.SHMPath);
  ringWorker(st);
}

void Daemon::jsonlWorker(std::stop_token st) {
  while (!st.stop_requested()) {
    auto res = tailJSONL(st);
    if (res) continue;
    base::Log("JSONL tail error: {} — retrying in 5s", res.Err().Message());
    if (!base::WaitFor(st, retryDelay_, *clock_)) return;
  }
}

void Daemon::startReader() {
  using Worker = void (Daemon::*)(std::stop_token);
  Worker w = &Daemon::autoWorker;
  // A glob of rings is read as a ring set in both ring modes.
  switch (config::ParseInputMode(cfg_.Mode)) {
    case config::InputMode::kJSONL:
      w = &Daemon::jsonlWorker;
      break;
    case config::InputMode::kRing:
      w = rings_ ? &Daemon::ringSetWorker : &Daemon::ringWorker;
      break;
    case config::InputMode::kAuto:
      w = rings_ ? &Daemon::ringSetWorker : &Daemon::autoWorker;
      break;
  }
  tasks_.emplace_back([this, w] { (this->*w)(done_.get_token()); });
}

InputStatus Daemon::inputStatus() const {
  InputStatus s{cfg_.Mode, cfg_.SHMPath, cfg_.JSONLPath, rings_ != nullptr, std::nullopt, {}};
  if (rings_) {
    std::vector<RingStatus>& out = s.Rings.emplace();
    for (intake::RingStatus& r : rings_->status())
      out.push_back({std::move(r.Path), r.Version, r.Records, r.Drops, r.FillPct});
    for (intake::RingProblem& p : rings_->problems())
      s.Unreadable.push_back({std::move(p.Path), std::move(p.Error), std::move(p.Fix)});
  }
  for (InputProblem& p : inputs_.Unreadable()) s.Unreadable.push_back(std::move(p));
  return s;
}

void Daemon::Subscribe(std::shared_ptr<TraceFeed> feed) {
  std::lock_guard lock(feedsMu_);
  auto next = std::make_shared<feedList>(*feeds_);
  next->push_back(std::move(feed));
  feeds_ = std::move(next);
}

void Daemon::AttachShipperStatus(std::shared_ptr<const CloudStatusProvider> shipper) {
  std::lock_guard lk(shipperMu_);
  shipper_ = std::move(shipper);
}

std::optional<collector::CloudStatus> Daemon::ShipperStatus() const {
  std::shared_ptr<const CloudStatusProvider> s;
  {
    std::lock_guard lk(shipperMu_);
    s = shipper_;
  }
  if (!s) return std::nullopt;
  return s->CloudStatus();
}

std::optional<collector::ExportStatus> Daemon::ExporterStatus() const {
  std::shared_ptr<otlp::Exporter> e;
  {
    std::lock_guard lk(shipperMu_);
    e = otlp_;
  }
  if (!e) return std::nullopt;
  return e->Status();
}

collector::ExportStatus DaemonCloud::OtlpStatus() const {
  if (d_ == nullptr) return {};
  if (auto s = d_->ExporterStatus()) return *s;
  collector::ExportStatus s;
  s.Enabled = !d_->Settings().Otlp.Endpoint.empty();
  if (s.Enabled) s.LastError = "exporter not started";
  return s;
}

collector::CloudStatus DaemonCloud::CloudStatus() const {
  if (d_ != nullptr) {
    if (auto s = d_->ShipperStatus()) return *s;
  }
  collector::CloudStatus s;
  s.Enabled = d_ != nullptr && d_->Settings().Cloud.Enabled;
  if (s.Enabled) s.LastError = "shipper not started";
  return s;
}

base::Status Daemon::Start(std::stop_token stop) {
  if (!store_) {
    auto st = storage::OpenStorage(cfg_.DBPath, storeOptions_);
    if (!st) return base::Wrap("open storage", std::move(st).Err());
    store_ = std::move(*st);
  }
  startShipper();
  if (stop.stop_possible()) stopLink_.emplace(stop, requestStop{&done_});
  tasks_.emplace_back([this] { flushWorker(done_.get_token()); });
  tasks_.emplace_back([this] { aggWorker(done_.get_token()); });
  if (const auto period = WatchdogPeriod(); period > period.zero()) {
    beat();
    tasks_.emplace_back([this, period] { watchdogWorker(done_.get_token(), period); });
  }
  startReader();
  started_ = true;
  return base::OkStatus();
}

void Daemon::Shutdown(std::string_view stoppedLine) {
  done_.request_stop();
  tasks_.clear();  // joins every task
  if (!started_) return;
  started_ = false;
  finalFlush(/*last=*/true);
  stopShipper();
  logStats();
  base::LogLine(stoppedLine);
  // Closed rather than released: a request that still arrives through IngestBatch (serve's
  // request tasks may outlive the daemon) is refused and never meets a released store.
  if (auto st = store_->Close(); !st) base::Log("Warning: close storage: {}", st.Err().Message());
}

base::Status Daemon::Run() {
  base::Log("🔦 Vembra Collector Daemon v{}", kVersion);
  base::Log("   Mode:      {}", cfg_.Mode);
  base::Log("   Database:  {}", cfg_.DBPath);
  base::Log("   Batch:     {} / {} flush", cfg_.BatchSize, base::FormatDuration(cfg_.FlushInterval));
  base::Log("   Agg:       every {}", base::FormatDuration(cfg_.AggInterval));
  base::Log("   Retention: {} days, cap {} MB", cfg_.RetentionDays, cfg_.RetentionMaxMB);

  if (auto st = Start(); !st) return st;
  base::Log("   Collecting... (send SIGTERM to stop)");
  NotifyReady(fmt::format("Collecting into {}", cfg_.DBPath));
  WaitForStopSignal();
  NotifyStopping();
  Shutdown();
  return base::OkStatus();
}

}  // namespace collector
