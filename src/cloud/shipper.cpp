// The shipper's observation of traces, its status and its sender task: flushing the pending
// traces and the minute aggregates into batches.
#include "cloud/shipper.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>

#include "base/duration.h"
#include "base/json_writer.h"
#include "base/log.h"
#include "base/version.h"

namespace cloud {

namespace {

// The error types that make Observe queue a trace regardless of the sample rate; warnings and
// notices are not among them.
bool isImportantError(const std::string& type) {
  return type == "E_ERROR" || type == "E_PARSE" || type == "E_CORE_ERROR" ||
         type == "E_USER_ERROR" || type == "E_COMPILE_ERROR" || type == "E_RECOVERABLE_ERROR";
}

// The host name is hashed alone (an empty name when it cannot be read).
std::string hostnameHash() {
  // The array is zeroed and gethostname gets one byte less, so the name stays terminated even when
  // it is cut short.
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) name[0] = 0;
  return sha1Hex16(name);
}

}  // namespace

// Takes cfg by value and fills in the defaults, so Config() shows the settings in use. An empty
// endpoint or key is an error, not a default.
base::Result<std::unique_ptr<Shipper>> NewShipper(config::CloudConfig cfg,
                                                 const base::Clock& clock) {
  if (cfg.Endpoint.empty()) return base::Error("cloud: endpoint is empty");
  if (cfg.ServerKey.empty()) return base::Error("cloud: server_key is empty");
  if (cfg.BufferDir.empty()) cfg.BufferDir = "/var/lib/vembra/cloud-buffer";
  // A rate outside 0 to 100 is replaced, not clamped: both -1 and 150 become 100. A rate of 0 is
  // kept.
  if (cfg.TraceSampleRate < 0 || cfg.TraceSampleRate > 100) cfg.TraceSampleRate = 100;
  const int64_t maxBytes = cfg.BufferMaxMB > 0 ? cfg.BufferMaxMB * 1048576 : 0;
  auto buf = spool::Spool::New(cfg.BufferDir, maxBytes, "cloud");
  if (!buf) return base::Wrap("cloud buffer", std::move(buf).Err());
  if (cfg.AggInterval <= base::Duration::zero()) cfg.AggInterval = std::chrono::seconds(60);
  // Both intervals must end up positive, because runSender moves its due times forward by adding
  // them in a loop.
  if (cfg.TraceInterval <= base::Duration::zero()) cfg.TraceInterval = std::chrono::seconds(5);
  return std::unique_ptr<Shipper>(new Shipper(std::move(cfg), clock, std::move(*buf)));
}

Shipper::Shipper(config::CloudConfig cfg, const base::Clock& clock,
                 std::unique_ptr<spool::Spool> buffer)
    : cfg_(std::move(cfg)),
      clock_(clock),
      agent_(fmt::format("collector/{}", base::kVersion)),
      hostnameHash_(hostnameHash()),
      rng_(static_cast<uint64_t>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(clock.Now().time_since_epoch()).count())),
      buffer_(std::move(buffer)) {
  st_.Enabled = true;
  st_.Endpoint = cfg_.Endpoint;
  st_.TraceSampleRate = static_cast<int>(cfg_.TraceSampleRate);
}

Shipper::~Shipper() { Stop(); }

// A second call does nothing. Without ControlEnabled only the sender task runs.
void Shipper::Start() {
  if (started_) return;
  started_ = true;
  tasks_.emplace_back([this] { runSender(); });
  if (cfg_.ControlEnabled) tasks_.emplace_back([this] { runControl(); });
}

void Shipper::Stop() {
  if (stopped_) return;
  stopped_ = true;
  // The tasks watch done_, not the stop token of their own jthread, so this must come before the
  // join or clear() would wait for ever.
  done_.request_stop();
  tasks_.clear();  // joins
  // With the tasks joined, the last flushes run on the calling thread and nothing else is sending.
  flushTraces();
  flushAggregates(/*final=*/true);
}

int64_t Shipper::nowMillis() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Now().time_since_epoch())
      .count();
}

// The caller holds mu_. The site's own rate comes first, then the one stored under the empty id,
// then the configured one. serverSample_ can only lower the result: a site rate of 50 becomes 20
// with a server rate of 20, but stays 50 with 80. Zero means no server rate.
int Shipper::effectiveSampleRateLocked(const std::string& siteID) const {
  int r = static_cast<int>(cfg_.TraceSampleRate);
  if (auto it = siteSampleRate_.find(siteID); it != siteSampleRate_.end()) {
    r = it->second;
  } else if (auto d = siteSampleRate_.find(""); d != siteSampleRate_.end()) {
    r = d->second;
  }
  if (serverSample_ > 0 && serverSample_ < r) r = serverSample_;
  return r;
}

