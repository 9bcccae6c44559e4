// Fuzzes the HTTP server's connection handling with raw bytes from a client: request lines,
// headers, chunked bodies with trailers, pipelined requests, and WebSocket frames after an
// upgrade, all sent on one loopback connection to the whole API (routes, guards, ingest into a
// scratch database, the live stream). Beyond not crashing: no failure may need containing (an
// exception on a connection's path), and whatever the server sends back is HTTP.
// Seeds in corpus/server/.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <fcntl.h>

#include "api/api.h"
#include "api/ingest.h"
#include "api/server.h"
#include "base/log.h"
#include "storage/storage.h"

namespace {

struct Fixture {
  std::string dir;
  std::shared_ptr<storage::Storage> store;
  std::shared_ptr<api::Hub> hub;
  std::unique_ptr<api::API> api;
  std::unique_ptr<api::Server> server;
  std::thread thread;
};

// Built once and never torn down: the server runs until the process exits.
Fixture& fixture() {
  static Fixture* f = [] {
    auto* x = new Fixture;
    base::SetLogFd(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    char tmpl[] = "/tmp/server-fuzz-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) abort();
    x->dir = tmpl;
    std::atexit([] { std::filesystem::remove_all(fixture().dir); });
    auto opened = storage::OpenStorage(x->dir + "/t.db");
    if (!opened.Ok()) abort();
    x->store = std::move(*opened);
    x->hub = std::make_shared<api::Hub>(nullptr);
    x->hub->Start();
    x->api = api::NewAPI(*x->store, x->hub, "");
    x->api->SetSink(std::make_shared<api::StoreSink>(*x->store, x->hub));
    api::LiveTimings t;
    t.ping_every = std::chrono::milliseconds(50);
    t.pong_wait = std::chrono::milliseconds(200);
    t.write_wait = std::chrono::milliseconds(200);
    x->api->SetLiveTimings(t);
    api::ServerOptions o;
    o.header_timeout = o.idle_timeout = o.body_timeout = o.write_timeout =
        std::chrono::milliseconds(500);
    o.max_connections_per_peer = 100000;
    o.max_connections = 100000;
    o.max_body_bytes = 64 * 1024;
    o.nice = 0;
    api::API* a = x->api.get();
    x->server = std::make_unique<api::Server>([a](api::Request& r) { return a->Serve(r); }, o,
                                              [a](api::Request& r) { return a->Screen(r); });
    if (!x->server->Listen("127.0.0.1:0").Ok()) abort();
    x->thread = std::thread([x] { (void)x->server->Run(); });
    return x;
  }();
  return *f;
}

int connectTo(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) abort();
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) abort();
  timeval tv{5, 0};  // every session ends long before: the server's time-outs are 500 ms
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Fixture& f = fixture();
  const int fd = connectTo(f.server->Port());
  // The server may stop reading part-way (a refusal, a closed connection): what it does not
  // take is simply not sent.
  size_t sent = 0;
  while (sent < size) {
    const ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  std::string answer;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (f.server->ContainedFaults() != 0) abort();
  if (!answer.empty() && answer.rfind("HTTP/1.", 0) != 0) abort();
  return 0;
}
