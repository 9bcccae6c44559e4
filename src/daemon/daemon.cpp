// Daemon core: the input task choice, single-ring and auto modes, start and shutdown, and the
// adapters the API sees the daemon through.
#include "daemon/daemon.h"

#include "base/duration.h"
#include "base/log.h"
#include "base/stop_wait.h"
#include "base/version.h"
#include "daemon/signals.h"
#include "intake/binary_decoder.h"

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

Daemon::Daemon(config::DaemonConfig cfg) : cfg_(std::move(cfg)) {
  correctPeriod(cfg_.FlushInterval, std::chrono::nanoseconds(5s), "Flush interval");
  correctPeriod(cfg_.AggInterval, std::chrono::nanoseconds(60s), "Aggregation interval");
  if (cfg_.PollIntervalMs <= 0) {
    base::Log("⚠️  Poll interval {}ms is not positive — using 100ms", cfg_.PollIntervalMs);
    cfg_.PollIntervalMs = 100;
  }
  batch_.reserve(static_cast<size_t>(std::max<int64_t>(cfg_.BatchSize, 0)));
  if (IsGlobPattern(cfg_.SHMPath)) rings_ = std::make_unique<intake::ringSet>(cfg_.SHMPath);
}

Daemon::~Daemon() {
  done_.request_stop();
  tasks_.clear();  // jthreads join
}

DaemonCounters Daemon::Counters() const {
  return {tracesRead_.load(), tracesStored_.load(), tracesFailed_.load(), bytesRead_.load(),
          ringDrops_.load()};
}

int Daemon::drainRing(intake::RingReader& reader, const std::shared_ptr<inputPosition>& pos,
                      int limit) {
  int taken = 0;
  intake::RingRecord rec;
  for (; taken < limit; ++taken) {
    const uint64_t at = reader.Cursor();  // where this record starts, or the skipped bytes before it
    if (!reader.ReadRecord(&rec)) break;
    tracesRead_.fetch_add(1);
    if (rec.Type != 0) continue;
    intake::Trace t;
    if (auto st = intake::DeserializeTrace(rec.Payload, reader.Version(), &t); !st) {
      tracesFailed_.fetch_add(1);
      if (cfg_.Verbose) base::Log("Deserialize error: {}", st.Err().Message());
      continue;
    }
    addToBatch(std::move(t), pos, at);
  }
  return taken;
}

void Daemon::releaseRing(intake::RingReader& reader, const inputPosition& pos) {
  reader.Commit(committedPosition(pos, reader.Cursor()));
}

void Daemon::finalDropCheck() {
  // The drop checks are spaced out; the last one must not be skipped, or the statistics line
  // would miss what the writers dropped since the previous check.
  lastDropCheck_ = std::chrono::steady_clock::now() - kDropCheckEvery;
}

void Daemon::readRingLoop(std::stop_token st, intake::RingReader& reader) {
  // Ring space is released only once the batch holding its records is stored, so a crash
  // re-reads at most what was not committed.
  reader.DeferRelease();
  const auto pos = std::make_shared<inputPosition>();
  while (!st.stop_requested()) {
    const int n = drainRing(reader, pos, 100);
    releaseRing(reader, *pos);
    checkRingDrops(reader);
    if (n == 0 && !waitOrCommit(st, std::chrono::milliseconds(cfg_.PollIntervalMs))) break;
  }
  finalFlush(/*last=*/false);
  releaseRing(reader, *pos);
  finalDropCheck();
  checkRingDrops(reader);
}

namespace {
void logConnected(const intake::RingReader& r) {
  const auto s = r.Stats();
  base::Log("✅ Ring buffer connected: {} records, {} drops, {:.1f}% full", s.Records, s.Drops,
            s.FillPct);
}
}  // namespace

void Daemon::ringWorker(std::stop_token st) {
  while (!st.stop_requested()) {
    auto r = intake::OpenRing(cfg_.SHMPath);
    if (r) {
      logConnected(*r);
      readRingLoop(st, *r);  // once open, the reader serves for the life of the task
      return;
    }
    if (!base::WaitFor(st, retryDelay_)) return;
  }
}

