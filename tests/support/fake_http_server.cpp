// The loopback fake HTTP server of the tool tests.
#include "fake_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>

namespace testsupport {
namespace {

// Prints the text of errno, so it has to run right after the failed call, before another call can
// change errno.
[[noreturn]] void die(const char* what) {
  std::perror(what);
  std::abort();
}

// Waits until fd is readable or the stop pipe is; false on stop.
bool waitReadable(int fd, int stop) {
  // The -1 waits without a time limit, and a poll that fails, for instance on a signal, is tried
  // again. The stop pipe is looked at first, so stopping wins when both are ready. Any revents bit
  // counts, including POLLHUP: a closed peer wakes the caller too, and its next recv or accept
  // finds out why.
  pollfd p[2] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
  for (;;) {
    if (::poll(p, 2, -1) < 0) continue;
    if (p[1].revents != 0) return false;
    if (p[0].revents != 0) return true;
  }
}

// Loops because send may take only part of the data. MSG_NOSIGNAL turns a client that left early
// into an error return, which drops the rest, instead of a SIGPIPE that would kill the test
// binary.
void sendAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    const ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

}  // namespace

FakeHttpServer::FakeHttpServer() {
  listen_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listen_.valid()) die("socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("bind");
  if (::listen(listen_.get(), 64) != 0) die("listen");
  // The port was left at zero for bind, so the kernel chose one; this reads it back.
  socklen_t len = sizeof a;
  ::getsockname(listen_.get(), reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) die("pipe");
  stop_read_.reset(p[0]);
  stop_write_.reset(p[1]);
  // Started last, because the thread uses listen_ and stop_read_ at once.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

FakeHttpServer::~FakeHttpServer() {
  // No byte is ever written to the pipe: a byte could be consumed by one reader, while the hang-up
  // stays visible to all threads.
  stop_write_.reset();  // every poll on the read end now wakes up
  acceptor_.join();
  std::vector<std::thread> workers;
  {
    // With the acceptor joined, no worker can be added any more. The threads are joined outside
    // the lock because a worker may still need mu_ to record its request, and joining it while
    // holding mu_ would deadlock.
    std::lock_guard lock(mu_);
    workers.swap(workers_);
  }
  for (std::thread& t : workers) t.join();
}

std::string FakeHttpServer::Addr() const { return "127.0.0.1:" + std::to_string(port_); }

void FakeHttpServer::Set(const std::string& path, FakeAnswer answer) {
  std::lock_guard lock(mu_);
  answers_[path] = std::move(answer);
}

std::vector<FakeHttpServer::Request> FakeHttpServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void FakeHttpServer::acceptLoop() {
  while (waitReadable(listen_.get(), stop_read_.get())) {
    base::UniqueFd conn(::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn.valid()) continue;
    std::lock_guard lock(mu_);
    workers_.emplace_back([this, c = std::move(conn)]() mutable { serve(std::move(c)); });
  }
}

void FakeHttpServer::serve(base::UniqueFd conn) {
  std::string raw;
  char buf[4096];
  // Reads up to the blank line that ends the headers; a request body is not waited for. A client
  // that closes before that leaves no entry in requests_.
  while (raw.find("\r\n\r\n") == std::string::npos) {
    if (!waitReadable(conn.get(), stop_read_.get())) return;
    const ssize_t n = ::recv(conn.get(), buf, sizeof buf, 0);
    if (n <= 0) return;
    raw.append(buf, static_cast<size_t>(n));
  }
  Request req;
  // For "GET /a?x=1 HTTP/1.1" the spaces are at 3 and 10, so the target is the 6 characters from
  // 4, "/a?x=1".
  const size_t sp1 = raw.find(' ');
  const size_t sp2 = raw.find(' ', sp1 + 1);
  req.target = raw.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t pos = raw.find("\r\n") + 2;
  // Points at the line break of the last header line, so that line is still parsed; without
  // headers pos is already past it and the loop does not run.
  const size_t head_end = raw.find("\r\n\r\n");
  while (pos < head_end) {
    const size_t eol = raw.find("\r\n", pos);
    const std::string line = raw.substr(pos, eol - pos);
    const size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      req.headers[name] = value;
    }
    pos = eol + 2;
  }
  const std::string path = req.target.substr(0, req.target.find('?'));
  FakeAnswer ans;
  {
    std::lock_guard lock(mu_);
    // Recorded before anything is sent, so a client that has its answer also finds its request in
    // Requests(), 404s included.
    requests_.push_back(req);
    auto it = answers_.find(path);
    if (it != answers_.end()) {
      ans = it->second;
    } else {
      ans.status = 404;
      ans.body = "404 page not found\n";
    }
  }
  if (ans.mode == FakeAnswer::Mode::kHang) {
    // Holds the connection open, answering nothing, until the server goes away.
    while (waitReadable(conn.get(), stop_read_.get())) {
      if (::recv(conn.get(), buf, sizeof buf, 0) <= 0) return;
    }
    return;
  }
  std::string out = "HTTP/1.1 " + std::to_string(ans.status) + " " + reason(ans.status) +
                    "\r\nContent-Type: " + ans.content_type +
                    "\r\nContent-Length: " + std::to_string(ans.body.size()) +
                    "\r\nConnection: close\r\n\r\n";
  // The length above is that of the whole body: of 5 bytes, 5 are announced and 2 sent.
  if (ans.mode == FakeAnswer::Mode::kCutShort) {
    out += ans.body.substr(0, ans.body.size() / 2);
  } else {
    out += ans.body;
  }
  sendAll(conn.get(), out);
}

}  // namespace testsupport
