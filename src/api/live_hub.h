// The live-stream hub: traces offered by the producers are turned into one-line summaries,
// encoded once and fanned out to every connected WebSocket client that may see their host.
// Producers never wait on it and a slow client never slows the others.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "intake/trace.h"
#include "ports/ports.h"
#include "storage/host_restriction.h"
#include "storage/owner.h"

namespace api {

// The summary of one trace that the stream sends, without the user name (which the hub adds).
struct TraceSummary {
  std::string ID;
  int64_t Timestamp = 0;
  uint32_t UID = 0;
  std::string Username;  // left out when empty
  std::string Host;
  std::string Method;
  std::string URI;
  uint16_t Status = 0;
  double DurationMs = 0;
  double CPUUserMs = 0;
  double CPUSysMs = 0;
  double MemoryPeakMB = 0;
  uint16_t DBCount = 0;
  double DBMs = 0;
  uint16_t HTTPCount = 0;
  double HTTPMs = 0;
  uint16_t FileCount = 0;
  double FileMs = 0;
  uint8_t WP = 0;
  uint8_t N1 = 0;
  std::string Level;
  int64_t ErrorCount = 0;
  std::string PhpVer;  // left out when empty
};

TraceSummary traceToSummary(const intake::Trace& t);
// The message text: one JSON object, keys in the order of the stream's protocol.
std::string EncodeSummary(const TraceSummary& s);

// One encoded message, shared by every client queue it is put on and never changed.
using LiveMessage = std::shared_ptr<const std::string>;

// One stream client as the hub sees it: its bounded send queue and the domains it may see.
// Offer and Close are the hub's (its Run thread); Next is the client's writer. Thread-safe.
class wsClient {
 public:
  static constexpr size_t kSendQueue = 256;

  explicit wsClient(std::vector<std::string> domains, size_t capacity = kSendQueue);

  const std::vector<std::string>& Domains() const { return restriction_.Allowed; }
  const storage::HostRestriction& Restriction() const { return restriction_; }

  // Puts m on the queue without waiting; false when the queue is full or closed.
  bool Offer(LiveMessage m);
  // Marks the queue closed: the writer takes what is left, then learns it is closed.
  void Close();

  // What the writer takes next.
  struct Item {
    LiveMessage msg;      // set when a message was waiting
    bool closed = false;  // the queue is closed and empty
  };
  // Never waits: an empty result (no message, not closed) means the writer should wait for the
  // wake callback, which is called (from the hub's thread) when the queue goes from empty to
  // non-empty or is closed. Set it before the client is registered; it must not block.
  Item Next();
  void SetWake(std::function<void()> wake) { wake_ = std::move(wake); }

  size_t Queued() const;

 private:
  const storage::HostRestriction restriction_;
  const size_t capacity_;
  std::function<void()> wake_;
  mutable std::mutex mu_;
  std::deque<LiveMessage> queue_;
  bool closed_ = false;
};

// Counters of the hub, for tests and benchmarks.
struct HubStats {
  int64_t offered = 0;        // traces offered by producers
  int64_t dropped = 0;        // offers refused because the broadcast queue was full
  int64_t encoded = 0;        // messages encoded (one per trace fanned out)
  int64_t clientsDropped = 0; // clients dropped for a full send queue
};

// Threads: Broadcast/OnTrace from any producer thread (never waits); Register and Unregister
// from the clients' threads (never wait: the Run thread picks them up before the traces offered
// after them); Start and Stop from the owner. The client set belongs to the Run thread.
class Hub final : public collector::TraceFeed {
 public:
  static constexpr size_t kBroadcastQueue = 256;

  // users may be null: summaries then carry no user name.
  explicit Hub(std::shared_ptr<storage::UserResolver> users = nullptr,
               size_t broadcastCapacity = kBroadcastQueue);
  ~Hub() override;
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // Starts the fan-out thread (Run). The hub lives for the process in serve and api; Stop (or
  // the destructor) ends the thread and closes every client's queue.
  void Start();
  void Stop();

  // Offers t without waiting; false when it was dropped (queue full). With no client connected
  // the trace is discarded at once, neither copied nor encoded.
  bool Broadcast(const intake::Trace& t);
  void OnTrace(const intake::Trace& t) override { Broadcast(t); }

  void Register(std::shared_ptr<wsClient> c);
  void Unregister(std::shared_ptr<wsClient> c);

  HubStats Stats() const;
  // Clients in the set (as of the Run thread's last change).
  int64_t Clients() const { return clientCount_.load(); }

 private:
  void run(std::stop_token st);
  void fanOut(const TraceSummary& s);

  const std::shared_ptr<storage::UserResolver> users_;
  const size_t capacity_;

  std::mutex mu_;  // guards the three queues below
  std::condition_variable_any ready_;
  std::deque<TraceSummary> broadcast_;
  std::vector<std::shared_ptr<wsClient>> register_;
  std::vector<std::shared_ptr<wsClient>> unregister_;

  std::unordered_set<std::shared_ptr<wsClient>> clients_;  // Run thread only
  std::atomic<int64_t> clientCount_{0};  // clients_ plus registrations not yet taken

  std::atomic<int64_t> offered_{0};
  std::atomic<int64_t> dropped_{0};
  std::atomic<int64_t> encoded_{0};
  std::atomic<int64_t> clientsDropped_{0};

  std::jthread thread_;
};

}  // namespace api
