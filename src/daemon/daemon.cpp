// Daemon core: batching, the input task choice, single-ring and auto modes, signals, shutdown.
#include "daemon/daemon.h"

#include <signal.h>
#include <string.h>

#include "base/duration.h"
#include "base/log.h"
#include "base/stop_wait.h"
#include "base/version.h"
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

void Daemon::IngestTrace(intake::Trace t) {
  tracesRead_.fetch_add(1);
  addToBatch(std::move(t));
}

void Daemon::addToBatch(intake::Trace t) {
  size_t n;
  {
    std::lock_guard lock(mu_);
    batch_.push_back(std::move(t));
    n = batch_.size();
  }
  if (static_cast<int64_t>(n) >= cfg_.BatchSize) flushBatch();
}

void Daemon::flushBatch() {
  std::vector<intake::Trace> taken;
  {
    std::lock_guard lock(mu_);
    if (batch_.empty()) return;
    taken.swap(batch_);
    batch_.reserve(static_cast<size_t>(std::max<int64_t>(cfg_.BatchSize, 0)));
  }
  // Storage logs and skips a trace it cannot write; what it did not store counts as failed.
  auto result = store_->StoreBatch(taken);
  if (!result) base::Log("Warning: failed to store batch: {}", result.Err().Message());
  const int stored = result.Ok() ? *result : 0;
  tracesStored_.fetch_add(stored);
  if (static_cast<size_t>(stored) < taken.size()) {
    tracesFailed_.fetch_add(static_cast<int64_t>(taken.size()) - stored);
  }
}

int Daemon::drainRing(intake::RingReader& reader, int limit) {
  int taken = 0;
  intake::RingRecord rec;
  for (; taken < limit && reader.ReadRecord(&rec); ++taken) {
    tracesRead_.fetch_add(1);
    if (rec.Type != 0) continue;
    intake::Trace t;
    if (auto st = intake::DeserializeTrace(rec.Payload, reader.Version(), &t); !st) {
      tracesFailed_.fetch_add(1);
      if (cfg_.Verbose) base::Log("Deserialize error: {}", st.Err().Message());
      continue;
    }
    addToBatch(std::move(t));
  }
  return taken;
}

void Daemon::readRingLoop(std::stop_token st, intake::RingReader& reader) {
  while (!st.stop_requested()) {
    const int n = drainRing(reader, 100);
    checkRingDrops(reader);
    if (n == 0 && !base::WaitFor(st, std::chrono::milliseconds(cfg_.PollIntervalMs))) break;
  }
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

void Daemon::flushWorker(std::stop_token st) {
  base::Ticker flush(cfg_.FlushInterval);
  base::Ticker stats(60s);
  while (base::WaitUntil(st, std::min(flush.Next(), stats.Next()))) {
    const auto now = std::chrono::steady_clock::now();
    if (flush.Due(now)) flushBatch();
    if (stats.Due(now) && !cfg_.Quiet) logStats();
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

base::Status Daemon::Start() {
  auto st = storage::OpenStorage(cfg_.DBPath);
  if (!st) return base::Wrap("open storage", std::move(st).Err());
  store_ = std::move(*st);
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
  flushBatch();
  logStats();
  base::Log("Daemon stopped cleanly");
  // Closed rather than released: a trace that still arrives through IngestTrace (serve's
  // request tasks may outlive the daemon) then fails to store and is counted, instead of
  // meeting a released store.
  if (auto st = store_->Close(); !st) base::Log("Warning: close storage: {}", st.Err().Message());
}

void Daemon::BlockStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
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

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    if (sig == SIGHUP) {
      base::Log("SIGHUP — reloading (no-op for now)");
      continue;
    }
    base::Log("Signal {} — graceful shutdown", sig == SIGINT ? "interrupt" : "terminated");
    break;
  }
  Shutdown();
  return base::OkStatus();
}

}  // namespace collector
