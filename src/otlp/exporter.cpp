// The exporter's queue, its sending task, the buffer, and how each answer is taken.
#include "otlp/exporter.h"

#include <sys/resource.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <iterator>

#include "base/log.h"
#include "base/text.h"
#include "base/version.h"
#include "cloud/http_client.h"
#include "intake/trace_json.h"

namespace otlp {

namespace {

using Clock = std::chrono::steady_clock;

// The hash of a, a 0xff byte, then b.
uint64_t fnv1a(std::string_view a, std::string_view b) {
  return base::Fnv1a64(b, base::Fnv1a64("\xff", base::Fnv1a64(a)));
}

bool headerToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos))
      return false;
  return true;
}

// Retry-After in whole seconds; the HTTP-date form is not used by tracing backends and counts
// as absent.
std::optional<int64_t> retryAfterSeconds(const std::string& v) {
  int64_t s = 0;
  const char* end = v.data() + v.size();
  if (v.empty() || std::from_chars(v.data(), end, s).ptr != end || s < 0) return std::nullopt;
  return std::min<int64_t>(s, 3600);
}

// Moves the first n (at most) traces of q out into a batch.
TraceRefs takeFront(std::deque<Queued>& q, size_t n) {
  const auto end = q.begin() + static_cast<std::ptrdiff_t>(std::min(n, q.size()));
  TraceRefs batch(std::make_move_iterator(q.begin()), std::make_move_iterator(end));
  q.erase(q.begin(), end);
  return batch;
}

}  // namespace

base::Result<std::unique_ptr<Exporter>> NewExporter(config::OtlpConfig cfg, ExporterOptions opts) {
  if (cfg.Endpoint.empty()) return base::Error("otlp: no endpoint configured");
  if (auto s = config::ValidateOtlpSettings(cfg); !s) return std::move(s).Err();
  if (cfg.BufferMaxMB <= 0) cfg.BufferMaxMB = 64;
  auto buffer = spool::Spool::New(cfg.BufferDir, cfg.BufferMaxMB << 20, "otlp");
  if (!buffer) return base::Wrap("otlp buffer", std::move(buffer).Err());
  auto e = std::unique_ptr<Exporter>(new Exporter(std::move(cfg), std::move(opts), std::move(*buffer)));
  auto headers = config::ParseKeyValueList(e->cfg_.Headers);
  if (!headers) return base::Wrap("otlp.headers", std::move(headers).Err());
  int n = 0;
  for (const auto& [k, v] : *headers) {
    n++;
    if (!headerToken(k) || v.find_first_of("\r\n") != std::string::npos)
      return base::Error(fmt::format("otlp.headers: entry {} is not a valid HTTP header", n),
                         base::ErrorKind::kInvalidArgument);
    e->headers_.push_back(k + ": " + v);
  }
  auto attrs = config::ParseKeyValueList(e->cfg_.ResourceAttributes);
  if (!attrs) return base::Wrap("otlp.resource_attributes", std::move(attrs).Err());
  e->mapping_.resourceAttributes = std::move(*attrs);
  return e;
}

Exporter::Exporter(config::OtlpConfig cfg, ExporterOptions opts,
                   std::unique_ptr<spool::Spool> buffer)
    : cfg_(std::move(cfg)), opts_(std::move(opts)), buffer_(std::move(buffer)) {
  protocol_ = cfg_.Protocol == "http/json" ? Protocol::kJSON : Protocol::kProtobuf;
  gzip_ = cfg_.Compression != "none";
  auto t = base::ParseDuration(cfg_.Timeout);
  timeout_ = std::chrono::duration_cast<std::chrono::milliseconds>(t ? *t : std::chrono::seconds(10));
  mapping_.serviceName = cfg_.ServiceName;
  mapping_.hostName = opts_.HostName.empty() ? LocalHostName() : opts_.HostName;
  mapping_.dbStatement = cfg_.DBStatement == "full"   ? MappingSettings::Statement::kFull
                         : cfg_.DBStatement == "none" ? MappingSettings::Statement::kNone
                                                      : MappingSettings::Statement::kFingerprint;
  opts_.BatchSize = std::max<size_t>(opts_.BatchSize, 1);
  opts_.MaxQueued = std::max(opts_.MaxQueued, opts_.BatchSize * 2);
  st_.Enabled = true;
  st_.Endpoint = base::RedactURL(cfg_.Endpoint);
  st_.Protocol = cfg_.Protocol;
}