// Adds the trace to its minute's aggregate, then decides whether it is also queued in full.
// Sending is left to the sender task.
void Shipper::Observe(const intake::Trace& t) {
  const std::string site = TraceSiteID(t);
  // A time below 1 counts as missing and is replaced by the current time, so the trace does not
  // open a minute around 1970.
  int64_t ts = t.Ts < 1 ? nowUnix() : t.Ts;
  // Rounds down to the start of the minute, for negative times too: 125 gives 120, and -1 gives
  // -60 where plain division would give 0.
  const int64_t minute = (ts >= 0 ? ts / 60 : (ts - 59) / 60) * 60;
  const bool sendable = t.Level == "normal" || t.Level == "full" || t.Level == "alert";
  bool important = t.Level == "alert" || t.Status >= 500;
  for (const auto& e : t.Errors) important = important || isImportantError(e.Type);
  bool taken = false;
  {
    std::lock_guard lk(mu_);
    sites_.insert(site);
    // The limit bounds the memory that site names from traces can take. Once it is reached, known
    // sites are no longer updated either.
    if (!t.Docroot.empty() && siteDocroot_.size() < 4096) siteDocroot_[site] = t.Docroot;
    if (!t.PhpVer.empty()) phpVersions_.insert(t.PhpVer);
    auto [it, fresh] = minutes_[minute].try_emplace(site);
    siteMinute& m = it->second;
    // Host and App come from the first trace of the site in this minute; later ones only add to
    // the figures.
    if (fresh) {
      m.SiteID = site;
      m.Host = t.Host;
      m.App = t.App == "-" ? "" : t.App;
    }
    // Done before sampling, so the aggregates cover every trace whatever its level or rate.
    m.Add(t);
    if (sendable) {
      if (important) {
        taken = true;
      } else {
        const int r = effectiveSampleRateLocked(site);
        // The remainder is 0 to 99, so a rate of 25 takes the 25 values 0 to 24. Important traces
        // do not get here and are taken even at rate 0.
        taken = r >= 100 || (r > 0 && static_cast<int>(rng_() % 100) < r);
      }
    }
    // While the plan is exhausted no trace is queued, important ones included; the aggregates
    // above go on.
    if (taken && !st_.PlanExhausted) {
      if (auto rec = cloudTraceJSON(t, site, cfg_.MaskHost)) pending_.push_back(std::move(*rec));
    } else {
      taken = false;
    }
  }
  // Called after mu_ is released. The sender then flushes an alert at once instead of at the next
  // trace interval.
  if (taken && t.Level == "alert") wake();
}

collector::CloudStatus Shipper::CloudStatus() {
  collector::CloudStatus s;
  {
    std::lock_guard lk(mu_);
    s = st_;
    s.PendingTraces = static_cast<int>(pending_.size());
    s.Sites = static_cast<int>(sites_.size());
    s.ServerSampleRate = serverSample_;
  }
  // Asked outside mu_, so Observe need not wait while the buffer works out its figures.
  auto [files, bytes] = buffer_->Stats();
  s.BufferedFiles = files;
  s.BufferedBytes = bytes;
  return s;
}

// The flag keeps a wake that comes while the sender is busy; the next waitWake sees it and returns
// at once.
void Shipper::wake() {
  std::lock_guard lk(wakeMu_);
  wakePending_ = true;
  if (waiting_ != nullptr) waiting_->request_stop();
}

bool Shipper::waitWake(base::Clock::MonoTime deadline) {
  // A stop_source cannot be reset once requested, so each wait has its own. waiting_ lends it to
  // wake and is used only under wakeMu_.
  std::stop_source iter;
  {
    std::lock_guard lk(wakeMu_);
    if (std::exchange(wakePending_, false)) return true;
    waiting_ = &iter;
  }
  {
    // Passes a stop of done_ on to this wait. If the stop was already requested, the callback runs
    // during construction, so it cannot be missed.
    std::stop_callback onDone(done_.get_token(), [&iter] { iter.request_stop(); });
    clock_.WaitUntil(iter.get_token(), deadline);
  }
  std::lock_guard lk(wakeMu_);
  // Must be cleared before iter goes out of scope, or wake would use a dangling pointer.
  waiting_ = nullptr;
  return std::exchange(wakePending_, false) && !done_.stop_requested();
}

