// A stand-in for the cloud service on a loopback port: records every request (gzip bodies
// inflated), answers with scripted statuses, and can go down (connections refused) and come
// back on the same port.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace cloudtest {

// One request as the server understood it; the body is already inflated if it came as gzip.
struct Recorded {
  std::string method, path, body;
  std::map<std::string, std::string> headers;  // names in lower case
};

// The defaults make an accepted request with an empty JSON object. Each header is a full line
// without its line ending.
struct Reply {
  int status = 200;
  std::string body = "{}";
  std::vector<std::string> headers;
};

inline std::string gunzip(const std::string& in) {
  z_stream zs{};
  // 15 is the largest window, and adding 16 makes zlib expect a gzip header and trailer instead of
  // its own.
  inflateInit2(&zs, 15 + 16);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[65536];
  int rc;
  // Z_OK means more may follow. The loop ends at the stream's end or on an error, so damaged input
  // returns only the part inflated so far.
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc == Z_OK);
  inflateEnd(&zs);
  return out;
}

// One background thread accepts and answers connections one after another. The script and the
// recorded requests are shared with the test's thread and guarded by mu_; the socket and port
// change only in Up and Down, while that thread is not running.
class FakeCloud {
 public:
  FakeCloud() { Up(); }
  ~FakeCloud() { Down(); }

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Replaces the answer for later requests. The function runs on the server thread with mu_ held,
  // so it must not call Script or Requests, which would lock mu_ again.
  void Script(std::function<Reply(const Recorded&)> f) {
    std::lock_guard lk(mu_);
    script_ = std::move(f);
  }
  // Returns a copy, so the caller can look through it while further requests arrive.
  std::vector<Recorded> Requests() {
    std::lock_guard lk(mu_);
    return reqs_;
  }
  void Up() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The first time port_ is 0 and the kernel picks a free port, which is read back below. A
    // later Up asks for that same port, so a URL handed out earlier stays valid.
    a.sin_port = htons(port_);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 16);
    // Must be cleared before the thread starts, or after a Down the loop would end at once.
    stop_ = false;
    th_ = std::thread([this] { loop(); });
  }
  // Does nothing when already down, so the destructor may follow an explicit call. The thread is
  // joined before the socket is closed, because the loop still uses the descriptor.
  void Down() {
    if (fd_ < 0) return;
    stop_ = true;
    th_.join();
    ::close(fd_);
    fd_ = -1;
  }

 private:
  void loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 20 ms limit lets the loop notice stop_ soon even when no client connects.
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) serve(c), ::close(c);
    }
  }
  void serve(int c) {
    std::string in;
    char buf[65536];
    size_t headEnd;
    // The head may arrive in several reads, so reading goes on until the blank line that ends it.
    while ((headEnd = in.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) return;
      in.append(buf, static_cast<size_t>(n));
    }
    Recorded r;
    const std::string head = in.substr(0, headEnd);
    size_t lineEnd = head.find("\r\n");
    const std::string first = head.substr(0, lineEnd);
    r.method = first.substr(0, first.find(' '));
    // Takes what lies between the first and last space: POST /v1/traces HTTP/1.1 gives /v1/traces.
    r.path = first.substr(first.find(' ') + 1, first.rfind(' ') - first.find(' ') - 1);
    size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (pos < head.size()) {
      size_t e = head.find("\r\n", pos);
      if (e == std::string::npos) e = head.size();
      const std::string line = head.substr(pos, e - pos);
      const size_t colon = line.find(':');
      std::string name = line.substr(0, colon);
      for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      r.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
      pos = e + 2;
    }
    const size_t want = r.headers.count("content-length") ? std::stoul(r.headers["content-length"]) : 0;
    // Reads for the head may already have brought in part of the body; only the remainder is read
    // below.
    std::string body = in.substr(headEnd + 4);
    while (body.size() < want) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) return;
      body.append(buf, static_cast<size_t>(n));
    }
    r.body = r.headers["content-encoding"] == "gzip" ? gunzip(body) : body;
    Reply rep;
    {
      std::lock_guard lk(mu_);
      // Recorded before the answer is written, so a client that has its reply can rely on Requests
      // showing the request.
      reqs_.push_back(r);
      if (script_) rep = script_(r);
    }
    std::string out = "HTTP/1.1 " + std::to_string(rep.status) + " X\r\nConnection: close\r\n";
    for (const auto& h : rep.headers) out += h + "\r\n";
    out += "Content-Length: " + std::to_string(rep.body.size()) + "\r\n\r\n" + rep.body;
    size_t off = 0;
    while (off < out.size()) {
      ssize_t n = ::write(c, out.data() + off, out.size() - off);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }

  std::mutex mu_;
  std::function<Reply(const Recorded&)> script_;
  std::vector<Recorded> reqs_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread th_;
};

}  // namespace cloudtest