Exporter::~Exporter() { Stop(); }

void Exporter::Start() {
  if (started_) return;
  started_ = true;
  if (opts_.Store) {
    // The place is read here, before the daemon stores anything; the traces after it are read
    // by the task, and until they are queued the place cannot move past them.
    auto saved = opts_.Store->LoadPosition(kProgressName);
    auto newest = opts_.Store->NewestTraceID();
    if (!saved || !newest) {
      base::Log("otlp: cannot read the export position, starting from new traces: {}",
                (!saved ? saved.Err() : newest.Err()).Message());
      opts_.Store.reset();
    } else {
      std::lock_guard lk(mu_);
      seen_ = *newest;
      if (saved->has_value() && (*saved)->position < *newest) {
        resumeFrom_ = resumeAfter_ = (*saved)->position;
        resumeUpTo_ = *newest;
        resumeTicket_ = nextTicket_++;
        expected_[resumeTicket_] = resumeAfter_;
        saved_ = resumeAfter_;
      } else {
        saved_ = saved->has_value() ? (*saved)->position : -1;  // -1: saved at the first turn
      }
    }
  }
  task_ = std::jthread([this](std::stop_token) { run(done_.get_token()); });
}

uint64_t Exporter::Expect() {
  if (!opts_.Store) return 0;
  std::lock_guard lk(mu_);
  const uint64_t t = nextTicket_++;
  expected_[t] = seen_;
  return t;
}

void Exporter::Forget(uint64_t ticket) {
  if (ticket == 0) return;
  std::lock_guard lk(mu_);
  expected_.erase(ticket);
}

int64_t Exporter::progressLocked() const {
  int64_t at = seen_;
  if (!open_.empty()) at = std::min(at, *open_.begin() - 1);
  for (const auto& [ticket, floor] : expected_) at = std::min(at, floor);
  return at;
}

void Exporter::settle(const TraceRefs& traces) {
  if (!opts_.Store) return;
  {
    std::lock_guard lk(mu_);
    for (const Queued& q : traces)
      if (q.id > 0) open_.erase(q.id);
  }
  saveProgress();
}

void Exporter::saveProgress() {
  if (!opts_.Store) return;
  int64_t at;
  {
    std::lock_guard lk(mu_);
    at = progressLocked();
  }
  if (at <= saved_) return;
  // A failed save is tried again with the next batch; a crash meanwhile sends some twice.
  if (opts_.Store->SavePosition(kProgressName, {at, 0})) saved_ = at;
}

bool Exporter::resumePage() {
  uint64_t ticket;
  int64_t after, upTo;
  size_t room;
  {
    std::lock_guard lk(mu_);
    ticket = resumeTicket_;
    after = resumeAfter_, upTo = resumeUpTo_;
    const size_t held = queue_.size() + reserved_, half = opts_.MaxQueued / 2;
    room = held < half ? std::min(half - held, opts_.BatchSize * 2) : 0;
  }
  if (ticket == 0) return false;
  if (room == 0) return true;  // the queue first
  auto got = opts_.Store->ReadStoredTraces(after, upTo, static_cast<int64_t>(room));
  if (!got) {
    base::Log("otlp: cannot read the stored traces after {}: {}; they are not sent", after,
              got.Err().Message());
    Forget(ticket);
    std::lock_guard lk(mu_);
    resumeTicket_ = 0;
    return false;
  }
  if (after == resumeFrom_) {
    base::Log("otlp: resuming after stored trace {}: {} trace(s) not delivered before the restart",
              after, got->traces.size() + static_cast<size_t>(got->left));
  }
  auto traces = std::make_shared<std::vector<intake::Trace>>();
  std::vector<int64_t> ids;
  traces->reserve(got->traces.size());
  for (storage::StoredTrace& t : got->traces) {
    traces->push_back(std::move(t.trace));
    ids.push_back(t.id);
  }
  Observe(std::move(traces), ids, 0);
  std::lock_guard lk(mu_);
  if (got->left == 0 || ids.empty()) {
    expected_.erase(ticket);
    resumeTicket_ = 0;
    return false;
  }
  resumeAfter_ = ids.back();
  expected_[ticket] = resumeAfter_;  // the place stays below the pages still to read
  return true;
}