void Shipper::runSender() {
  using namespace std::chrono;
  const auto traceEvery = cfg_.TraceInterval, aggEvery = base::Duration(cfg_.AggInterval);
  const auto replayEvery = base::Duration(seconds(15));
  auto start = clock_.Monotonic();
  auto nextTrace = start + traceEvery, nextAgg = start + aggEvery, nextReplay = start + replayEvery;
  while (!done_.stop_requested()) {
    // One wait serves all three timers by ending at the earliest of them.
    const auto deadline = std::min({nextTrace, nextAgg, nextReplay});
    // A wake sends the queued traces but leaves the timers as they are.
    if (waitWake(deadline)) {
      flushTraces();
      continue;
    }
    if (done_.stop_requested()) return;
    const auto now = clock_.Monotonic();
    // Intervals missed during a slow send are skipped, not made up: with a 5-second interval, due
    // at 10 and now 23, there is one flush and the next is due at 25.
    if (now >= nextTrace) {
      flushTraces();
      while (nextTrace <= now) nextTrace += traceEvery;
    }
    if (now >= nextAgg) {
      flushAggregates(false);
      while (nextAgg <= now) nextAgg += aggEvery;
    }
    if (now >= nextReplay) {
      replayBuffer();
      // Expired entries of the control table are cleared by this task, so it happens even when the
      // control task is not running.
      if (control_ != nullptr) {
        if (int n = control_->Expire(nowUnix()); n > 0)
          base::Log("cloud: control table: {} expired entr{} cleared", n, n == 1 ? "y" : "ies");
      }
      while (nextReplay <= now) nextReplay += replayEvery;
    }
  }
}

// Empties pending_ in batches, each taken under mu_ and sent without it, so Observe can go on
// queueing. 1200 small records make batches of 500, 500 and 200.
void Shipper::flushTraces() {
  while (true) {
    std::vector<std::string> batch;
    {
      std::lock_guard lk(mu_);
      size_t bytes = 0;
      while (!pending_.empty() && batch.size() < kMaxBatchRecords) {
        const size_t n = pending_.front().size();
        // The first record is taken whatever its size; otherwise one above the limit would stay at
        // the front and the loop would never end.
        if (!batch.empty() && bytes + n > kMaxBatchBytes) break;
        bytes += n;
        batch.push_back(std::move(pending_.front()));
        pending_.pop_front();
      }
    }
    if (batch.empty()) return;
    sendTraces(std::move(batch), newBatchID());
  }
}

std::string Shipper::tracesPayload(const std::string& batchID,
                                   const std::vector<std::string>& records) const {
  std::string out = "{\"batch_id\":";
  base::AppendJSONString(out, batchID);
  out += ",\"sent_at\":" + std::to_string(nowMillis()) + ",\"agent\":";
  base::AppendJSONString(out, agent_);
  out += ",\"traces\":[";
  for (size_t i = 0; i < records.size(); i++) {
    if (i) out += ',';
    // Each record is already a JSON object, so it is copied in as it is.
    out += records[i];
  }
  out += "]}";
  return out;
}

void Shipper::dropTraces(int64_t n, const std::string& reason) {
  {
    std::lock_guard lk(mu_);
    st_.DroppedTraces += n;
  }
  base::Log("cloud: dropped {} trace(s): {}", n, reason);
}

