// The WebSocket side of a live-stream client on Beast. Everything below runs on the
// connection's strand, so the reader, the writer and the timers never race; the hub reaches a
// client only through its send queue and a wake-up posted to that strand.
#include "api/live_ws.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "base/log.h"

namespace api {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

class liveSession : public std::enable_shared_from_this<liveSession> {
 public:
  liveSession(UpgradedConnection& c, std::shared_ptr<Hub> hub, std::vector<std::string> domains,
              LiveTimings t)
      : ws_(std::move(c.socket)),
        request_(std::move(c.request)),
        slot_(std::move(c.slot)),
        hub_(std::move(hub)),
        domains_(std::move(domains)),
        timings_(t),
        readTimer_(ws_.get_executor()),
        writeTimer_(ws_.get_executor()),
        pingTimer_(ws_.get_executor()) {}

  void Start() {
    asio::post(ws_.get_executor(), [self = shared_from_this()] { self->accept(); });
  }

 private:
  void accept() {
    // The deadlines are this session's own: the reader's pong wait and the writer's wait.
    ws_.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                   websocket::stream_base::none(), false});
    ws_.read_message_max(kLiveMaxIncoming);
    ws_.write_buffer_bytes(4096);
    ws_.auto_fragment(false);
    ws_.async_accept(request_, [self = shared_from_this()](const error_code& ec) {
      self->onAccept(ec);
    });
  }

  void onAccept(const error_code& ec) {
    request_ = {};
    if (ec) {
      base::Log("WS upgrade error: {}", ec.message());
      return closeSocket();
    }
    client_ = std::make_shared<wsClient>(std::move(domains_));
    client_->SetWake([weak = weak_from_this()] {
      if (auto self = weak.lock()) {
        asio::post(self->ws_.get_executor(), [self] { self->pump(); });
      }
    });
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      // Only pongs prove the client is there; other messages do not move the deadline.
      if (kind == websocket::frame_type::pong) {
        readDeadline_ = std::chrono::steady_clock::now() + timings_.pong_wait;
      }
    });
    hub_->Register(client_);
    readDeadline_ = std::chrono::steady_clock::now() + timings_.pong_wait;
    waitReadDeadline();
    armPing();
    read();
    pump();
  }

  // ---- reader ----

  void read() {
    ws_.async_read(readBuf_, [self = shared_from_this()](const error_code& ec, size_t) {
      self->onRead(ec);
    });
  }

  void onRead(const error_code& ec) {
    if (ec) {
      hub_->Unregister(client_);
      return closeSocket();
    }
    readBuf_.consume(readBuf_.size());
    read();
  }

  void waitReadDeadline() {
    readTimer_.expires_at(readDeadline_);
    readTimer_.async_wait([self = shared_from_this()](const error_code& ec) {
      if (ec || self->closed_) return;
      if (std::chrono::steady_clock::now() < self->readDeadline_) return self->waitReadDeadline();
      self->closeSocket();  // no pong in time: the reader fails next and unregisters
    });
  }

  // ---- writer ----

  void armPing() {
    pingTimer_.expires_after(timings_.ping_every);
    pingTimer_.async_wait([self = shared_from_this()](const error_code& ec) {
      if (ec || self->closed_) return;
      self->pingDue_ = true;
      self->pump();
      self->armPing();
    });
  }

  // Starts the next write when none is running: a due ping, else the next message, else the
  // close frame once the hub has closed the queue.
  void pump() {
    if (writing_ || closed_ || closing_ || !client_) return;
    if (pingDue_) {
      pingDue_ = false;
      startWrite();
      ws_.async_ping({}, [self = shared_from_this()](const error_code& ec) { self->onWrite(ec); });
      return;
    }
    wsClient::Item it = client_->Next();
    if (it.msg) {
      startWrite();
      const auto& text = *it.msg;
      ws_.text(true);
      ws_.async_write(asio::buffer(text.data(), text.size()),
                      [self = shared_from_this(), keep = std::move(it.msg)](const error_code& ec,
                                                                            size_t) {
                        self->onWrite(ec);
                      });
      return;
    }
    if (it.closed) {
      closing_ = true;
      startWrite();
      ws_.async_close(websocket::close_reason{}, [self = shared_from_this()](const error_code&) {
        self->writing_ = false;
        self->closeSocket();
      });
    }
  }

  void startWrite() {
    writing_ = true;
    const uint64_t seq = ++writeSeq_;
    writeTimer_.expires_after(timings_.write_wait);
    writeTimer_.async_wait([self = shared_from_this(), seq](const error_code& ec) {
      if (ec || self->closed_ || !self->writing_ || self->writeSeq_ != seq) return;
      self->closeSocket();  // the write is stuck: the client is gone or stopped reading
    });
  }

  void onWrite(const error_code& ec) {
    writing_ = false;
    writeTimer_.cancel();
    if (ec) return closeSocket();
    pump();
  }

  void closeSocket() {
    if (closed_) return;
    closed_ = true;
    readTimer_.cancel();
    writeTimer_.cancel();
    pingTimer_.cancel();
    error_code ignored;
    auto& sock = beast::get_lowest_layer(ws_);
    sock.shutdown(tcp::socket::shutdown_both, ignored);
    sock.close(ignored);
  }

  websocket::stream<tcp::socket> ws_;
  beast::http::request<beast::http::string_body> request_;
  ConnectionSlot slot_;
  std::shared_ptr<Hub> hub_;
  std::vector<std::string> domains_;
  const LiveTimings timings_;
  std::shared_ptr<wsClient> client_;

  beast::flat_buffer readBuf_;
  asio::steady_timer readTimer_;
  std::chrono::steady_clock::time_point readDeadline_{};
  asio::steady_timer writeTimer_;
  asio::steady_timer pingTimer_;
  uint64_t writeSeq_ = 0;
  bool writing_ = false;
  bool pingDue_ = false;
  bool closing_ = false;
  bool closed_ = false;
};

}  // namespace

void ServeLiveClient(UpgradedConnection& c, std::shared_ptr<Hub> hub,
                     std::vector<std::string> domains, LiveTimings timings) {
  std::make_shared<liveSession>(c, std::move(hub), std::move(domains), timings)->Start();
}

}  // namespace api
