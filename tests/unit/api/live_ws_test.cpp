// Live-stream clients behind the HTTP server, with short ping and pong waits: the connection
// handed over on upgrade keeps its place under the connection cap and outlives the session's
// idle deadline; a client that answers pings stays, one that never does is closed.
#include "api/live_ws.h"

#include <gtest/gtest.h>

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
  explicit LiveServer(LiveTimings timings) : hub_(std::make_shared<Hub>()) {
    hub_->Start();
    ServerOptions o;
    o.idle_timeout = 200ms;  // far shorter than the clients live: it must not apply to them
    server_ = std::make_unique<Server>(
        [hub = hub_, timings](Request&) {
          Response r;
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

}  // namespace
}  // namespace api