void Exporter::Observe(std::shared_ptr<const std::vector<intake::Trace>> traces,
                       const std::vector<int64_t>& ids, uint64_t ticket) {
  if (!traces) return Forget(ticket);
  const bool tracked = opts_.Store && ids.size() == traces->size();
  auto idOf = [&](const intake::Trace* t) -> int64_t {
    return tracked ? ids[static_cast<size_t>(t - traces->data())] : 0;
  };
  std::vector<const intake::Trace*> taken;
  std::vector<int64_t> takenIDs;
  taken.reserve(traces->size());
  {
    std::lock_guard lk(mu_);
    if (ticket != 0) expected_.erase(ticket);
    if (tracked)
      for (int64_t id : ids) seen_ = std::max(seen_, id);
    const size_t half = opts_.MaxQueued / 2;
    for (const intake::Trace& t : *traces) {
      if (cfg_.SampleRate <= 0) break;
      if (cfg_.SampleRate < 100 &&
          fnv1a(t.Host, t.ID) % 100 >= static_cast<uint64_t>(cfg_.SampleRate))
        continue;
      const size_t n = queue_.size() + reserved_ + taken.size();
      if (n >= half) {
        // Falling behind: from 1 at half full down to 0 when full.
        rng_ ^= rng_ << 13, rng_ ^= rng_ >> 7, rng_ ^= rng_ << 17;
        if (n >= opts_.MaxQueued || rng_ % half >= opts_.MaxQueued - n) {
          st_.SkippedTraces++;
          continue;
        }
      }
      taken.push_back(&t);
      if (const int64_t id = idOf(&t); id > 0) open_.insert(id), takenIDs.push_back(id);
      else takenIDs.push_back(0);
    }
    reserved_ += taken.size();  // their places, while they are copied outside the lock
  }
  if (taken.empty()) return;
  // The few traces taken from a batch mostly skipped are copied, so that they do not keep the
  // whole batch in memory.
  if (taken.size() * 2 < traces->size()) {
    auto copy = std::make_shared<std::vector<intake::Trace>>();
    copy->reserve(taken.size());
    for (const intake::Trace* t : taken) copy->push_back(*t);
    for (size_t i = 0; i < taken.size(); i++) taken[i] = &(*copy)[i];
    traces = std::move(copy);
  }
  std::lock_guard lk(mu_);
  reserved_ -= taken.size();
  for (size_t i = 0; i < taken.size(); i++) queue_.push_back({TraceRef(traces, taken[i]), takenIDs[i]});
  if (queue_.size() >= opts_.BatchSize) wake_.notify_one();
}

ExportStatus Exporter::Status() {
  const auto [files, bytes] = buffer_->Stats();
  const int64_t capped = buffer_->TakeDropped();
  std::lock_guard lk(mu_);
  st_.DroppedTraces += capped;
  ExportStatus s = st_;
  s.BufferedFiles = files;
  s.BufferedBytes = bytes;
  s.QueuedTraces = static_cast<int64_t>(queue_.size() + reserved_);
  return s;
}