void Daemon::autoWorker(std::stop_token st) {
  auto r = intake::OpenRing(cfg_.SHMPath);
  if (r) {
    logConnected(*r);
    base::Log("   Reading from ring buffer ({})", cfg_.SHMPath);
    readRingLoop(st, *r);
    return;
  }
  base::Log("⚠️  Ring buffer not available ({}) — falling back to JSONL", r.Err().Message());
  base::Log("   Reading from {}", cfg_.JSONLPath);
  bool waitingLogged = false;
  while (!st.stop_requested()) {
    auto res = tailJSONL(st);
    if (res) {
      waitingLogged = false;
      continue;
    }
    if (base::IsNotExist(res.Err())) {
      if (!waitingLogged) {
        base::Log(
            "   Waiting for {} — PHP has not written a trace yet. This is normal on a fresh "
            "install; make one request to your site.",
            cfg_.JSONLPath);
        waitingLogged = true;
      }
    } else {
      waitingLogged = false;
      base::Log("JSONL error: {} — retrying in 5s", res.Err().Message());
    }
    if (!base::WaitFor(st, retryDelay_)) return;
  }
}

void Daemon::jsonlWorker(std::stop_token st) {
  while (!st.stop_requested()) {
    auto res = tailJSONL(st);
    if (res) continue;
    base::Log("JSONL tail error: {} — retrying in 5s", res.Err().Message());
    if (!base::WaitFor(st, retryDelay_)) return;
  }
}

void Daemon::startReader() {
  using Worker = void (Daemon::*)(std::stop_token);
  Worker w;
  if (cfg_.Mode == "jsonl") {
    w = &Daemon::jsonlWorker;
  } else if (rings_) {
    w = &Daemon::ringSetWorker;
  } else if (cfg_.Mode == "ring") {
    w = &Daemon::ringWorker;
  } else {
    w = &Daemon::autoWorker;
  }
  tasks_.emplace_back([this, w] { (this->*w)(done_.get_token()); });
}

InputStatus Daemon::inputStatus() const {
  InputStatus s{cfg_.Mode, cfg_.SHMPath, cfg_.JSONLPath, rings_ != nullptr, std::nullopt};
  if (rings_) s.Rings = rings_->status();
  return s;
}

void Daemon::Subscribe(std::shared_ptr<TraceFeed> feed) { feeds_.push_back(std::move(feed)); }

void Daemon::AttachShipperStatus(std::shared_ptr<const CloudStatusProvider> shipper) {
  shipper_ = std::move(shipper);
}

std::optional<cloud::CloudStatus> Daemon::ShipperStatus() const {
  if (!shipper_) return std::nullopt;
  return shipper_->CloudStatus();
}

cloud::CloudStatus DaemonCloud::CloudStatus() const {
  if (d_ != nullptr) {
    if (auto s = d_->ShipperStatus()) return *s;
  }
  cloud::CloudStatus s;
  s.Enabled = d_ != nullptr && d_->Settings().Cloud.Enabled;
  if (s.Enabled) s.LastError = "shipper not started";
  return s;
}

base::Status Daemon::Start(std::stop_token stop) {
  auto st = storage::OpenStorage(cfg_.DBPath);
  if (!st) return base::Wrap("open storage", std::move(st).Err());
  store_ = std::move(*st);
  if (stop.stop_possible()) stopLink_.emplace(stop, requestStop{&done_});
  tasks_.emplace_back([this] { flushWorker(done_.get_token()); });
  tasks_.emplace_back([this] { aggWorker(done_.get_token()); });
  startReader();
  started_ = true;
  return base::OkStatus();
}

void Daemon::Shutdown() {
  done_.request_stop();
  tasks_.clear();  // joins every task
  if (!started_) return;
  started_ = false;
  finalFlush(/*last=*/true);
  logStats();
  base::Log("Daemon stopped cleanly");
  // Closed rather than released: a trace that still arrives through IngestTrace (serve's
  // request tasks may outlive the daemon) is counted as failed and never meets a released store.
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
  WaitForStopSignal();
  Shutdown();
  return base::OkStatus();
}

}  // namespace collector
