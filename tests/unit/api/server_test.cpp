// The HTTP server over real loopback sockets: answers off the I/O threads, keep-alive, and the
// limits (header and idle time-outs, header and body caps, connection cap), the screen that
// decides before a body is read, and peers that cannot be accounted for.
#include "api/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

namespace api {
namespace {

using namespace std::chrono_literals;

class RunningServer {
 public:
  RunningServer(Dispatch d, ServerOptions o) : server_(std::move(d), o) {
    auto st = server_.Listen("127.0.0.1:0");
    EXPECT_TRUE(st.Ok()) << st.Err().Message();
    thread_ = std::thread([this] { (void)server_.Run(); });
  }
  ~RunningServer() {
    server_.Stop();
    thread_.join();
  }
  uint16_t Port() { return server_.Port(); }

 private:
  Server server_;
  std::thread thread_;
};

int connectTo(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  timeval tv{20, 0};  // a safety net only: every read below ends long before
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// From another loopback address: another peer for the per-peer caps.
int connectFrom(const char* local, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in l{};
  l.sin_family = AF_INET;
  ::inet_pton(AF_INET, local, &l.sin_addr);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&l), sizeof l), 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

void sendAll(int fd, const std::string& s) {
  ASSERT_EQ(::send(fd, s.data(), s.size(), MSG_NOSIGNAL), static_cast<ssize_t>(s.size()));
}

// Reads until the peer closes (or the safety time-out); returns what arrived.
std::string readToEnd(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Reads one answer whose body ends with the given text.
std::string readUntil(int fd, const std::string& tail) {
  std::string out;
  char buf[4096];
  while (out.size() < tail.size() || out.compare(out.size() - tail.size(), tail.size(), tail) != 0) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Response echo(Request& r) {
  if (r.body_too_large) return ErrorResponse(413, "too large");
  Response resp;
  resp.SetHeader("Content-Type", "text/plain");
  resp.body = r.method + " " + r.path + " " + r.QueryText("q") + " " + r.remote_addr.substr(0, 10) +
              "|" + r.body + "|end";
  return resp;
}

TEST(Server, AnswersOffTheIoThreadAndKeepsAlive) {
  std::promise<void> fast_done;
  auto fast_future = fast_done.get_future().share();
  ServerOptions o;
  o.io_threads = 1;
  o.workers = 2;
  RunningServer srv(
      [&](Request& r) {
        // The slow request waits until the fast one has been answered: if handlers ran on the
        // single I/O thread, the fast one could never be read.
        if (r.path == "/slow") fast_future.wait_for(20s);
        return echo(r);
      },
      o);
  int slow = connectTo(srv.Port());
  sendAll(slow, "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  int fast = connectTo(srv.Port());
  sendAll(fast, "GET /fast?q=a%20b HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string a = readUntil(fast, "|end");
  EXPECT_NE(a.find("HTTP/1.1 200 OK"), std::string::npos) << a;
  EXPECT_NE(a.find("GET /fast a b 127.0.0.1:||end"), std::string::npos) << a;
  fast_done.set_value();
  EXPECT_NE(readUntil(slow, "|end").find("GET /slow"), std::string::npos);
  // Same connection again, with a body.
  sendAll(fast, "POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc");
  EXPECT_NE(readUntil(fast, "|end").find("POST /p  127.0.0.1:|abc|end"), std::string::npos);
  ::close(slow);
  ::close(fast);
}

// The niceness of each of this process's threads, from /proc.
std::vector<int> threadNiceness() {
  std::vector<int> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream f(e.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));  // from the state, the 3rd field
    std::string field;
    for (int i = 3; i <= 19 && rest >> field; i++) {
      if (i == 19) out.push_back(std::stoi(field));
    }
  }
  return out;
}

// Handlers and I/O run at the lowered priority; the rest of the process keeps its own.
TEST(Server, ServerThreadsRunAtLowerPriority) {
  errno = 0;
  const int base = ::getpriority(PRIO_PROCESS, 0);
  ASSERT_EQ(errno, 0);
  for (int step : {0, 3}) {
    ServerOptions o;
    o.io_threads = 2;
    o.workers = 1;
    o.nice = step;
    const int lowered = std::min(base + step, 19);
    std::atomic<int> seen{-100};
    RunningServer srv(
        [&](Request& r) {
          seen = ::getpriority(PRIO_PROCESS, 0);
          return echo(r);
        },
        o);
    int fd = connectTo(srv.Port());
    // Twice: the second request runs on a thread already lowered, which must stay at one step.
    for (int i = 0; i < 2; i++) {
      sendAll(fd, "GET /n HTTP/1.1\r\nHost: x\r\n\r\n");
      EXPECT_NE(readUntil(fd, "|end").find("GET /n"), std::string::npos);
      EXPECT_EQ(seen.load(), lowered) << "step " << step;
    }
    ::close(fd);
    if (lowered != base) {
      // Both I/O threads and the worker; the thread that called Run is not among them. An I/O
      // thread lowers itself when it starts, which may come after the answers above.
      auto all = threadNiceness();
      for (int i = 0; i < 200 && std::count(all.begin(), all.end(), lowered) < 3; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        all = threadNiceness();
      }
      EXPECT_EQ(std::count(all.begin(), all.end(), lowered), 3) << "step " << step;
      EXPECT_EQ(std::count(all.begin(), all.end(), base), static_cast<long>(all.size()) - 3);
    }
  }
  EXPECT_EQ(::getpriority(PRIO_PROCESS, 0), base);
}

TEST(Server, TimeOutsAndSizeCaps) {
  ServerOptions o;
  o.header_timeout = 300ms;
  o.idle_timeout = 300ms;
  o.max_header_bytes = 1024;
  o.max_body_bytes = 10;
  RunningServer srv(echo, o);

  // A header that never ends is cut off by the header time-out.
  int slowloris = connectTo(srv.Port());
  sendAll(slowloris, "GET / HTTP/1.1\r\nHost: x\r\n");
  EXPECT_EQ(readToEnd(slowloris), "");
  ::close(slowloris);

  // An idle keep-alive connection is closed after its answer.
  int idle = connectTo(srv.Port());
  sendAll(idle, "GET /a HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string got = readToEnd(idle);
  EXPECT_NE(got.find("GET /a"), std::string::npos);
  ::close(idle);

  int big_header = connectTo(srv.Port());
  sendAll(big_header, "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(4000, 'a') + "\r\n\r\n");
  got = readToEnd(big_header);
  EXPECT_NE(got.find("HTTP/1.1 431"), std::string::npos) << got;
  EXPECT_NE(got.find("{\"error\":\"request header too large\"}"), std::string::npos);
  ::close(big_header);

  int big_body = connectTo(srv.Port());
  sendAll(big_body, "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 20\r\n\r\n01234567890123456789");
  got = readToEnd(big_body);  // answered, then closed
  EXPECT_NE(got.find("HTTP/1.1 413"), std::string::npos) << got;
  ::close(big_body);

  int garbage = connectTo(srv.Port());
  sendAll(garbage, "NOT HTTP AT ALL\r\n\r\n");
  got = readToEnd(garbage);
  EXPECT_NE(got.find("HTTP/1.1 400"), std::string::npos) << got;
  EXPECT_NE(got.find("{\"error\":\"malformed request\"}"), std::string::npos);
  ::close(garbage);
}

// A handler that holds its worker until released, counting how many it holds at once.
class Gate {
 public:
  void Wait(const std::string& what = "") {
    std::unique_lock lock(mu_);
    held_++;
    holding_.insert(what);
    most_ = std::max(most_, held_);
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
    holding_.erase(holding_.find(what));
    held_--;
  }
  // How many of the held handlers serve what.
  int Held(const std::string& what) {
    std::lock_guard lock(mu_);
    return static_cast<int>(holding_.count(what));
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Waits until n handlers are held at once (false after the safety time-out).
  bool Holding(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, [&] { return held_ >= n; });
  }
  int Most() {
    std::lock_guard lock(mu_);
    return most_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int held_ = 0, most_ = 0;
  std::multiset<std::string> holding_;
};

// When every place is taken, the connection idle the longest gives its place to a newcomer;
// only when none is idle is the newcomer refused.
TEST(Server, ConnectionCapTakesTheLongestIdlePlace) {
  Gate gate;
  ServerOptions o;
  o.max_connections = 2;
  Server server(
      [&](Request& r) {
        if (r.path == "/hold") gate.Wait();
        return echo(r);
      },
      o);
  ASSERT_TRUE(server.Listen("127.0.0.1:0").Ok());
  std::thread t([&] { (void)server.Run(); });
  int busy = connectTo(server.Port());
  sendAll(busy, "GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(gate.Holding(1));
  int silent = connectTo(server.Port());
  for (int i = 0; i < 2000 && server.OpenConnections() < 2; i++) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(server.OpenConnections(), 2);
  int newcomer = connectTo(server.Port());
  EXPECT_EQ(readToEnd(silent), "");  // closed for the newcomer
  sendAll(newcomer, "GET /new HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(readUntil(newcomer, "|end").find("GET /new"), std::string::npos);
  // Both places busy now: nobody idle to give way.
  sendAll(newcomer, "GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(gate.Holding(2));
  int refused = connectTo(server.Port());
  std::string got = readToEnd(refused);
  EXPECT_NE(got.find("HTTP/1.1 503"), std::string::npos) << got;
  EXPECT_NE(got.find("too many open connections"), std::string::npos);
  EXPECT_NE(got.find("X-Content-Type-Options: nosniff\r\n"), std::string::npos) << got;
  gate.Open();
  EXPECT_NE(readUntil(busy, "|end").find("GET /hold"), std::string::npos);
  EXPECT_NE(readUntil(newcomer, "|end").find("GET /hold"), std::string::npos);
  for (int fd : {busy, silent, newcomer, refused}) ::close(fd);
  server.Stop();
  t.join();
}

// A peer that sends its request and resets the connection before the server accepts it has
// no address left to read: it must not be served (under any address, loopback least of all).
TEST(Server, PeerThatResetBeforeTheAcceptIsNotServed) {
  std::mutex mu;
  std::vector<std::string> served;
  Server server(
      [&](Request& r) {
        std::lock_guard lock(mu);
        served.push_back(r.path + " from " + r.remote_addr);
        return Response{};
      },
      ServerOptions{});
  ASSERT_TRUE(server.Listen("127.0.0.1:0").Ok());
  // Not accepting yet: the connections wait in the listen queue.
  for (int i = 0; i < 3; i++) {
    int fd = connectTo(server.Port());
    sendAll(fd, "POST /ingest HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n\r\n[]");
    linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(fd);
  }
  std::thread t([&] { (void)server.Run(); });
  int ok = connectTo(server.Port());
  sendAll(ok, "GET /after HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  EXPECT_NE(readToEnd(ok).find("HTTP/1.1 200"), std::string::npos);
  ::close(ok);
  // Every session is gone once the last answer is out: nothing else can still be served.
  for (int i = 0; i < 2000 && server.OpenConnections() > 0; i++) std::this_thread::sleep_for(5ms);
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(served.size(), 1u);
    EXPECT_EQ(served[0].rfind("/after from 127.0.0.1:", 0), 0u) << served[0];
  }
  server.Stop();
  t.join();
}

// A connection that never sends anything is closed by the header time-out counted from the
// accept, not held for the idle time.
TEST(Server, SilentConnectionClosedByTheHeaderDeadline) {
  ServerOptions o;
  o.header_timeout = 200ms;
  o.idle_timeout = 60s;
  RunningServer srv(echo, o);
  int silent = connectTo(srv.Port());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(readToEnd(silent), "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);  // the safety net is 20 s
  ::close(silent);
}

// The screen sees each request once its header is in: a refusal is answered without the body
// being read (and without a 100 Continue), a passed request is read whole and dispatched.
TEST(Server, ScreenDecidesBeforeTheBody) {
  std::atomic<int> dispatched{0};
  ServerOptions o;
  o.max_body_bytes = 1 << 20;
  Server server(
      [&](Request& r) {
        dispatched++;
        return echo(r);
      },
      o,
      [](Request& r) {
        EXPECT_EQ(r.body, "");
        Admission a;
        if (r.Header("Authorization") != "ok") {
          a.refusal = ErrorResponse(401, "missing authentication token");
        }
        return a;
      });
  ASSERT_TRUE(server.Listen("127.0.0.1:0").Ok());
  std::thread t([&] { (void)server.Run(); });

  // Asks to continue and sends no body: the refusal is the only answer.
  int asks = connectTo(server.Port());
  sendAll(asks, "POST /in HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  std::string got = readToEnd(asks);
  EXPECT_EQ(got.rfind("HTTP/1.1 401", 0), 0u) << got;
  EXPECT_EQ(got.find("100 Continue"), std::string::npos);
  ::close(asks);

  // A body far larger than a socket buffer, never sent: the answer comes all the same.
  int big = connectTo(server.Port());
  sendAll(big, "POST /in HTTP/1.1\r\nHost: h\r\nContent-Length: 900000\r\n\r\nabc");
  got = readUntil(big, "{\"error\":\"missing authentication token\"}\n");
  EXPECT_EQ(got.rfind("HTTP/1.1 401", 0), 0u) << got;
  EXPECT_NE(got.find("X-Content-Type-Options: nosniff\r\n"), std::string::npos) << got;
  ::close(big);

  int passed = connectTo(server.Port());
  sendAll(passed, "POST /in HTTP/1.1\r\nHost: h\r\nAuthorization: ok\r\nExpect: 100-continue\r\n"
                  "Content-Length: 5\r\nConnection: close\r\n\r\n");
  got = readUntil(passed, "100 Continue\r\n\r\n");
  sendAll(passed, "hello");
  got += readToEnd(passed);
  EXPECT_NE(got.find("HTTP/1.1 100 Continue"), std::string::npos) << got;
  EXPECT_NE(got.find("POST /in  127.0.0.1:|hello|end"), std::string::npos) << got;
  EXPECT_NE(got.find("X-Content-Type-Options: nosniff\r\n"), std::string::npos) << got;
  EXPECT_EQ(dispatched.load(), 1);
  server.Stop();
  t.join();
}

TEST(Server, ListenErrors) {
  Server first(echo);
  ASSERT_TRUE(first.Listen("127.0.0.1:0").Ok());
  Server second(echo);
  auto st = second.Listen("127.0.0.1:" + std::to_string(first.Port()));
  ASSERT_FALSE(st.Ok());
  EXPECT_EQ(st.Err().Message(), "listen tcp 127.0.0.1:" + std::to_string(first.Port()) +
                                    ": bind: address already in use");
  EXPECT_FALSE(Server(echo).Listen("nonsense").Ok());
}

// Inputs that once ended the process, or would have: each now ends its connection with an
// answer where one can be written, and the server goes on serving.
TEST(Server, NoInputEndsTheProcess) {
  std::vector<std::thread> late;
  std::mutex late_mu;
  ServerOptions o;
  o.max_body_bytes = 1 << 20;
  Server server(
      [&](Request& r) -> Response {
        if (r.path == "/throw") throw std::bad_alloc();
        if (r.path == "/throw-text") throw std::runtime_error("handler failed");
        if (r.path == "/later-throw") {
          Response resp;
          resp.later = [](Response::Deliver) { throw std::length_error("deferred failed"); };
          return resp;
        }
        if (r.path == "/later") {
          Response resp;
          resp.later = [&](Response::Deliver d) {
            std::lock_guard lock(late_mu);
            late.emplace_back([d] {
              std::this_thread::sleep_for(20ms);
              Response a = ErrorResponse(202, "later");
              d(a);
              d(a);  // a second delivery is dropped
            });
          };
          return resp;
        }
        return echo(r);
      },
      o,
      [](Request& r) {
        if (!r.Header("X-Screen-Throw").empty()) throw std::bad_alloc();
        return Admission{};
      });
  ASSERT_TRUE(server.Listen("127.0.0.1:0").Ok());
  std::thread t([&] { (void)server.Run(); });

  const std::string big(65536, 'a');
  const struct {
    const char* name;
    std::string input;
    const char* want;  // the answer's start
  } cases[] = {
      {"trailer value of 64 KiB",
       "POST /nope HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\n"
       "X-T: " + big + "\r\n\r\n",
       "HTTP/1.1 431"},
      {"trailer name of 64 KiB",
       "POST /metrics HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n" + big +
           ": v\r\n\r\n",
       "HTTP/1.1 431"},
      {"chunk extension of 64 KiB",
       "POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1;e=" + big +
           "\r\nx\r\n0\r\n\r\n",
       "HTTP/1.1 431"},
      {"handler out of memory", "GET /throw HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 500"},
      {"handler exception", "GET /throw-text HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 500"},
      {"deferred answer fails", "GET /later-throw HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 500"},
      {"screen out of memory", "GET / HTTP/1.1\r\nHost: x\r\nX-Screen-Throw: 1\r\n\r\n",
       "HTTP/1.1 500"},
      {"deferred answer from another thread",
       "GET /later HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 202"},
  };
  for (const auto& c : cases) {
    int fd = connectTo(server.Port());
    sendAll(fd, c.input);
    ::shutdown(fd, SHUT_WR);
    const std::string got = readToEnd(fd);
    EXPECT_EQ(got.rfind(c.want, 0), 0u) << c.name << ": " << got.substr(0, 200);
    EXPECT_EQ(got.find("HTTP/1.1", 1), std::string::npos) << c.name << ": answered once";
    ::close(fd);
    int after = connectTo(server.Port());
    sendAll(after, "GET /alive HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_NE(readToEnd(after).find("GET /alive"), std::string::npos) << c.name;
    ::close(after);
  }
  EXPECT_EQ(server.ContainedFaults(), 4);  // the handlers' and the screen's exceptions
  server.Stop();
  t.join();
  for (auto& l : late) l.join();
}

// A route that takes no body refuses one before reading it; the bodies being read at once
// share one budget, past which a request is answered 503 unread.
TEST(Server, BodiesOnlyWhereUsedWithinOneBudget) {
  std::atomic<int> dispatched{0};
  ServerOptions o;
  o.body_memory_bytes = 1000;
  Server server(
      [&](Request& r) {
        dispatched++;
        return echo(r);
      },
      o,
      [](Request& r) {
        Admission a;
        a.takes_body = r.path == "/in";
        return a;
      });
  ASSERT_TRUE(server.Listen("127.0.0.1:0").Ok());
  std::thread t([&] { (void)server.Run(); });

  const struct {
    const char* name;
    std::string request;
  } refused[] = {
      {"asks to continue", "POST / HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\n"
                           "Content-Length: 5\r\n\r\n"},
      {"body beyond a socket buffer, never sent",
       "POST /metrics HTTP/1.1\r\nHost: h\r\nContent-Length: 8000000\r\n\r\nabc"},
      {"chunked", "GET /nope HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"},
  };
  for (const auto& c : refused) {
    int fd = connectTo(server.Port());
    sendAll(fd, c.request);
    const std::string got = readUntil(fd, "{\"error\":\"this request takes no body\"}\n");
    EXPECT_EQ(got.rfind("HTTP/1.1 413", 0), 0u) << c.name << ": " << got;
    EXPECT_EQ(got.find("100 Continue"), std::string::npos) << c.name;
    ::close(fd);
  }
  EXPECT_EQ(dispatched.load(), 0);
  int empty = connectTo(server.Port());
  sendAll(empty, "POST /ack HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n");
  EXPECT_NE(readUntil(empty, "|end").find("POST /ack"), std::string::npos);
  ::close(empty);

  // The first body holds 800 of the 1000 bytes until it has been read and handled.
  int first = connectTo(server.Port());
  sendAll(first, "POST /in HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\n"
                 "Content-Length: 800\r\n\r\n");
  EXPECT_NE(readUntil(first, "100 Continue\r\n\r\n").find("100 Continue"), std::string::npos);
  const std::string second_request =
      "POST /in HTTP/1.1\r\nHost: h\r\nContent-Length: 800\r\nConnection: close\r\n\r\n" +
      std::string(800, 'b');
  int second = connectTo(server.Port());
  sendAll(second, second_request);
  std::string got = readToEnd(second);
  EXPECT_EQ(got.rfind("HTTP/1.1 503", 0), 0u) << got;
  EXPECT_NE(got.find("Retry-After: 1\r\n"), std::string::npos) << got;
  ::close(second);
  sendAll(first, std::string(800, 'a'));
  EXPECT_NE(readUntil(first, "|end").find("|" + std::string(800, 'a') + "|"), std::string::npos);
  ::close(first);
  int third = connectTo(server.Port());
  sendAll(third, second_request);
  EXPECT_NE(readToEnd(third).find("|" + std::string(800, 'b') + "|end"), std::string::npos);
  ::close(third);
  server.Stop();
  t.join();
}

// Waits (10 s at most) until n deferred answers wait in waiting, which mu guards.
void waitForDeferred(std::mutex& mu, const std::vector<Response::Deliver>& waiting, size_t n) {
  for (int i = 0; i < 2000; i++) {
    {
      std::lock_guard lock(mu);
      if (waiting.size() >= n) return;
    }
    std::this_thread::sleep_for(5ms);
  }
}

// One client holds every worker with slow reads: the quick pool still answers at once, another
// client's read gets a worker, and a deferred answer holds none while it waits.
TEST(Server, CheapAnswersNeverWaitBehindSlowOnes) {
  Gate gate;
  std::mutex mu;
  std::vector<Response::Deliver> waiting;  // deferred answers not given yet
  ServerOptions o;
  o.workers = 4;  // one peer's share: 2
  o.quick_workers = 1;
  Server server(
      [&](Request& r) {
        if (r.path == "/slow") gate.Wait(r.remote_addr.substr(0, r.remote_addr.find(':')));
        if (r.path == "/ingest") {
          Response resp;
          resp.later = [&](Response::Deliver d) {
            std::lock_guard lock(mu);
            waiting.push_back(std::move(d));
          };
          return resp;
        }
        return echo(r);
      },
      o,
      [](Request& r) {
        Admission a;
        a.quick = r.path == "/health";
        a.shared = r.path == "/slow";
        return a;
      });
  ASSERT_TRUE(server.Listen("127.0.0.1:0").Ok());
  std::thread t([&] { (void)server.Run(); });

  std::vector<int> hog;
  for (int i = 0; i < 8; i++) {
    hog.push_back(connectTo(server.Port()));
    sendAll(hog.back(), "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  ASSERT_TRUE(gate.Holding(2));
  // Five deferred answers wait without a worker; two workers are left for everyone else.
  std::vector<int> ingest;
  for (int i = 0; i < 5; i++) {
    ingest.push_back(connectTo(server.Port()));
    sendAll(ingest.back(), "POST /ingest HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n[]");
  }
  waitForDeferred(mu, waiting, 5);
  int other = connectFrom("127.0.0.2", server.Port());
  sendAll(other, "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(gate.Holding(3));
  EXPECT_EQ(gate.Held("127.0.0.1"), 2);
  EXPECT_EQ(gate.Held("127.0.0.2"), 1);

  int health = connectTo(server.Port());
  const auto start = std::chrono::steady_clock::now();
  sendAll(health, "GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(readUntil(health, "|end").find("GET /health"), std::string::npos);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 100ms);
  ::close(health);

  {
    std::lock_guard lock(mu);
    ASSERT_EQ(waiting.size(), 5u);
    for (auto& d : waiting) d(ErrorResponse(202, "stored"));
  }
  for (int fd : ingest) {
    EXPECT_EQ(readUntil(fd, "{\"error\":\"stored\"}\n").rfind("HTTP/1.1 202", 0), 0u);
    ::close(fd);
  }
  gate.Open();
  for (int fd : hog) {
    EXPECT_NE(readUntil(fd, "|end").find("GET /slow"), std::string::npos);
    ::close(fd);
  }
  EXPECT_NE(readUntil(other, "|end").find("GET /slow"), std::string::npos);
  ::close(other);
  EXPECT_LE(gate.Most(), 3);  // the first client never held more than its share
  server.Stop();
  t.join();
}

// A deferred answer may come after its server has gone (a commit that ends after the stop):
// the server's teardown closes the connections that wait, and a Deliver called or dropped
// afterwards touches nothing of the server's.
TEST(Server, DeferredAnswerAfterTheServerHasGone) {
  std::mutex mu;
  std::vector<Response::Deliver> waiting;
  std::vector<int> clients;
  {
    Server server([&](Request&) {
      Response resp;
      resp.later = [&](Response::Deliver d) {
        std::lock_guard lock(mu);
        waiting.push_back(std::move(d));
      };
      return resp;
    });
    ASSERT_TRUE(server.Listen("127.0.0.1:0").Ok());
    std::thread t([&] { (void)server.Run(); });
    for (int i = 0; i < 2; i++) {
      clients.push_back(connectTo(server.Port()));
      sendAll(clients.back(), "POST /ingest HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n[]");
    }
    waitForDeferred(mu, waiting, 2);
    server.Stop();
    t.join();
  }
  std::lock_guard lock(mu);
  ASSERT_EQ(waiting.size(), 2u);
  waiting[0](ErrorResponse(202, "stored"));  // given late
  waiting[0](ErrorResponse(202, "stored"));  // and again
  waiting.clear();                           // the second one only dropped
  for (int fd : clients) {
    EXPECT_EQ(readToEnd(fd), "");  // closed unanswered with the server
    ::close(fd);
  }
}

TEST(Server, PeerKeysAndTheConnectionBudget) {
  const struct {
    const char* address;
    const char* key;
  } keys[] = {
      {"10.0.0.5", "10.0.0.5"},
      {"::ffff:10.0.0.5", "10.0.0.5"},
      {"::1", "::/64"},
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
      {"2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"not an address", "not an address"},
  };
  for (const auto& c : keys) EXPECT_EQ(PeerKey(c.address), c.key) << c.address;
  const struct {
    uint64_t files;
    int cap;
  } budgets[] = {{1024, 768}, {65536, 65280}, {400, 200}, {20, 16}, {uint64_t(1) << 40, 65536}};
  for (const auto& c : budgets) EXPECT_EQ(ConnectionCapForFiles(c.files), c.cap) << c.files;
}

}  // namespace
}  // namespace api
