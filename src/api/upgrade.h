// What the HTTP server hands to a handler that takes a connection over (the live stream's
// WebSocket upgrade): the socket, the bytes read past the request, the request itself and the
// connection's place under the server's connection cap.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

namespace api {

// One place under the server's connection cap, given back when the holder is destroyed. The
// counter belongs to the server, which outlives every connection it accepted.
class ConnectionSlot {
 public:
  ConnectionSlot() = default;
  explicit ConnectionSlot(std::atomic<int64_t>* count) : count_(count) {}
  ConnectionSlot(ConnectionSlot&& o) noexcept : count_(std::exchange(o.count_, nullptr)) {}
  ConnectionSlot& operator=(ConnectionSlot&& o) noexcept {
    if (this != &o) {
      release();
      count_ = std::exchange(o.count_, nullptr);
    }
    return *this;
  }
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;
  ~ConnectionSlot() { release(); }

 private:
  void release() {
    if (count_ != nullptr) count_->fetch_sub(1);
    count_ = nullptr;
  }
  std::atomic<int64_t>* count_ = nullptr;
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