void Exporter::run(std::stop_token st) {
  // Below the input and storage threads when the CPU is short: the exporter then falls behind
  // and samples down, rather than slowing the reading of the ring. Best effort; on Linux the
  // nice value belongs to the thread.
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, 0);
  if (errno == 0) ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), std::min(nice + 10, 19));
  saveProgress();
  while (!st.stop_requested()) {
    // The stored traces not delivered before a restart come in pages as the queue has room.
    const bool resuming = opts_.Store && resumePage();
    bool full;
    {
      std::unique_lock lk(mu_);
      full = resuming ? queue_.size() >= opts_.BatchSize
                      : wake_.wait_for(lk, st, opts_.FlushEvery,
                                       [this] { return queue_.size() >= opts_.BatchSize; });
    }
    if (st.stop_requested()) return;
    // A full batch goes at once; the rest of the queue waits for its turn to fill up, so that
    // a busy input gives full requests rather than one full and one nearly empty.
    drain(!full);
    saveProgress();  // also when only traces that are not sent have come
  }
}

void Exporter::drain(bool all) {
  if (!backingOff() && mayHaveBuffered_) replay();
  while (!done_.stop_requested()) {
    TraceRefs batch;
    {
      std::lock_guard lk(mu_);
      if (queue_.empty() || (!all && queue_.size() < opts_.BatchSize)) return;
      batch = takeFront(queue_, opts_.BatchSize);
    }
    sendBatch(std::move(batch));
  }
}

void Exporter::sendBatch(TraceRefs traces) {
  // Buffered traces go first, so the backend receives them in the order they were read.
  if (backingOff() || (mayHaveBuffered_ && !replay())) {
    toBuffer(traces);
  } else if (const outcome o = deliver(traces); o == outcome::kRetry || o == outcome::kInterrupted) {
    toBuffer(traces);
  }
  settle(traces);
}

bool Exporter::backingOff() {
  std::lock_guard lk(mu_);
  return Clock::now() < backoffUntil_;
}

bool Exporter::replay() {
  for (const spool::bufferedFile& f : buffer_->List()) {
    if (done_.stop_requested()) return false;
    auto body = buffer_->Read(f.Name);
    if (!body) continue;  // trimmed away meanwhile
    auto records = spool::tracesOf(*body);
    auto decoded = std::make_shared<std::vector<intake::Trace>>();
    if (records) {
      intake::TraceDecoder dec;
      decoded->reserve(records->size());
      for (const std::string& r : *records) {
        intake::Trace t;
        if (dec.Decode(r, &t)) decoded->push_back(std::move(t));
      }
    }
    TraceRefs traces;
    traces.reserve(decoded->size());
    for (const intake::Trace& t : *decoded) traces.push_back({TraceRef(decoded, &t), 0});
    if (!records || traces.size() != records->size()) {
      const int64_t lost = records ? static_cast<int64_t>(records->size() - traces.size()) : 0;
      base::Log("otlp: buffer file {} is damaged; {} trace(s) in it dropped", f.Name, lost);
      std::lock_guard lk(mu_);
      st_.DroppedTraces += lost;
    }
    if (!traces.empty()) {
      const outcome o = deliver(traces);
      if (o == outcome::kRetry || o == outcome::kInterrupted) return false;
    }
    buffer_->Remove(f.Name);
  }
  mayHaveBuffered_ = false;
  return true;
}

void Exporter::toBuffer(const TraceRefs& traces) {
  if (traces.empty()) return;
  std::string body = "{\"traces\":[";
  for (size_t i = 0; i < traces.size(); i++) {
    if (i > 0) body.push_back(',');
    intake::AppendTraceJSON(body, *traces[i].trace);
  }
  body += "]}";
  uint64_t seq;
  {
    std::lock_guard lk(mu_);
    seq = ++bufferSeq_;
  }
  if (auto s = buffer_->Store("traces", fmt::format("otlp{}", seq), body); !s) {
    base::Log("otlp: {} trace(s) dropped: buffer: {}", traces.size(), s.Err().Message());
    std::lock_guard lk(mu_);
    st_.DroppedTraces += static_cast<int64_t>(traces.size());
    return;
  }
  mayHaveBuffered_ = true;
}

