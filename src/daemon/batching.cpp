// Batching: traces gathered into batches that the task which filled them writes (or hands to the
// flush task when it must not block), kept and retried while storage is unavailable, and the
// read positions that wait for them.
#include <algorithm>
#include <utility>

#include "base/log.h"
#include "base/stop_wait.h"
#include "daemon/daemon.h"
#include "daemon/service_notify.h"

namespace collector {

using namespace std::chrono_literals;

namespace {

// Ingested traces that may wait for the flush task before more are dropped: what a storage
// outage can make the ingest endpoint hold in memory. Traces read from an input never count
// against it; they wait in the ring or the file instead.
constexpr size_t kMaxHandedOverTraces = 10000;

// The flush task turns at least this often, whatever the flush period, to feed the service
// watchdog (its period is a minute or more).
constexpr auto kAliveEvery = 10s;

}  // namespace

void Daemon::IngestTrace(intake::Trace t) {
  tracesRead_.fetch_add(1);
  addToBatch(std::move(t), {}, 0, /*handOver=*/true);
}

base::Status Daemon::IngestBatch(std::vector<intake::Trace> traces) {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return base::Error("the collector is stopping");
  }
  // Shutdown can still pass between the check and a trace below; that trace is counted as
  // failed like any late one.
  for (auto& t : traces) IngestTrace(std::move(t));
  return base::OkStatus();
}

void Daemon::addToBatch(intake::Trace t, const std::shared_ptr<inputPosition>& from, uint64_t pos,
                        bool handOver) {
  std::shared_ptr<const feedList> feeds;
  {
    std::lock_guard lock(feedsMu_);
    feeds = feeds_;
  }
  for (const auto& feed : *feeds) feed->OnTrace(t);
  std::optional<pendingBatch> full;
  size_t dropped = 0;
  bool late = false;
  {
    std::lock_guard lock(mu_);
    if (stopped_) {
      late = true;  // after the final flush nothing can be stored any more
      dropped = 1;
    } else {
      batch_.push_back(std::move(t));
      if (from) {
        from->held.try_emplace(batchSeq_, pos);  // the batch's first trace of this input
        if (std::find(batchInputs_.begin(), batchInputs_.end(), from) == batchInputs_.end()) {
          batchInputs_.push_back(from);
        }
        ++batchFromInputs_;
      }
      if (static_cast<int64_t>(batch_.size()) >= cfg_.BatchSize) {
        full = takeBatchLocked();
        if (!handOver) {
          ++writing_;
        } else {
          // Only a batch of ingested traces alone may be dropped: one holding an input's
          // positions would keep that input from ever moving on.
          if (full->inputs.empty() &&
              handedOverTraces_ + full->traces.size() > kMaxHandedOverTraces) {
            dropped = full->traces.size();
          } else {
            handedOverTraces_ += full->traces.size();
            handedOver_.push_back(std::move(*full));
            changed_.notify_all();
          }
          full.reset();
        }
      }
    }
  }
  if (dropped > 0) {
    tracesFailed_.fetch_add(static_cast<int64_t>(dropped));
    if (!late) health_.Dropped(dropped);
  }
  if (full) writeBatch(std::move(*full), done_.get_token());
}

Daemon::pendingBatch Daemon::takeBatchLocked() {
  pendingBatch b;
  b.seq = batchSeq_++;
  b.traces.swap(batch_);
  b.inputs.swap(batchInputs_);
  b.fromInputs = std::exchange(batchFromInputs_, 0);
  batch_.reserve(static_cast<size_t>(std::max<int64_t>(cfg_.BatchSize, 0)));
  return b;
}

void Daemon::flushBatch() {
  pendingBatch b;
  {
    std::lock_guard lock(mu_);
    if (batch_.empty()) return;
    b = takeBatchLocked();
    ++writing_;
  }
  writeBatch(std::move(b), done_.get_token());
}

void Daemon::writeBatch(pendingBatch b, std::stop_token st) {
  auto wait = storeRetryFirst_;
  for (;;) {
    base::Error err("");
    if (storeOnce(b, &err)) return;
    health_.Failed(err, b.traces.size(), clock_->Monotonic());
    if (st.stop_requested() || !base::WaitFor(st, wait, *clock_)) {
      // Stopping: the final flush makes the last attempt.
      std::lock_guard lock(mu_);
      handedOverTraces_ += b.traces.size();
      handedOver_.push_front(std::move(b));
      --writing_;
      changed_.notify_all();
      return;
    }
    wait = std::min(wait * 2, storeRetryMax_);
  }
}

