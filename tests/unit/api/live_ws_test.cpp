// Live-stream clients behind the HTTP server, with short ping and pong waits: the connection
// handed over on upgrade keeps its place under the connection cap and outlives the session's
// idle deadline; a client that answers pings stays, one that never does is closed. Streams and
// single addresses hold only their share of the places.
#include "api/live_ws.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <thread>

#include "api/server.h"
#include "ws_client.h"

namespace api {
namespace {

using namespace std::chrono_literals;

template <class Pred>
bool eventually(Pred pred) {
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

intake::Trace trace(int i) {
  intake::Trace t;
  t.ID = std::to_string(i);
  t.Host = "a.org";
  return t;
}

class LiveServer {
 public:
  // Upgrades every request that asks for it; answers the others "plain".
  explicit LiveServer(LiveTimings timings, ServerOptions o = {}) : hub_(std::make_shared<Hub>()) {
    hub_->Start();
    o.idle_timeout = 200ms;  // far shorter than the clients live: it must not apply to them
    server_ = std::make_unique<Server>(
        [hub = hub_, timings](Request& req) {
          Response r;
          if (req.Header("Upgrade").empty()) {
            r.body = "plain";
            return r;
          }
          r.status = 101;
          r.take_over = [hub, timings](UpgradedConnection& c) {
            ServeLiveClient(c, hub, {}, timings);
          };
          return r;
        },
        o);
    EXPECT_TRUE(server_->Listen("127.0.0.1:0").Ok());
    thread_ = std::thread([this] { (void)server_->Run(); });
  }
  ~LiveServer() {
    hub_->Stop();
    server_->Stop();
    thread_.join();
  }
  Hub& hub() { return *hub_; }
  Server& server() { return *server_; }

 private:
  std::shared_ptr<Hub> hub_;
  std::unique_ptr<Server> server_;
  std::thread thread_;
};

TEST(LiveClient, PongsKeepAClientAndSilenceEndsIt) {
  LiveServer s({/*ping_every=*/50ms, /*pong_wait=*/300ms, /*write_wait=*/5s});
  std::optional<apitest::WsClient> answering;
  answering.emplace(s.server().Port(), "/ws/traces");
  apitest::WsClient silent(s.server().Port(), "/ws/traces");
  ASSERT_TRUE(answering->Open() && silent.Open());
  ASSERT_TRUE(eventually([&] { return s.hub().Clients() == 2; }));
  EXPECT_EQ(s.server().OpenConnections(), 2);

  // The answering client reads for well over the pong wait (pings are answered while it
  // reads); the silent one never reads, so it never sends a pong.
  const auto until = std::chrono::steady_clock::now() + 1500ms;
  int i = 0;
  while (std::chrono::steady_clock::now() < until) {
    s.hub().Broadcast(trace(i));
    auto m = answering->Read(2s);
    ASSERT_TRUE(m) << "answering client closed after " << i << " messages";
    EXPECT_EQ(*m, EncodeSummary(traceToSummary(trace(i))));
    i++;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(eventually([&] { return s.hub().Clients() == 1; }));
  EXPECT_TRUE(eventually([&] { return s.server().OpenConnections() == 1; }));
  // The silent client finds what was sent before, then the end of the connection.
  while (silent.Read(2s)) {
  }
  EXPECT_FALSE(silent.TimedOut());

  // The answering client's departure frees its place too.
  answering.reset();
  ASSERT_TRUE(eventually([&] { return s.server().OpenConnections() == 0; }));
  EXPECT_TRUE(eventually([&] { return s.hub().Clients() == 0; }));
}

// A connection from a given loopback address; -1 when it could not be made.
int connectFrom(const char* from, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &a.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  timeval tv{20, 0};  // a safety net only
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string ask(int fd, const std::string& request) {
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

// One address holding all the places it may (silent sockets and live streams), and streams
// holding their whole share, leave the rest of the places to everyone else.
TEST(LiveClient, OneAddressCannotLockOthersOut) {
  ServerOptions o;
  o.max_connections = 6;  // of which 3 for streams
  o.max_connections_per_peer = 4;
  o.header_timeout = 20s;  // the silent sockets stay for the whole test
  LiveServer s({/*ping_every=*/50ms, /*pong_wait=*/20s, /*write_wait=*/5s}, o);
  const uint16_t port = s.server().Port();

  // 127.0.0.1: two streams and two silent sockets, its whole share.
  apitest::WsClient ws1(port, "/ws/traces"), ws2(port, "/ws/traces");
  ASSERT_TRUE(ws1.Open() && ws2.Open());
  int silent1 = connectFrom("127.0.0.1", port), silent2 = connectFrom("127.0.0.1", port);
  ASSERT_GE(silent1, 0);
  ASSERT_GE(silent2, 0);
  ASSERT_TRUE(eventually([&] { return s.server().OpenConnections() == 4; }));
  int extra = connectFrom("127.0.0.1", port);
  std::string got = ask(extra, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(got.rfind("HTTP/1.1 503", 0), 0u) << got;
  EXPECT_NE(got.find("too many open connections from your address"), std::string::npos) << got;
  ::close(extra);
  apitest::WsClient refusedWs(port, "/ws/traces");
  EXPECT_EQ(refusedWs.Status(), 503);

  // 127.0.0.3: the third stream fills the streams' share; a fourth is refused although this
  // address and the server have places left.
  apitest::WsOptions other;
  other.from = "127.0.0.3";
  std::optional<apitest::WsClient> ws3;
  ws3.emplace(port, "/ws/traces", other);
  ASSERT_TRUE(ws3->Open());
  {
    apitest::WsClient ws4(port, "/ws/traces", other);
    EXPECT_EQ(ws4.Status(), 503);
    EXPECT_EQ(ws4.Body(), "{\"error\":\"too many live stream connections\"}\n");
  }
  ASSERT_TRUE(eventually([&] { return s.server().OpenConnections() == 5; }));

  // 127.0.0.2 still gets its answer.
  int second = connectFrom("127.0.0.2", port);
  ASSERT_GE(second, 0);
  got = ask(second, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(got.rfind("HTTP/1.1 200", 0), 0u) << got;
  EXPECT_NE(got.find("plain"), std::string::npos);
  ::close(second);

  // Places come back: a stream that ends lets the next one in.
  ::close(silent1);
  ::close(silent2);
  ws3.reset();
  ASSERT_TRUE(eventually([&] { return s.server().OpenConnections() == 2; }));
  apitest::WsClient ws5(port, "/ws/traces", other);
  EXPECT_TRUE(ws5.Open());
}

}  // namespace
}  // namespace api
