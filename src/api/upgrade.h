// What the HTTP server hands to a handler that takes a connection over (the live stream's
// WebSocket upgrade): the socket, the bytes read past the request, the request itself and the
// connection's place under the server's connection caps.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

namespace api {

// The server's connection places: a total, a share per peer address (so that one client
// cannot take every place) and a share that taken-over connections (live streams, which stay
// open for hours) may hold. Thread-safe; owned by the server, which outlives every place.
class ConnectionPlaces {
 public:
  ConnectionPlaces(int64_t total, int64_t per_peer, int64_t streams)
      : total_(total), per_peer_(per_peer), streams_(streams) {}

  enum class Refusal { kNone, kFull, kPeerFull };
  // Takes one place for a connection from peer (its address without the port).
  Refusal Take(const std::string& peer) {
    std::lock_guard lock(mu_);
    if (open_ >= total_) return Refusal::kFull;
    int64_t& mine = peers_[peer];
    if (mine >= per_peer_) {
      if (mine == 0) peers_.erase(peer);
      return Refusal::kPeerFull;
    }
    mine++;
    open_++;
    return Refusal::kNone;
  }
  // Turns a taken place into a stream's place; false when the streams' share is used up.
  bool TakeStream() {
    std::lock_guard lock(mu_);
    if (stream_count_ >= streams_) return false;
    stream_count_++;
    return true;
  }
  void Release(const std::string& peer, bool stream) {
    std::lock_guard lock(mu_);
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
  const int64_t total_, per_peer_, streams_;
  mutable std::mutex mu_;
  int64_t open_ = 0;
  int64_t stream_count_ = 0;
  std::unordered_map<std::string, int64_t> peers_;
};

// One place taken from ConnectionPlaces, given back when the holder is destroyed.
class ConnectionSlot {
 public:
  ConnectionSlot() = default;
  ConnectionSlot(ConnectionPlaces* places, std::string peer)
      : places_(places), peer_(std::move(peer)) {}
  ConnectionSlot(ConnectionSlot&& o) noexcept
      : places_(std::exchange(o.places_, nullptr)),
        peer_(std::move(o.peer_)),
        stream_(std::exchange(o.stream_, false)) {}
  ConnectionSlot& operator=(ConnectionSlot&& o) noexcept {
    if (this != &o) {
      release();
      places_ = std::exchange(o.places_, nullptr);
      peer_ = std::move(o.peer_);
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
    stream_ = places_->TakeStream();
    return stream_;
  }

 private:
  void release() {
    if (places_ != nullptr) places_->Release(peer_, stream_);
    places_ = nullptr;
    stream_ = false;
  }
  ConnectionPlaces* places_ = nullptr;
  std::string peer_;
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
