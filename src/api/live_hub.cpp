// The hub's fan-out thread, the client send queues and the summary message.
#include "api/live_hub.h"

#include "base/json_writer.h"
#include "base/log.h"

namespace api {

// Carries a trace from the producer's call to the client queues in two bounded steps. Broadcast
// shrinks it to a summary and queues that under the hub's mutex; run swaps out the waiting work,
// updates the client set, then has fanOut encode each summary and offer it to the clients. A full
// queue costs the trace at the first step and the client at the second. The client set is used
// without a lock, so Stop must join the thread before touching it.
TraceSummary traceToSummary(const intake::Trace& t) {
  TraceSummary s;
  s.ID = t.ID;
  s.Timestamp = t.Ts;
  s.UID = t.UID;
  s.Host = t.Host;
  s.Method = t.Method;
  s.URI = t.URI;
  s.Status = t.Status;
  s.DurationMs = t.DurationMs;
  s.CPUUserMs = t.CPUUserMs;
  s.CPUSysMs = t.CPUSysMs;
  s.MemoryPeakMB = t.MemoryMB;
  s.DBCount = t.DBCount.value_or(0);
  s.DBMs = t.DBMs;
  s.HTTPCount = t.HTTPCount.value_or(0);
  s.HTTPMs = t.HTTPMs;
  s.FileCount = t.FileCount.value_or(0);
  s.FileMs = t.FileMs;
  s.WP = t.WP;
  s.N1 = t.N1;
  s.Level = t.Level;
  s.ErrorCount = static_cast<int64_t>(t.Errors.size());
  s.PhpVer = t.PhpVer;
  return s;
}

std::string EncodeSummary(const TraceSummary& s) {
  std::string out;
  out.reserve(256 + s.URI.size() + s.Host.size());
  base::JsonWriter w(out);
  w.BeginObject();
  w.Key("id");
  w.String(s.ID);
  // The same ID goes out under two keys, so a change to one must be matched in the other.
  w.Key("vembra_id");
  w.String(s.ID);
  w.Key("timestamp");
  w.Int(s.Timestamp);
  w.Key("uid");
  w.Uint(s.UID);
  if (!s.Username.empty()) {
    w.Key("username");
    w.String(s.Username);
  }
  w.Key("host");
  w.String(s.Host);
  w.Key("method");
  w.String(s.Method);
  w.Key("uri");
  w.String(s.URI);
  w.Key("status");
  w.Uint(s.Status);
  w.Key("duration_ms");
  w.Float(s.DurationMs);
  w.Key("cpu_user_ms");
  w.Float(s.CPUUserMs);
  w.Key("cpu_sys_ms");
  w.Float(s.CPUSysMs);
  w.Key("memory_peak_mb");
  w.Float(s.MemoryPeakMB);
  w.Key("db_count");
  w.Uint(s.DBCount);
  w.Key("db_ms");
  w.Float(s.DBMs);
  w.Key("http_count");
  w.Uint(s.HTTPCount);
  w.Key("http_ms");
  w.Float(s.HTTPMs);
  w.Key("file_count");
  w.Uint(s.FileCount);
  w.Key("file_ms");
  w.Float(s.FileMs);
  w.Key("wp");
  w.Uint(s.WP);
  w.Key("n1");
  w.Uint(s.N1);
  w.Key("level");
  w.String(s.Level);
  w.Key("error_count");
  w.Int(s.ErrorCount);
  if (!s.PhpVer.empty()) {
    w.Key("php_ver");
    w.String(s.PhpVer);
  }
  w.EndObject();
  return out;
}

wsClient::wsClient(std::vector<std::string> domains, size_t capacity)
    : restriction_{std::move(domains)}, capacity_(capacity) {}

bool wsClient::Offer(LiveMessage m) {
  bool wasEmpty;
  {
    std::lock_guard lock(mu_);
    if (closed_ || queue_.size() >= capacity_) return false;
    wasEmpty = queue_.empty();
    queue_.push_back(std::move(m));
  }
  // Called after the lock is released, so a callback that calls Next cannot deadlock on mu_. Later
  // messages need no wake: three offers to an empty queue wake the writer once, and it must call
  // Next until nothing is left.
  if (wasEmpty && wake_) wake_();
  return true;
}

void wsClient::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
  }
  if (wake_) wake_();
}

wsClient::Item wsClient::Next() {
  std::lock_guard lock(mu_);
  Item it;
  if (!queue_.empty()) {
    it.msg = std::move(queue_.front());
    queue_.pop_front();
  } else {
    // Closed is reported only once the queue is empty, so messages queued before Close are still
    // handed out.
    it.closed = closed_;
  }
  return it;
}

