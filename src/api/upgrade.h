// What the HTTP server hands to a handler that takes a connection over (the live stream's
// WebSocket upgrade): the socket, the bytes read past the request, the request itself and the
// connection's place under the server's connection caps.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

namespace api {

// The server's connection places: a total, a share per peer (so that one client cannot take
// every place) and a share that taken-over connections (live streams, which stay open for
// hours) may hold. A connection waiting for its next request is idle: when every place is
// taken, the one idle the longest gives its place to a newcomer. Thread-safe; owned by the
// server, which outlives every place.
class ConnectionPlaces {
 public:
  ConnectionPlaces(int64_t total, int64_t per_peer, int64_t streams)
      : total_(total), per_peer_(per_peer), streams_(streams) {}

  enum class Refusal { kNone, kFull, kPeerFull };
  // Takes one place for a connection from peer (its address key); *id names it afterwards.
  // When every place is taken, the longest idle connection is asked to close (its evict runs
  // here, without the lock held) and the newcomer counts at once: the total is passed by at
  // most the closings still under way.
  Refusal Take(const std::string& peer, uint64_t* id) {
    std::function<void()> evict;
    {
      std::lock_guard lock(mu_);
      int64_t& mine = peers_[peer];
      if (mine >= per_peer_) {
        if (mine == 0) peers_.erase(peer);
        return Refusal::kPeerFull;
      }
      if (open_ >= total_) {
        if (idle_.empty()) {
          if (mine == 0) peers_.erase(peer);
          return Refusal::kFull;
        }
        auto oldest = idle_.begin();
        evict = std::move(oldest->second.evict);
        idle_since_.erase(oldest->second.id);
        idle_.erase(oldest);
      }
      mine++;
      open_++;
      *id = ++last_id_;
    }
    if (evict) evict();
    return Refusal::kNone;
  }
  // Connection id waits for a request; evict closes it (called at most once, on any thread).
  void Idle(uint64_t id, std::function<void()> evict) {
    std::lock_guard lock(mu_);
    forgetIdleLocked(id);
    const uint64_t seq = ++idle_seq_;
    idle_.emplace(seq, IdleEntry{id, std::move(evict)});
    idle_since_[id] = seq;
  }
  // Connection id has a request under way: it keeps its place.
  void Busy(uint64_t id) {
    std::lock_guard lock(mu_);
    forgetIdleLocked(id);
  }
  // Turns a taken place into a stream's place; false when the streams' share is used up.
  bool TakeStream() {
    std::lock_guard lock(mu_);
    if (stream_count_ >= streams_) return false;
    stream_count_++;
    return true;
  }
  void Release(const std::string& peer, uint64_t id, bool stream) {
    std::lock_guard lock(mu_);
    forgetIdleLocked(id);
    open_--;
    if (stream) stream_count_--;
    auto it = peers_.find(peer);
    if (it != peers_.end() && --it->second <= 0) peers_.erase(it);
  }
  int64_t Open() const {
    std::lock_guard lock(mu_);
    return open_;
  }

 private:
  struct IdleEntry {
    uint64_t id;
    std::function<void()> evict;
  };
  void forgetIdleLocked(uint64_t id) {
    auto it = idle_since_.find(id);
    if (it == idle_since_.end()) return;
    idle_.erase(it->second);
    idle_since_.erase(it);
  }

  const int64_t total_, per_peer_, streams_;
  mutable std::mutex mu_;
  int64_t open_ = 0;
  int64_t stream_count_ = 0;
  uint64_t last_id_ = 0;
  uint64_t idle_seq_ = 0;
  std::unordered_map<std::string, int64_t> peers_;
  std::map<uint64_t, IdleEntry> idle_;              // by the time each became idle
  std::unordered_map<uint64_t, uint64_t> idle_since_;  // id -> its key in idle_
};

// One place taken from ConnectionPlaces, given back when the holder is destroyed.
class ConnectionSlot {
 public:
  ConnectionSlot() = default;
  ConnectionSlot(ConnectionPlaces* places, std::string peer, uint64_t id)
      : places_(places), peer_(std::move(peer)), id_(id) {}
  ConnectionSlot(ConnectionSlot&& o) noexcept
      : places_(std::exchange(o.places_, nullptr)),
        peer_(std::move(o.peer_)),
        id_(o.id_),
        stream_(std::exchange(o.stream_, false)) {}
  ConnectionSlot& operator=(ConnectionSlot&& o) noexcept {
    if (this != &o) {
      release();
      places_ = std::exchange(o.places_, nullptr);
      peer_ = std::move(o.peer_);
      id_ = o.id_;
      stream_ = std::exchange(o.stream_, false);
    }
    return *this;
  }
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;
  ~ConnectionSlot() { release(); }

  // Counts this place among the streams' share; false (and unchanged) when that share is full.
  bool BecomeStream() {
    if (places_ == nullptr || stream_) return stream_;
    places_->Busy(id_);
    stream_ = places_->TakeStream();
    return stream_;
  }
  void Idle(std::function<void()> evict) {
    if (places_ != nullptr) places_->Idle(id_, std::move(evict));
  }
  void Busy() {
    if (places_ != nullptr) places_->Busy(id_);
  }

 private:
  void release() {
    if (places_ != nullptr) places_->Release(peer_, id_, stream_);
    places_ = nullptr;
    stream_ = false;
  }
  ConnectionPlaces* places_ = nullptr;
  std::string peer_;
  uint64_t id_ = 0;
  bool stream_ = false;
};

// The socket keeps its executor (the connection's strand); the new owner runs every operation
// on it there.
struct UpgradedConnection {
  boost::asio::ip::tcp::socket socket;
  boost::beast::flat_buffer buffer;
  boost::beast::http::request<boost::beast::http::string_body> request;
  std::string remote;
  ConnectionSlot slot;
};

}  // namespace api
