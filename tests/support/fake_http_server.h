// A small HTTP/1.1 server on a loopback port standing in for the sites the operator tools talk
// to (the release site, the collector's API). Each path has a canned answer; an answer can also
// hang until the server is destroyed or send only part of its body.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"

namespace testsupport {

struct FakeAnswer {
  enum class Mode {
    kNormal,
    kHang,      // reads the request and never answers
    kCutShort,  // announces the whole body's length, sends half of it and closes
  };
  int status = 200;
  std::string body;
  std::string content_type = "text/plain";
  Mode mode = Mode::kNormal;
};

class FakeHttpServer {
 public:
  // Binds 127.0.0.1 on a free port and starts serving; aborts the test binary on failure.
  FakeHttpServer();
  // Stops serving; hanging answers are released and every connection closed.
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  uint16_t port() const { return port_; }
  // "127.0.0.1:PORT"
  std::string Addr() const;
  // "http://127.0.0.1:PORT"
  std::string Base() const { return "http://" + Addr(); }

  // The answer for a path (the request target without its query). Unknown paths get a 404.
  void Set(const std::string& path, FakeAnswer answer);

  struct Request {
    std::string target;                          // path and query as sent
    std::map<std::string, std::string> headers;  // names in lower case
  };
  std::vector<Request> Requests() const;

 private:
  void acceptLoop();
  void serve(base::UniqueFd conn);

  base::UniqueFd listen_;
  base::UniqueFd stop_read_;
  base::UniqueFd stop_write_;
  uint16_t port_ = 0;
  mutable std::mutex mu_;
  std::map<std::string, FakeAnswer> answers_;
  std::vector<Request> requests_;
  std::vector<std::thread> workers_;  // guarded by mu_
  std::thread acceptor_;
};

}  // namespace testsupport
