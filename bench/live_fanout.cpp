// live_fanout: N WebSocket clients on /ws/traces that read everything as fast as it comes, for
// the live-stream fan-out benchmark (live_fanout.sh). All clients share one thread. Prints one
// line when SIGINT/SIGTERM arrives or after -duration:
//   clients 100 connected 100 messages min 19998 max 19998 total 1999800 closed 0
// Usage: live_fanout -port P [-clients N] [-token T] [-duration SECONDS]
#include <signal.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// Opens many WebSocket connections to one local port and counts the messages each receives until a
// signal or a timer ends the run. main starts the clients on a single io_context, and each client
// then moves itself along through its handlers: connect, handshake, then one read after another.
// All handlers run inside ioc.run() on the main thread, so the counters that finish adds up need
// no locks.
struct Client : std::enable_shared_from_this<Client> {
  explicit Client(asio::io_context& ioc) : ws(ioc) {}
  websocket::stream<tcp::socket> ws;
  beast::flat_buffer buf;
  long messages = 0;
  bool connected = false;
  bool closed = false;

  void Start(uint16_t port, const std::string& target) {
    // The client must already be owned by a shared_ptr here. Each pending handler holds a copy,
    // which keeps the stream and buffer alive until it has run.
    auto self = shared_from_this();
    ws.next_layer().async_connect(
        {asio::ip::make_address("127.0.0.1"), port},
        [self, target](const boost::system::error_code& ec) {
          if (ec) return self->end();
          self->ws.async_handshake("127.0.0.1", target, [self](const boost::system::error_code& e) {
            if (e) return self->end();
            self->connected = true;
            self->read();
          });
        });
  }
  void read() {
    ws.async_read(buf, [self = shared_from_this()](const boost::system::error_code& ec, size_t) {
      if (ec) return self->end();
      self->messages++;
      // async_read appends to the buffer, so without this it would grow with every message.
      self->buf.consume(self->buf.size());
      // Returns at once, so the chain of reads does not deepen the stack, and only one read is
      // pending at a time.
      self->read();
    });
  }
  // Reached from a failed connect, handshake or read, so closed also counts clients that never
  // connected.
  void end() { closed = true; }
};

}  // namespace

int main(int argc, char** argv) {
  uint16_t port = 0;
  int clients = 100;
  std::string token;
  int duration = 3600;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "-port") port = static_cast<uint16_t>(std::stoi(v));
    if (k == "-clients") clients = std::stoi(v);
    if (k == "-token") token = v;
    if (k == "-duration") duration = std::stoi(v);
  }
  if (port == 0) {
    std::fprintf(stderr, "usage: live_fanout -port P [-clients N] [-token T] [-duration S]\n");
    return 2;
  }
  asio::io_context ioc;
  const std::string target = token.empty() ? "/ws/traces" : "/ws/traces?token=" + token;
  std::vector<std::shared_ptr<Client>> all;
  for (int i = 0; i < clients; i++) {
    all.push_back(std::make_shared<Client>(ioc));
    all.back()->Start(port, target);
  }
  asio::signal_set signals(ioc, SIGINT, SIGTERM);
  asio::steady_timer timer(ioc, std::chrono::seconds(duration));
  auto finish = [&] {
    long mn = -1, mx = 0, total = 0;
    int connected = 0, closed = 0;
    for (auto& c : all) {
      // -1 means no client seen yet. Counts 5, 0, 7 give 5, 0, 0, so an idle client keeps the
      // minimum at 0.
      mn = mn < 0 ? c->messages : std::min(mn, c->messages);
      mx = std::max(mx, c->messages);
      total += c->messages;
      connected += c->connected;
      closed += c->closed;
    }
    std::printf("clients %d connected %d messages min %ld max %ld total %ld closed %d\n", clients,
                connected, mn, mx, total, closed);
    std::fflush(stdout);
    ioc.stop();
  };
  signals.async_wait([&](const boost::system::error_code&, int) { finish(); });
  timer.async_wait([&](const boost::system::error_code& ec) {
    if (!ec) finish();
  });
  // The pending signal and timer waits keep this running even after every client has ended.
  ioc.run();
  return 0;
}
