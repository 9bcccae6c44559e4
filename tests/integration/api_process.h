// The api command as a child process on a free port, for the API's integration tests.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "api_client.h"
#include "child_process.h"
#include "cli_env.h"

namespace apitest {

class ApiProcess {
 public:
  // Starts api over db listening on host:<free port> (an empty host: every interface); retries
  // when another process takes the port first. An empty secret turns authentication off.
  ApiProcess(const std::string& db, const std::string& secret,
             const std::string& host = "127.0.0.1") {
    for (int attempt = 0; attempt < 5; attempt++) {
      port_ = FreePort();
      std::vector<std::string> args{"api", "-s", db, "-addr", host + ":" + std::to_string(port_)};
      if (!secret.empty()) args.insert(args.end(), {"-secret", secret});
      auto opts = clitest::UtcOptions();
      opts.env["VEMBRA_JWT_SECRET"] = std::nullopt;
      proc_ = std::make_unique<testsupport::ChildProcess>(clitest::kBinary, args, opts);
      bool up = proc_->WaitForOutput(
          [&](const std::string&, const std::string&) {
            int fd = ConnectLoopback(port_);
            if (fd < 0) return false;
            ::close(fd);
            return true;
          },
          std::chrono::seconds(20));
      if (up) return;
    }
    ADD_FAILURE() << "api did not start: " << proc_->Stderr();
  }
  uint16_t port() const { return port_; }
  testsupport::ChildProcess& proc() { return *proc_; }

 private:
  uint16_t port_ = 0;
  std::unique_ptr<testsupport::ChildProcess> proc_;
};

}  // namespace apitest