std::string Exporter::Body(const std::vector<intake::Trace>& traces) const {
  SpanBatch batch(mapping_);
  for (const intake::Trace& t : traces) batch.Add(t);
  std::string body;
  encode(batch, body);
  return body;
}

void Exporter::encode(const SpanBatch& batch, std::string& out) const {
  if (protocol_ == Protocol::kJSON) {
    EncodeJSON(batch, out);
  } else {
    EncodeProtobuf(batch, out);
  }
}

Exporter::outcome Exporter::deliver(const TraceRefs& traces) {
  SpanBatch& batch = spans_;
  batch.Clear();
  for (const Queued& t : traces) batch.Add(*t.trace);
  cloud::httpRequest req;
  req.Method = "POST";
  req.URL = cfg_.Endpoint;
  // The task's request is abandoned at stop (its batch goes to the buffer); the final flush in
  // Stop runs after that, each request within what is left of its short bound, so a hung
  // backend cannot hold the process's shutdown.
  if (done_.stop_requested()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(finalDeadline_ -
                                                                            Clock::now());
    req.Timeout = std::max(std::chrono::milliseconds(1), std::min(timeout_, left));
  } else {
    req.Timeout = timeout_;
    req.Stop = done_.get_token();
  }
  req.Headers = headers_;
  req.Headers.push_back(protocol_ == Protocol::kJSON ? "Content-Type: application/json"
                                                     : "Content-Type: application/x-protobuf");
  req.Headers.push_back(fmt::format("User-Agent: vembra-collector/{}", base::kVersion));
  // The buffers of the last request are reused (the spans' too): a batch's body is megabytes,
  // and fresh ones cost a page fault per page on each request. Those of an unusually large
  // request are given back instead.
  if (body_.capacity() > kKeepBody) std::string().swap(body_), std::string().swap(packed_);
  body_.clear();
  encode(batch, body_);
  if (gzip_) {
    if (auto z = deflater_.Compress(body_, packed_); !z) {
      noteFailure(0, z.Err().Message(), "");
      return outcome::kRetry;
    }
    req.Headers.push_back("Content-Encoding: gzip");
  }
  std::string& sent = gzip_ ? packed_ : body_;
  req.Body.swap(sent);  // lent to the request, taken back when it is done
  auto ans = cloud::httpDo(req);
  sent.swap(req.Body);
  // Abandoned by a stop, not refused by the backend: nothing to report or count.
  if (!ans && req.Stop.stop_requested()) return outcome::kInterrupted;
  if (!ans) {
    noteFailure(0, ans.Err().Message(), "");
    return outcome::kRetry;
  }
  const long status = ans->Status;
  if (status >= 200 && status < 300) {
    noteSuccess(traces.size(), batch.SpanCount(), ans->Body);
    return outcome::kAccepted;
  }
  std::string answer(base::TrimSpace(ans->Body));
  if (protocol_ == Protocol::kProtobuf || answer.size() > 200) answer.clear();  // binary or long
  // The backend's answer may echo what was sent (a key in the endpoint's query): only the log
  // shows it.
  const std::string error = fmt::format("HTTP {}", status);
  const std::string detail = answer.empty() ? std::string() : ": " + answer;
  if (status == 429 || status == 502 || status == 503 || status == 504) {
    noteFailure(static_cast<int>(status), error, ans->RetryAfter, detail);
    return outcome::kRetry;
  }
  // Any other answer will not change on a retry: the batch is given up and counted.
  bool report;
  {
    std::lock_guard lk(mu_);
    st_.FailedRequests++;
    st_.DroppedTraces += static_cast<int64_t>(traces.size());
    st_.LastStatus = static_cast<int>(status);
    st_.LastError = error;
    report = lastLogged_ != error;
    lastLogged_ = error;
  }
  if (report)
    base::Log("otlp: {} trace(s) refused by the backend and dropped: {}{}", traces.size(), error,
              detail);
  return outcome::kDropped;
}