// Delivers one batch. What is neither accepted nor dropped for good is stored in the buffer, as
// the same body with the same batch id.
void Shipper::sendTraces(std::vector<std::string> records, const std::string& batchID) {
  if (records.empty()) return;
  const auto n = static_cast<int64_t>(records.size());
  const std::string body = tracesPayload(batchID, records);
  const delivery d = deliver("/v1/traces", body);
  switch (d.result) {
    case outcome::kAccepted: {
      std::lock_guard lk(mu_);
      st_.SentTraces += n;
      return;
    }
    case outcome::kTooLarge: {
      // Ends the splitting: a single record cannot be made smaller.
      if (n == 1) return dropTraces(1, "record larger than the console accepts");
      // Halves the batch until the parts fit: 5 records become 2 and 3. Neither half is empty, as
      // there are at least two records here. Each half is a different batch and so gets its own
      // id.
      const auto half = records.begin() + static_cast<std::ptrdiff_t>(records.size() / 2);
      std::vector<std::string> first(std::make_move_iterator(records.begin()), std::make_move_iterator(half));
      std::vector<std::string> rest(std::make_move_iterator(half), std::make_move_iterator(records.end()));
      sendTraces(std::move(first), newBatchID());
      sendTraces(std::move(rest), newBatchID());
      return;
    }
    case outcome::kPlanExhausted:
      return dropTraces(n, "plan exhausted (402)");
    case outcome::kRejected:
      return dropTraces(n, d.error);
    default:
      break;
  }
  if (auto st = buffer_->Store("traces", batchID, body); !st)
    return dropTraces(n, "buffer: " + st.Err().Message());
  std::lock_guard lk(mu_);
  // Storing can make the buffer give up older traces; they are added to the count here.
  st_.DroppedTraces += buffer_->TakeDropped();
}

void Shipper::flushAggregates(bool final) {
  std::vector<std::string> objects, versions;
  {
    std::lock_guard lk(mu_);
    const int64_t now = nowUnix();
    // The start of the last finished minute: at 605 the limit is 540, so 540 to 599 is sent and
    // the running minute 600 stays. With final set, every minute goes.
    const int64_t limit = (now >= 0 ? now / 60 : (now - 59) / 60) * 60 - 60;
    for (auto it = minutes_.begin(); it != minutes_.end();) {  // ascending by minute
      if (!final && it->first > limit) break;
      for (const auto& [site, m] : it->second) objects.push_back(m.toJSON(it->first));
      // A trace arriving later for an erased minute opens it again, and it is sent as a further
      // object for the same minute.
      it = minutes_.erase(it);
    }
    // The set is not cleared, so each batch carries all PHP versions seen since the start.
    versions.assign(phpVersions_.begin(), phpVersions_.end());
  }
  if (!objects.empty()) sendAggregates(std::move(objects), versions, newBatchID());
}

std::string Shipper::aggregatesPayload(const std::string& batchID,
                                       const std::vector<std::string>& minutes,
                                       const std::vector<std::string>& phpVersions) const {
  std::string out;
  base::JsonWriter w(out);
  w.BeginObject();
  w.Key("agent"), w.String(agent_);
  w.Key("batch_id"), w.String(batchID);
  w.Key("minutes"), w.BeginArray();
  // The minutes are JSON text from toJSON, so they are written raw; String would turn them into
  // quoted strings.
  for (const auto& m : minutes) w.Raw(m);
  w.EndArray();
  w.Key("sent_at"), w.Int(nowMillis());
  w.Key("server"), w.BeginObject();
  w.Key("hostname_hash"), w.String(hostnameHash_);
  w.Key("os"), w.String(osName_);
  w.Key("php_versions"), w.BeginArray();
  for (const auto& v : phpVersions) w.String(v);
  w.EndArray();
  w.EndObject();
  w.EndObject();
  return out;
}

// Works like sendTraces, but minutes are also buffered when the plan is exhausted, where traces
// are dropped.
void Shipper::sendAggregates(std::vector<std::string> minutes,
                             const std::vector<std::string>& phpVersions,
                             const std::string& batchID) {
  const auto n = static_cast<int64_t>(minutes.size());
  const std::string body = aggregatesPayload(batchID, minutes, phpVersions);
  const delivery d = deliver("/v1/aggregates", body);
  if (d.result == outcome::kAccepted) {
    std::lock_guard lk(mu_);
    st_.SentAggregates += n;
    return;
  }
  if (d.result == outcome::kTooLarge && n > 1) {
    const auto half = minutes.begin() + static_cast<std::ptrdiff_t>(minutes.size() / 2);
    sendAggregates(std::vector<std::string>(minutes.begin(), half), phpVersions, newBatchID());
    sendAggregates(std::vector<std::string>(half, minutes.end()), phpVersions, newBatchID());
    return;
  }
  // A permanent refusal would only be repeated, so these minutes are logged and given up instead
  // of buffered.
  if (d.result == outcome::kRejected) {
    base::Log("cloud: aggregates rejected permanently: {}", d.error);
    return;
  }
  if (auto st = buffer_->Store("aggregates", batchID, body); !st)
    base::Log("cloud: cannot buffer aggregates: {}", st.Err().Message());
}

}  // namespace cloud