bool Daemon::storeOnce(pendingBatch& b, base::Error* err) {
  auto res = store_->StoreBatch(b.traces);
  if (!res && base::KindOf(res.Err()) == base::ErrorKind::kUnavailable) {
    *err = res.Err();
    return false;  // nothing of the batch was committed
  }
  const auto n = static_cast<int64_t>(b.traces.size());
  int64_t stored = 0;
  if (res) {
    stored = *res;
    health_.Recovered(clock_->Monotonic());
  } else {
    // A fault that retrying would not mend: the batch is given up, as one bad trace would be.
    base::Log("Batch store error: {}", res.Err().Message());
  }
  tracesStored_.fetch_add(stored);
  if (stored < n) tracesFailed_.fetch_add(n - stored);
  // Freed before the commit is announced: an input that gives memory back to the system once
  // its lines are committed then finds these traces gone too.
  std::vector<intake::Trace>().swap(b.traces);
  settle(b);
  return true;
}

void Daemon::settle(pendingBatch& b) {
  std::lock_guard lock(mu_);
  for (const auto& in : b.inputs) in->held.erase(b.seq);
  --writing_;
  commitCount_.fetch_add(1);
  changed_.notify_all();
}

void Daemon::finalFlush(bool last) {
  std::vector<pendingBatch> left;
  bool attempt;
  {
    std::unique_lock lock(mu_);
    // A task still writing finishes its attempt, or hands its batch back, first.
    changed_.wait(lock, [&] { return writing_ == 0; });
    while (!handedOver_.empty()) {
      left.push_back(std::move(handedOver_.front()));
      handedOver_.pop_front();
    }
    handedOverTraces_ = 0;
    if (!batch_.empty()) left.push_back(takeBatchLocked());
    if (last) stopped_ = true;
    writing_ += static_cast<int>(left.size());
    attempt = !finalFailed_;
  }
  // One attempt per batch, and none once storage has turned out to be unavailable: a held lock
  // would otherwise cost a busy time-out per batch while the service manager waits.
  std::optional<base::Error> why;
  size_t kept = 0, lost = 0;
  for (pendingBatch& b : left) {
    base::Error err("");
    if (attempt && storeOnce(b, &err)) continue;
    if (attempt) why = err;
    attempt = false;
    kept += b.fromInputs;  // their positions stay held: read again at the next start
    lost += b.traces.size() - b.fromInputs;
    std::lock_guard lock(mu_);
    --writing_;
    changed_.notify_all();
  }
  if (why || kept + lost > 0) {
    {
      std::lock_guard lock(mu_);
      finalFailed_ = true;
    }
    tracesFailed_.fetch_add(static_cast<int64_t>(lost));
    base::Log("⚠️  Storage unavailable at shutdown{}{} — {} traces left to be read again at the next "
              "start, {} ingested traces lost",
              why ? ": " : "", why ? why->Message() : "", kept, lost);
  }
}

uint64_t Daemon::committedPosition(const inputPosition& in, uint64_t consumed) {
  std::lock_guard lock(mu_);
  if (in.held.empty()) return consumed;
  return std::min(consumed, in.held.begin()->second);
}

bool Daemon::waitAllCommitted(std::stop_token st, const inputPosition& in) {
  std::unique_lock lock(mu_);
  return changed_.wait(lock, st, [&] { return in.held.empty(); });
}

bool Daemon::waitOrCommit(std::stop_token st, std::chrono::nanoseconds d) {
  std::unique_lock lock(mu_);
  const uint64_t seen = commitCount_.load();
  changed_.wait_for(lock, st, d, [&] { return commitCount_.load() != seen; });
  return !st.stop_requested();
}

void Daemon::flushWorker(std::stop_token st) {
  base::Ticker flush(cfg_.FlushInterval, *clock_);
  base::Ticker stats(60s, *clock_);
  for (;;) {
    std::optional<pendingBatch> next;
    {
      std::unique_lock lock(mu_);
      // The tick times are on clock_, the condition variable waits on the system's steady
      // clock: it is given the time left.
      // Capped so that a long flush period still feeds the service watchdog below.
      const base::Clock::MonoTime::duration left =
          std::min<base::Clock::MonoTime::duration>(
              std::min(flush.Next(), stats.Next()) - clock_->Monotonic(), kAliveEvery);
      const bool handed =
          changed_.wait_for(lock, st, left, [&] { return !handedOver_.empty(); });
      if (st.stop_requested()) return;
      if (handed) {
        next = std::move(handedOver_.front());
        handedOver_.pop_front();
        handedOverTraces_ -= next->traces.size();
        ++writing_;
      }
    }
    if (next) writeBatch(std::move(*next), st);
    const auto now = clock_->Monotonic();
    if (flush.Due(now)) flushBatch();
    if (stats.Due(now) && !cfg_.Quiet) logStats();
    // A write stuck in the storage stops these pings, and systemd restarts the service.
    NotifyAlive();
  }
}

}  // namespace collector
