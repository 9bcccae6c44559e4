// The api and serve commands as child processes on a free port, for the integration tests.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api_client.h"
#include "child_process.h"
#include "cli_env.h"

namespace apitest {

struct Started {
  std::unique_ptr<testsupport::ChildProcess> proc;  // the last attempt, also when it failed
  uint16_t port = 0;
};

// Starts the collector with args_for(port) on a free loopback port until ready(port, stderr)
// holds; retries when another process takes the port first. The tests choose the API secret by
// flags only, so VEMBRA_JWT_SECRET is removed from the environment.
inline Started StartOnFreePort(
    const std::string& what, const std::function<std::vector<std::string>(uint16_t)>& args_for,
    const std::function<bool(uint16_t, const std::string&)>& ready,
    testsupport::RunOptions opts) {
  opts.env["VEMBRA_JWT_SECRET"] = std::nullopt;
  Started s;
  for (int attempt = 0; attempt < 5; attempt++) {
    s.port = FreePort();
    s.proc = std::make_unique<testsupport::ChildProcess>(clitest::kBinary, args_for(s.port), opts);
    if (s.proc->WaitForOutput(
            [&](const std::string&, const std::string& err) { return ready(s.port, err); },
            std::chrono::seconds(20))) {
      return s;
    }
  }
  ADD_FAILURE() << what << " did not start: " << s.proc->Stderr();
  return s;
}

class ApiProcess {
 public:
  // Starts api over db listening on host:<free port> (an empty host: every interface), with
  // further options. An empty secret turns authentication off.
  ApiProcess(const std::string& db, const std::string& secret,
             const std::string& host = "127.0.0.1", const std::vector<std::string>& extra = {}) {
    Started s = StartOnFreePort(
        "api",
        [&](uint16_t port) {
          std::vector<std::string> args{"api", "-s", db, "-addr", host + ":" + std::to_string(port)};
          if (!secret.empty()) args.insert(args.end(), {"-secret", secret});
          args.insert(args.end(), extra.begin(), extra.end());
          return args;
        },
        [](uint16_t port, const std::string&) {
          int fd = ConnectLoopback(port);
          if (fd < 0) return false;
          ::close(fd);
          return true;
        },
        clitest::UtcOptions());
    port_ = s.port;
    proc_ = std::move(s.proc);
  }
  uint16_t port() const { return port_; }
  testsupport::ChildProcess& proc() { return *proc_; }

 private:
  uint16_t port_ = 0;
  std::unique_ptr<testsupport::ChildProcess> proc_;
};

}  // namespace apitest
