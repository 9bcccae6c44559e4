// Runs a program (the built vembra-collector) as a child process for integration tests, with
// its standard output and error captured in files so that a long-running child can never block
// on a full pipe and its output can be read while it runs.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace testsupport {

struct RunOptions {
  // Environment changes on top of the test's own environment: a value sets the variable, an
  // empty optional removes it.
  std::map<std::string, std::optional<std::string>> env;
  std::string stdin_data;  // fed on standard input (which is /dev/null when empty)
  std::string cwd;         // working directory; empty keeps the test's
};

struct RunResult {
  int exit_code = -1;      // -1 when the child did not exit normally
  int term_signal = 0;     // the signal that ended it, or 0
  bool timed_out = false;  // Wait's limit passed and the child was killed
  std::string out;
  std::string err;
};

class ChildProcess {
 public:
  // Starts path with args (argv[0] is path). Aborts the test binary when spawning fails.
  ChildProcess(const std::string& path, const std::vector<std::string>& args,
               const RunOptions& opts = {});
  // Kills (SIGKILL) and reaps a child that is still running.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool Running();
  // Sends sig to the child if it is still running.
  void Signal(int sig);

  // What the child has written so far.
  std::string Stdout() const;
  std::string Stderr() const;

  // Polls every 10 ms until ready(stdout, stderr) holds or timeout passes; false on timeout
  // or when the child exited without it holding.
  bool WaitForOutput(
      const std::function<bool(const std::string& out, const std::string& err)>& ready,
      std::chrono::milliseconds timeout);

  // Waits for the child to end; after timeout it is killed and timed_out is set.
  RunResult Wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));

 private:
  bool reap(bool block);

  TempDir dir_;
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = 0;
};

// Runs to completion (at most timeout) and returns what the program did.
RunResult Run(const std::string& path, const std::vector<std::string>& args,
              const RunOptions& opts = {},
              std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace testsupport