void Exporter::noteSuccess(size_t traces, size_t spans, const std::string& answer) {
  const auto partial = DecodePartialSuccess(answer, protocol_);
  bool recovered = false, reportPartial = false;
  {
    std::lock_guard lk(mu_);
    recovered = !lastLogged_.empty();
    lastLogged_.clear();
    backoff_ = base::Duration(0);
    backoffUntil_ = {};
    st_.BackoffUntil = 0;
    st_.ExportedTraces += static_cast<int64_t>(traces);
    st_.ExportedSpans += static_cast<int64_t>(spans);
    st_.LastExportAt = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    st_.LastStatus = 200;
    st_.LastError.clear();
    if (partial) {
      st_.RejectedSpans += partial->rejectedSpans;
      reportPartial = partialLogged_.empty();
      partialLogged_ = partial->errorMessage.empty() ? "-" : partial->errorMessage;
    }
  }
  if (recovered) base::Log("otlp: the backend accepts spans again");
  if (reportPartial)
    base::Log("otlp: the backend rejected {} span(s) of a request: {} (further partial successes are counted, not logged)",
              partial->rejectedSpans, partial->errorMessage.empty() ? "no reason given" : partial->errorMessage);
}

void Exporter::noteFailure(int status, const std::string& error, const std::string& retryAfter,
                           std::string_view detail) {
  base::Duration wait;
  bool report;
  {
    std::lock_guard lk(mu_);
    backoff_ = backoff_.count() == 0 ? opts_.MinBackoff : std::min(backoff_ * 2, opts_.MaxBackoff);
    wait = backoff_;
    if (auto s = retryAfterSeconds(retryAfter)) wait = std::chrono::seconds(*s);
    backoffUntil_ = Clock::now() + wait;
    st_.BackoffUntil = std::chrono::duration_cast<std::chrono::seconds>(
                           (std::chrono::system_clock::now() + wait).time_since_epoch())
                           .count();
    st_.FailedRequests++;
    st_.LastStatus = status;
    st_.LastError = error;
    report = lastLogged_ != error;  // once per change, not per attempt
    lastLogged_ = error;
  }
  if (report)
    base::Log("otlp: {}{} — keeping spans in the buffer, next attempt in {}", error, detail,
              base::FormatDuration(wait));
}

void Exporter::Stop() {
  if (stopped_) return;
  done_.request_stop();
  if (task_.joinable()) task_.join();
  stopped_ = true;
  std::deque<Queued> rest;
  {
    std::lock_guard lk(mu_);
    rest.swap(queue_);
  }
  // While the backend answers, what is queued is sent for at most kFinalFlushTime (or one
  // time-out, when shorter); whatever is left then (or at once while it is failing) waits in
  // the buffer for the next start.
  const auto deadline = finalDeadline_ =
      Clock::now() + std::min<Clock::duration>(timeout_, kFinalFlushTime);
  bool sending = true;
  while (!rest.empty()) {
    TraceRefs batch = takeFront(rest, opts_.BatchSize);
    sending = sending && !backingOff() && !mayHaveBuffered_ && Clock::now() < deadline;
    if (sending && deliver(batch) != outcome::kRetry) {
      settle(batch);
      continue;
    }
    sending = false;
    toBuffer(batch);
    settle(batch);
  }
  if (!started_) return;
  const ExportStatus st = Status();
  base::Log("otlp: {} traces ({} spans) exported, {} dropped, {} skipped, {} batches buffered",
            st.ExportedTraces, st.ExportedSpans, st.DroppedTraces, st.SkippedTraces, st.BufferedFiles);
}

}  // namespace otlp