size_t wsClient::Queued() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

Hub::Hub(std::shared_ptr<storage::UserResolver> users, size_t broadcastCapacity)
    : users_(std::move(users)), capacity_(broadcastCapacity) {}

Hub::~Hub() { Stop(); }

void Hub::Start() {
  thread_ = std::jthread([this](std::stop_token st) { run(st); });
}

void Hub::Stop() {
  // Makes a repeated Stop harmless, such as the destructor's after an explicit one.
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
  for (const auto& c : clients_) c->Close();
  clients_.clear();
  std::lock_guard lock(mu_);
  for (const auto& c : register_) c->Close();
  register_.clear();
  unregister_.clear();
}

bool Hub::Broadcast(const intake::Trace& t) {
  offered_.fetch_add(1, std::memory_order_relaxed);
  // Nobody listens: nothing to copy or encode. A client registering at this moment simply
  // starts with the next trace.
  if (clientCount_.load(std::memory_order_acquire) == 0) return true;
  // Built before taking the lock, so the string copies don't hold up other producers or the run
  // thread.
  TraceSummary s = traceToSummary(t);
  {
    std::lock_guard lock(mu_);
    // Counts only summaries run has not yet taken: with a capacity of 256 and 256 waiting, the
    // next is refused until run swaps the queue out.
    if (broadcast_.size() >= capacity_) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    broadcast_.push_back(std::move(s));
  }
  ready_.notify_one();
  return true;
}

void Hub::Register(std::shared_ptr<wsClient> c) {
  // Raised before the client is queued, so run cannot lower the count for a client not yet
  // counted.
  clientCount_.fetch_add(1, std::memory_order_release);
  {
    std::lock_guard lock(mu_);
    register_.push_back(std::move(c));
  }
  ready_.notify_one();
}

void Hub::Unregister(std::shared_ptr<wsClient> c) {
  {
    std::lock_guard lock(mu_);
    unregister_.push_back(std::move(c));
  }
  ready_.notify_one();
}

HubStats Hub::Stats() const {
  return {offered_.load(), dropped_.load(), encoded_.load(), clientsDropped_.load()};
}

void Hub::run(std::stop_token st) {
  std::vector<std::shared_ptr<wsClient>> reg, unreg;
  std::deque<TraceSummary> traces;
  while (!st.stop_requested()) {
    {
      std::unique_lock lock(mu_);
      // False means a stop was requested with nothing waiting; if work is waiting, that batch is
      // still handled before the loop ends.
      if (!ready_.wait(lock, st, [&] {
            return !register_.empty() || !unregister_.empty() || !broadcast_.empty();
          })) {
        return;
      }
      // Registrations and departures are taken before the traces offered after them.
      reg.swap(register_);
      unreg.swap(unregister_);
      traces.swap(broadcast_);
    }
    for (auto& c : reg) {
      clients_.insert(std::move(c));
      base::Log("WS client connected ({} total)", clients_.size());
    }
    reg.clear();
    // Runs after the insertions, so a client that registered and left within one batch is added,
    // then removed.
    for (auto& c : unreg) {
      if (clients_.erase(c) == 0) continue;  // already dropped for a full queue
      clientCount_.fetch_sub(1, std::memory_order_release);
      c->Close();
      base::Log("WS client disconnected ({} total)", clients_.size());
    }
    unreg.clear();
    for (auto& s : traces) {
      // Losing the last client, even midway through the batch, discards the remaining summaries
      // unencoded.
      if (clients_.empty()) break;
      fanOut(s);
    }
    traces.clear();
  }
}

void Hub::fanOut(const TraceSummary& s) {
  TraceSummary withUser;
  const TraceSummary* sum = &s;
  if (users_) {
    withUser = s;
    withUser.Username = users_->Resolve(s.UID);
    sum = &withUser;
  }
  auto msg = std::make_shared<const std::string>(EncodeSummary(*sum));
  encoded_.fetch_add(1, std::memory_order_relaxed);
  for (auto it = clients_.begin(); it != clients_.end();) {
    const auto& c = *it;
    // A client not allowed this host stays without being offered the message; only a refused offer
    // leads to removal.
    if (!c->Restriction().Allows(s.Host) || c->Offer(msg)) {
      ++it;
      continue;
    }
    // Fallen a whole queue behind: dropped rather than slowing the others. Its writer sees the
    // closed queue, says goodbye and closes the connection.
    c->Close();
    // Lowered here because a later Unregister no longer finds the client in the set and skips its
    // own decrement.
    clientCount_.fetch_sub(1, std::memory_order_release);
    clientsDropped_.fetch_add(1, std::memory_order_relaxed);
    it = clients_.erase(it);
  }
}

}  // namespace api
