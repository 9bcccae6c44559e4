// A JSONL path that is not a regular file (the default lives in world-writable /tmp): the
// daemon refuses it with a clear line and still stops within a second of SIGTERM.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <string>
#include <vector>

#include "child_process.h"
#include "cli_env.h"
#include "temp_dir.h"

namespace clitest {
namespace {

using namespace std::chrono_literals;
using testsupport::ChildProcess;

// Each of the six mode and path pairs gets its own directory and daemon, so no file or database
// carries over. SIGTERM is sent only after the refusal shows in stderr, so the timing covers a
// daemon that has already met the path.
TEST(HostileJSONLPath, IsRefusedAndTheDaemonStopsWithinASecond) {
  struct Case {
    std::string name;
    // Returns void as ASSERT_EQ requires; a failed assertion leaves only the lambda, and the test
    // body goes on.
    std::function<void(const std::string&)> make;
  };
  // A plain open of a fifo for reading blocks until a writer comes, and /dev/zero never reaches an
  // end.
  const std::vector<Case> cases = {
      {"fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"link to /dev/zero", [](const std::string& p) { ASSERT_EQ(::symlink("/dev/zero", p.c_str()), 0); }},
      {"directory", [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); }},
  };
  for (const std::string mode : {"jsonl", "auto"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(mode + ", " + c.name);
      testsupport::TempDir dir;
      const std::string path = dir.File("vembra.jsonl");
      c.make(path);
      // Nothing creates no-ring, so auto mode has no ring to read there.
      ChildProcess p(kBinary, {"daemon", "-mode", mode, "-f", path, "-shm", dir.File("no-ring"),
                               "-s", dir.File("t.db"), "-q", "-poll", "10"});
      const std::string refused = "open " + path + ": not a regular file (refusing to read it)";
      ASSERT_TRUE(p.WaitForOutput(
          [&](const std::string&, const std::string& err) {
            return err.find(refused) != std::string::npos;
          },
          20s))
          << p.Stderr();
      p.Signal(SIGTERM);
      const auto sent = std::chrono::steady_clock::now();
      // Wider than the 1s bound below, so a stop taking 3s fails on took, not as a timeout.
      auto r = p.Wait(5s);
      const auto took = std::chrono::steady_clock::now() - sent;
      EXPECT_FALSE(r.timed_out) << r.err;
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_LT(took, 1s) << r.err;
      EXPECT_NE(r.err.find("Daemon stopped cleanly"), std::string::npos) << r.err;
    }
  }
}

}  // namespace
}  // namespace clitest
