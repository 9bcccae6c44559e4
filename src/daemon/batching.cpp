// Batching: traces gathered into batches, queued in memory for the flush task, which writes them
// (retrying while storage is unavailable), and the read positions that wait for them; ingest
// requests queued for the same task, written together and answered with their commit.
#include <algorithm>
#include <future>
#include <utility>

#include "base/log.h"
#include "base/stop_wait.h"
#include "daemon/daemon.h"
#include "intake/fingerprint.h"

namespace collector {

using namespace std::chrono_literals;

namespace {

size_t textBytes(const std::string& s) {
  return s.capacity() > 15 ? s.capacity() + 1 : 0;  // short texts live inside the string
}

size_t framesBytes(const std::vector<intake::Frame>& bt) {
  size_t n = bt.capacity() * sizeof(intake::Frame);
  for (const auto& f : bt) n += textBytes(f.File);
  return n;
}

// The memory a decoded trace holds: itself and the texts and lists it owns.
size_t traceBytes(const intake::Trace& t) {
  size_t n = sizeof(t);
  for (const std::string* s : {&t.ID, &t.Host, &t.Method, &t.URI, &t.URIFp, &t.App, &t.Docroot,
                               &t.SiteID, &t.Level, &t.PhpVer})
    n += textBytes(*s);
  n += t.Marks.capacity() * sizeof(intake::Mark);
  for (const auto& m : t.Marks) n += textBytes(m.Name);
  n += t.Errors.capacity() * sizeof(intake::Error);
  for (const auto& e : t.Errors) n += textBytes(e.Type) + textBytes(e.Msg);
  n += t.Queries.capacity() * sizeof(intake::Query);
  for (const auto& q : t.Queries) n += textBytes(q.SQL) + textBytes(q.Fingerprint) + framesBytes(q.BT);
  n += t.HTTPCalls.capacity() * sizeof(intake::HTTP);
  for (const auto& h : t.HTTPCalls) n += textBytes(h.URL) + framesBytes(h.BT);
  n += t.Components.capacity() * sizeof(intake::Component);
  for (const auto& c : t.Components) n += textBytes(c.Name);
  return n;
}

}  // namespace

base::Result<IngestResult> Daemon::IngestBatch(std::vector<intake::Trace> traces,
                                               std::string batch_key) {
  std::promise<base::Result<IngestResult>> outcome;
  auto got = outcome.get_future();
  IngestBatchAsync(std::move(traces), std::move(batch_key),
                   [&outcome](base::Result<IngestResult> r) { outcome.set_value(std::move(r)); });
  return got.get();
}

void Daemon::IngestBatchAsync(std::vector<intake::Trace> traces, std::string batch_key,
                              IngestDone done) {
  for (intake::Trace& t : traces) intake::FillFingerprints(t);
  auto req = std::make_shared<ingestRequest>();
  req->traces = std::move(traces);
  req->key = std::move(batch_key);
  req->answer = std::move(done);
  req->deadline = std::chrono::steady_clock::now() + kIngestWait;
  {
    std::lock_guard lock(mu_);
    expireIngestLocked();
    enqueueIngestLocked(req);
  }
  answerIngest();
}

void Daemon::enqueueIngestLocked(const std::shared_ptr<ingestRequest>& req) {
  using base::ErrorKind;
  if (stopped_ || done_.get_token().stop_requested()) {
    req->err = base::Error("the collector is stopping", ErrorKind::kUnavailable);
    return finishIngestLocked(req);
  }
  // An earlier request with the same id is settled first: when it is committed, this one is
  // found a duplicate in the database; when it failed, this one is written.
  if (!req->key.empty()) {
    if (auto it = ingestInFlight_.find(req->key); it != ingestInFlight_.end()) {
      it->second->after.push_back(req);
      return;
    }
  }
  const size_t n = req->traces.size();
  if (ingestQueued_ + n > kMaxQueuedIngest && !ingestQueue_.empty()) {
    req->err = base::Error("the writer's queue is full", ErrorKind::kUnavailable);
    return finishIngestLocked(req);
  }
  ingestQueue_.push_back(req);
  ingestQueued_ += n;
  if (!req->key.empty()) ingestInFlight_[req->key] = req;
  changed_.notify_all();
}

void Daemon::expireIngestLocked() {
  const auto now = std::chrono::steady_clock::now();
  for (auto it = ingestQueue_.begin(); it != ingestQueue_.end();) {
    const std::shared_ptr<ingestRequest> r = *it;
    if (r->deadline > now) {
      ++it;
      continue;
    }
    it = ingestQueue_.erase(it);
    ingestQueued_ -= r->traces.size();
    r->err = base::Error("not written within 10s", base::ErrorKind::kUnavailable);
    finishIngestLocked(r);
  }
}

void Daemon::answerIngest() {
  std::vector<std::shared_ptr<ingestRequest>> settled;
  {
    std::lock_guard lock(mu_);
    settled.swap(ingestSettled_);
  }
  for (const auto& r : settled) {
    try {
      if (r->err) {
        r->answer(*r->err);
      } else {
        r->answer(r->result);
      }
    } catch (const std::exception& e) {
      base::Log("Warning: answering an ingest request: {}", e.what());
    } catch (...) {
      base::Log("Warning: answering an ingest request failed");
    }
  }
}

void Daemon::finishIngestLocked(const std::shared_ptr<ingestRequest>& r) {
  r->done = true;
  if (!r->key.empty()) {
    if (auto it = ingestInFlight_.find(r->key); it != ingestInFlight_.end() && it->second == r) {
      ingestInFlight_.erase(it);
    }
  }
  if (r->answer) ingestSettled_.push_back(r);
  for (const auto& next : std::exchange(r->after, {})) enqueueIngestLocked(next);
  changed_.notify_all();
}

void Daemon::refuseIngestLocked(const base::Error& err) {
  // Requests waiting behind a refused one come into the queue as it is answered: refused too.
  while (!ingestQueue_.empty()) {
    auto queued = std::exchange(ingestQueue_, {});
    ingestQueued_ = 0;
    for (const auto& r : queued) {
      r->err = err;
      finishIngestLocked(r);
    }
  }
}

bool Daemon::ingestDueLocked(base::Clock::MonoTime now) const {
  return !ingestQueue_.empty() && (!inputBacklog_ || now >= ingestNotBefore_);
}

void Daemon::writeIngest() {
  writeIngestGroup();
  answerIngest();
}

void Daemon::writeIngestGroup() {
  std::vector<std::shared_ptr<ingestRequest>> group;
  size_t total = 0;
  const auto started = clock_->Monotonic();
  {
    std::lock_guard lock(mu_);
    expireIngestLocked();
    if (!ingestDueLocked(started)) return;
    while (!ingestQueue_.empty() &&
           (group.empty() || total + ingestQueue_.front()->traces.size() <= kIngestPerCommit)) {
      auto r = std::move(ingestQueue_.front());
      ingestQueue_.pop_front();
      r->taken = true;
      total += r->traces.size();
      group.push_back(std::move(r));
    }
    ingestQueued_ -= total;
    if (group.empty()) return;
    changed_.notify_all();
  }
  std::vector<storage::Storage::IngestPart> parts;
  parts.reserve(group.size());
  for (const auto& r : group) parts.push_back({&r->traces, r->key});
  const uint64_t ticket = expectExport();
  auto res = store_->StoreIngest(parts);
  if (res) {
    health_.Recovered(clock_->Monotonic());
    std::shared_ptr<const feedList> feeds;
    {
      std::lock_guard lock(feedsMu_);
      feeds = feeds_;
    }
    for (size_t i = 0; i < group.size(); i++) {
      const auto& got = (*res)[i];
      ingestRequest& r = *group[i];
      r.result = {got.stored, got.duplicate};
      if (got.duplicate) continue;
      const auto sent = static_cast<int64_t>(r.traces.size());
      tracesRead_.fetch_add(sent);
      tracesStored_.fetch_add(got.stored);
      if (got.stored < sent) tracesFailed_.fetch_add(sent - got.stored);
      // Which trace failed on its own is not known here: the feeds get a request whole or not
      // at all.
      if (got.stored == sent) {
        for (const auto& t : r.traces) {
          for (const auto& feed : *feeds) feed->OnTrace(t);
        }
        exportStored(std::move(r.traces), got.ids);  // the sender reads only its result
      }
    }
  } else if (base::KindOf(res.Err()) == base::ErrorKind::kUnavailable) {
    health_.Refused(res.Err(), total, clock_->Monotonic());
  } else {
    base::Log("Ingest store error: {}", res.Err().Message());
  }
  if (ticket != 0) exporter()->Forget(ticket);  // every part is observed, or never will be
  std::lock_guard lock(mu_);
  const auto ended = clock_->Monotonic();
  ingestNotBefore_ = ended + kInputShare * (ended - started);
  for (const auto& r : group) {
    if (!res) r->err = base::Error(res.Err().Message(), base::ErrorKind::kUnavailable);
    finishIngestLocked(r);
  }
}

void Daemon::addToBatch(intake::Trace t, const std::shared_ptr<inputPosition>& from,
                        uint64_t pos, uint64_t end) {
  // Once here, for storage and every feed's copy.
  intake::FillFingerprints(t);
  std::shared_ptr<const feedList> feeds;
  {
    std::lock_guard lock(feedsMu_);
    feeds = feeds_;
  }
  for (const auto& feed : *feeds) feed->OnTrace(t);
  const size_t bytes = traceBytes(t);
  std::unique_lock lock(mu_);
  // A store that fell this far behind holds the input here: what is not read yet waits in the
  // file or the ring (whose writers count drops once it is full). The batch being filled is
  // not counted, so that it can always fill.
  changed_.wait(lock, done_.get_token(),
                [&] { return backlogBytes_ - batchBytes_ < backlogMax_ || stopped_; });
  if (stopped_) {
    tracesFailed_.fetch_add(1);  // after the final flush nothing can be stored any more
    return;
  }
  batch_.push_back(std::move(t));
  batchBytes_ += bytes;
  backlogBytes_ += bytes;
  ++backlogTraces_;
  inputBacklog_ = true;
  if (from) {
    const uint64_t seq = batchSeq_;
    from->held.try_emplace(seq, pos);  // the batch's first trace of this input
    if (!from->name.empty()) from->reached[seq] = end;
    if (std::find(batchInputs_.begin(), batchInputs_.end(), from) == batchInputs_.end()) {
      batchInputs_.push_back(from);
    }
  }
  if (static_cast<int64_t>(batch_.size()) >= cfg_.BatchSize) queueBatchLocked();
}

Daemon::pendingBatch Daemon::takeBatchLocked() {
  pendingBatch b;
  b.seqs.push_back(batchSeq_++);
  b.traces.swap(batch_);
  b.inputs.swap(batchInputs_);
  b.bytes = std::exchange(batchBytes_, 0);
  batch_.reserve(static_cast<size_t>(std::max<int64_t>(cfg_.BatchSize, 0)));
  return b;
}

void Daemon::queueBatchLocked() {
  if (batch_.empty()) return;
  queued_.push_back(takeBatchLocked());
  changed_.notify_all();
}

Daemon::pendingBatch Daemon::takeQueuedLocked() {
  pendingBatch b = std::move(queued_.front());
  queued_.pop_front();
  while (!queued_.empty() && b.traces.size() + queued_.front().traces.size() <= mergeLimit()) {
    pendingBatch& next = queued_.front();
    b.seqs.insert(b.seqs.end(), next.seqs.begin(), next.seqs.end());
    b.traces.insert(b.traces.end(), std::make_move_iterator(next.traces.begin()),
                    std::make_move_iterator(next.traces.end()));
    for (auto& in : next.inputs) {
      if (std::find(b.inputs.begin(), b.inputs.end(), in) == b.inputs.end()) b.inputs.push_back(in);
    }
    b.bytes += next.bytes;
    queued_.pop_front();
  }
  return b;
}

void Daemon::flushBatch() {
  std::lock_guard lock(mu_);
  queueBatchLocked();
}

void Daemon::writeBatch(pendingBatch b, std::stop_token st) {
  auto wait = storeRetryFirst_;
  for (;;) {
    base::Error err("");
    if (storeOnce(b, &err)) return;
    beat();  // failing, not stuck
    health_.Failed(err, b.traces.size(), clock_->Monotonic());
    if (st.stop_requested() || !base::WaitFor(st, wait, *clock_)) {
      // Stopping: the final flush makes the last attempt.
      std::lock_guard lock(mu_);
      queued_.push_front(std::move(b));
      --writing_;
      changed_.notify_all();
      return;
    }
    wait = std::min(wait * 2, storeRetryMax_);
  }
}

bool Daemon::storeOnce(pendingBatch& b, base::Error* err) {
  std::vector<int64_t> ids;
  storage::BatchNotes notes;
  notes.ids = &ids;
  {
    std::lock_guard lock(mu_);
    notes.positions = positionsReachedLocked(b);
  }
  const uint64_t ticket = expectExport();
  auto res = store_->StoreBatch(b.traces, notes);
  if (!res && base::KindOf(res.Err()) == base::ErrorKind::kUnavailable) {
    *err = res.Err();
    if (ticket != 0) exporter()->Forget(ticket);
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
  // Export takes the batch over; a batch retried later is exported once, when it is settled.
  exportStored(std::move(b.traces), ids, ticket);
  // Freed before the commit is announced: an input that gives memory back to the system once
  // its lines are committed then finds these traces gone too.
  std::vector<intake::Trace>().swap(b.traces);
  settle(b, static_cast<size_t>(n));
  return true;
}

std::vector<storage::NamedPosition> Daemon::positionsReachedLocked(const pendingBatch& b) const {
  std::vector<storage::NamedPosition> out;
  const auto inB = [&](uint64_t seq) {
    return std::binary_search(b.seqs.begin(), b.seqs.end(), seq);
  };
  for (const auto& in : b.inputs) {
    if (in->name.empty()) continue;
    std::optional<uint64_t> at;
    for (const uint64_t seq : b.seqs) {
      if (const auto it = in->reached.find(seq); it != in->reached.end()) {
        at = std::max(at.value_or(0), it->second);
      }
    }
    if (!at) continue;
    // An earlier batch may still be on its way (the final flush writes on the input's task).
    for (const auto& [seq, first] : in->held)
      if (!inB(seq)) at = std::min(*at, first);
    out.push_back({in->name, {static_cast<int64_t>(*at), in->generation}});
  }
  return out;
}

void Daemon::settle(pendingBatch& b, size_t traces) {
  std::lock_guard lock(mu_);
  for (const uint64_t seq : b.seqs) {
    for (const auto& in : b.inputs) in->held.erase(seq), in->reached.erase(seq);
    releasedEarly_.erase(seq);
  }
  backlogBytes_ -= b.bytes;
  backlogTraces_ -= traces;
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
    queueBatchLocked();
    while (!queued_.empty()) left.push_back(takeQueuedLocked());
    if (last) {
      stopped_ = true;
      refuseIngestLocked(base::Error("the collector is stopping", base::ErrorKind::kUnavailable));
    }
    writing_ += static_cast<int>(left.size());
    attempt = !finalFailed_;
  }
  answerIngest();
  // One attempt per batch, and none once storage has turned out to be unavailable: a held lock
  // would otherwise cost a busy time-out per batch while the service manager waits.
  std::optional<base::Error> why;
  size_t kept = 0, lost = 0;
  for (pendingBatch& b : left) {
    base::Error err("");
    if (attempt && storeOnce(b, &err)) continue;
    if (attempt) why = err;
    attempt = false;
    std::lock_guard lock(mu_);
    // Their positions stay held: read again at the next start, unless the ring's space was
    // given back already.
    const bool released = std::any_of(b.seqs.begin(), b.seqs.end(),
                                      [&](uint64_t seq) { return releasedEarly_.contains(seq); });
    (released ? lost : kept) += b.traces.size();
    // Still counted as read: the next start reads them again, or they are lost.
    backlogBytes_ -= b.bytes;
    backlogTraces_ -= b.traces.size();
    --writing_;
    changed_.notify_all();
  }
  if (why || kept > 0 || lost > 0) {
    {
      std::lock_guard lock(mu_);
      finalFailed_ = true;
    }
    base::Log("⚠️  Storage unavailable at shutdown{}{} — {} traces left to be read again at the next "
              "start",
              why ? ": " : "", why ? why->Message() : "", kept);
    if (lost > 0) {
      tracesFailed_.fetch_add(static_cast<int64_t>(lost));
      base::Log("⚠️  {} traces not stored are lost: their ring space was given back while the ring "
                "filled up",
                lost);
    }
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
  if (inputBacklog_) {
    inputBacklog_ = false;  // the input has read all there was: ingest may have the writer
    changed_.notify_all();
  }
  const uint64_t seen = commitCount_.load();
  changed_.wait_for(lock, st, d, [&] { return commitCount_.load() != seen; });
  return !st.stop_requested();
}

void Daemon::flushWorker(std::stop_token st) {
  base::Ticker flush(cfg_.FlushInterval, *clock_);
  base::Ticker stats(60s, *clock_);
  beat();
  for (;;) {
    std::optional<pendingBatch> next;
    {
      std::unique_lock lock(mu_);
      // The tick times are on clock_, the condition variable waits on the system's steady
      // clock: it is given the time left.
      // Capped so that a long flush period still feeds the service watchdog below.
      const auto now = clock_->Monotonic();
      auto until = std::min(flush.Next(), stats.Next());
      if (!ingestQueue_.empty() && inputBacklog_ && ingestNotBefore_ > now) {
        until = std::min(until, ingestNotBefore_);
      }
      const base::Clock::MonoTime::duration left =
          std::min<base::Clock::MonoTime::duration>(until - now, kFlushTurnEvery);
      // Queued batches and ingest requests take turns; ingest keeps to its share while the
      // input has a backlog, so a ring batch waits behind at most one ingest transaction.
      const bool handed = changed_.wait_for(lock, st, left, [&] {
        return !queued_.empty() || ingestDueLocked(clock_->Monotonic());
      });
      if (st.stop_requested()) {
        refuseIngestLocked(base::Error("the collector is stopping", base::ErrorKind::kUnavailable));
        lock.unlock();
        answerIngest();
        return;
      }
      if (handed && !queued_.empty()) {
        next = takeQueuedLocked();
        ++writing_;
      }
    }
    if (next) writeBatch(std::move(*next), st);
    writeIngest();
    const auto now = clock_->Monotonic();
    if (flush.Due(now)) flushBatch();
    if (stats.Due(now) && !cfg_.Quiet) logStats();
    // A file deleted or replaced under an idle store is noticed (and the path opened again)
    // here; a write notices by itself. A failure is the next write's to report.
    (void)store_->CheckFile();
    beat();
  }
}

}  // namespace collector
