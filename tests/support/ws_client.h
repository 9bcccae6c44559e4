// A WebSocket client for the live-stream tests, on Beast: every operation runs on the client's
// own io_context for at most a given time, so a test never hangs on a server that stays silent.
#pragma once

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <optional>
#include <string>

namespace apitest {

struct WsOptions {
  std::string bearer;      // sent as "Authorization: Bearer ..." when not empty
  int receive_buffer = 0;  // SO_RCVBUF before connecting, when above 0 (a client that stalls)
  std::string from = "127.0.0.1";  // the loopback address the client connects from
};

class WsClient {
 public:
  using Options = WsOptions;

  // Connects to 127.0.0.1:port and asks for target. Status() is 101 when the upgrade
  // succeeded, else the status of the server's answer (0: no answer), with its body in Body().
  WsClient(uint16_t port, const std::string& target, const Options& o = {})
      : ws_(ioc_) {
    namespace http = boost::beast::http;
    auto& sock = ws_.next_layer();
    boost::system::error_code ec;
    sock.open(boost::asio::ip::tcp::v4(), ec);
    if (o.receive_buffer > 0) {
      sock.set_option(boost::asio::socket_base::receive_buffer_size(o.receive_buffer), ec);
    }
    sock.bind({boost::asio::ip::make_address(o.from), 0}, ec);
    if (!ec) sock.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
    if (ec) return;
    if (!o.bearer.empty()) {
      ws_.set_option(boost::beast::websocket::stream_base::decorator(
          [b = o.bearer](boost::beast::websocket::request_type& req) {
            req.set(http::field::authorization, "Bearer " + b);
          }));
    }
    boost::beast::websocket::response_type res;
    bool done = false;
    ws_.async_handshake(res, "127.0.0.1", target, [&](const boost::system::error_code& e) {
      ec = e;
      done = true;
    });
    if (!runFor(done, std::chrono::seconds(20))) return;
    status_ = static_cast<int>(res.result_int());
    body_ = res.body();
    open_ = !ec && status_ == 101;
  }

  int Status() const { return status_; }
  const std::string& Body() const { return body_; }
  bool Open() const { return open_; }

  // The next text message, or nullopt when the connection ended (see CloseCode) or nothing
  // came within timeout (the client is then unusable).
  std::optional<std::string> Read(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    if (!open_) return std::nullopt;
    boost::system::error_code ec;
    bool done = false;
    buf_.clear();
    ws_.async_read(buf_, [&](const boost::system::error_code& e, size_t) {
      ec = e;
      done = true;
    });
    if (!runFor(done, timeout) || ec) {
      if (ec == boost::beast::websocket::error::closed) close_code_ = ws_.reason().code;
      open_ = false;
      return std::nullopt;
    }
    return boost::beast::buffers_to_string(buf_.data());
  }

  // Sends one text message; false when it could not be written.
  bool Send(const std::string& text) {
    if (!open_) return false;
    boost::system::error_code ec;
    bool done = false;
    ws_.text(true);
    ws_.async_write(boost::asio::buffer(text), [&](const boost::system::error_code& e, size_t) {
      ec = e;
      done = true;
    });
    return runFor(done, std::chrono::seconds(20)) && !ec;
  }

  // The close code the server sent (1009 for a message too big), once Read returned nullopt
  // for a close frame; -1 otherwise.
  int CloseCode() const { return close_code_; }
  // An operation ran out of time (rather than the connection ending).
  bool TimedOut() const { return timed_out_; }

 private:
  // Runs the io_context until done or timeout; on timeout the socket is closed so that the
  // pending operation ends.
  bool runFor(bool& done, std::chrono::milliseconds timeout) {
    ioc_.restart();
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!done && std::chrono::steady_clock::now() < end) {
      ioc_.run_for(std::chrono::milliseconds(50));
      if (ioc_.stopped()) ioc_.restart();
    }
    if (done) return true;
    timed_out_ = true;
    boost::system::error_code ignored;
    ws_.next_layer().close(ignored);
    ioc_.restart();
    ioc_.run_for(std::chrono::seconds(1));
    open_ = false;
    return false;
  }

  boost::asio::io_context ioc_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
  boost::beast::flat_buffer buf_;
  int status_ = 0;
  std::string body_;
  bool open_ = false;
  int close_code_ = -1;
  bool timed_out_ = false;
};

}  // namespace apitest
