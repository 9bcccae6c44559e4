// Crash consistency: while the extension simulator writes traces with unique ids into a ring or
// a JSONL file, the daemon is killed with SIGKILL at random moments and started again. In the
// end every trace written is stored. A ring's position is committed with each batch, so none is
// stored twice; a JSONL trace may be, when a kill fell between the commit of its batch and the
// saving of the read position past it.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <csignal>
#include <random>
#include <regex>
#include <string>
#include <thread>

#include "child_process.h"
#include "cli_env.h"
#include "storage/sqlite.h"
#include "temp_dir.h"

namespace clitest {
namespace {

using namespace std::chrono_literals;
using testsupport::ChildProcess;

const std::string kSim = VEMBRA_SIM_BINARY;
constexpr int kBatch = 50;

struct storedIds {
  int64_t rows = 0;
  int64_t distinct = 0;
};

storedIds countIds(const std::string& db) {
  storedIds s;
  auto conn = storage::Db::Open(db);
  if (!conn) return s;
  auto rows = conn->QueryInt("SELECT COUNT(*) FROM traces");
  auto distinct = conn->QueryInt("SELECT COUNT(DISTINCT vembra_id) FROM traces");
  if (rows && distinct) s = {*rows, *distinct};
  return s;
}

// "2 writers: 5874 committed, ..." -> 5874
int64_t committed(const std::string& simOut) {
  std::smatch m;
  if (!std::regex_search(simOut, m, std::regex(R"((\d+) committed)"))) return -1;
  return std::stoll(m[1]);
}

bool collecting(ChildProcess& daemon) {
  return daemon.WaitForOutput(
      [](const std::string&, const std::string& err) {
        return err.find("   Collecting...") != std::string::npos;
      },
      20s);
}

class DaemonCrash : public ::testing::TestWithParam<std::string> {
 protected:
  std::string db() const { return dir_.File("traces.db"); }
  std::string input() const { return dir_.File(GetParam() == "ring" ? "ring" : "traces.jsonl"); }

  std::vector<std::string> daemonArgs() const {
    std::vector<std::string> a{"daemon", "-s", db(), "-q", "-poll", "10", "-flush", "1", "-batch",
                               std::to_string(kBatch)};
    if (GetParam() == "ring") {
      a.insert(a.end(), {"-mode", "ring", "-shm", input()});
    } else {
      a.insert(a.end(), {"-mode", "jsonl", "-f", input()});
    }
    return a;
  }

  std::vector<std::string> simArgs(int perWriter) const {
    std::vector<std::string> a{"-writers", "2", "-rate", "400", "-count",
                               std::to_string(perWriter), "-seed", "3"};
    if (GetParam() == "ring") {
      a.insert(a.end(), {"-ring", input(), "-payload", "trace"});
    } else {
      a.insert(a.end(), {"-jsonl", input()});
    }
    return a;
  }

  testsupport::TempDir dir_;
};

TEST_P(DaemonCrash, KilledAndRestartedLosesNothing) {
  constexpr int kRounds = 6;
  if (GetParam() == "ring") {
    // Room for everything written while the daemon is down, so no writer drops a trace.
    auto made = testsupport::Run(kSim, {"-ring", input(), "-create", "-capacity", "67108864",
                                        "-writers", "0"});
    ASSERT_EQ(made.exit_code, 0) << made.err;
  }
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE(fmt::format("kill moments seeded with {}", seed));
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> pause(100, 900);

  ChildProcess sim(kSim, simArgs(1500));
  for (int round = 0; round < kRounds; ++round) {
    ChildProcess d(kBinary, daemonArgs());
    ASSERT_TRUE(collecting(d)) << d.Stderr();
    // The moment of the kill is what the test varies; nothing is waited for.
    std::this_thread::sleep_for(std::chrono::milliseconds(pause(rng)));
    d.Signal(SIGKILL);
    EXPECT_EQ(d.Wait().term_signal, SIGKILL);
  }
  const auto simRun = sim.Wait(60s);
  ASSERT_EQ(simRun.exit_code, 0) << simRun.err;
  const int64_t written = committed(simRun.out);
  ASSERT_GT(written, 0) << simRun.out;

  ChildProcess last(kBinary, daemonArgs());
  // The killed runs may have stored everything already; the stop below must reach a daemon
  // that is past its start, or the signal's default action ends it.
  ASSERT_TRUE(collecting(last)) << last.Stderr();
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (countIds(db()).distinct < written && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  last.Signal(SIGTERM);
  const auto end = last.Wait();
  EXPECT_EQ(end.exit_code, 0) << end.err;

  const storedIds got = countIds(db());
  EXPECT_EQ(got.distinct, written) << "traces lost";
  const int64_t twice = got.rows - got.distinct;
  if (GetParam() == "ring") {
    EXPECT_EQ(twice, 0) << "traces stored twice";
  } else {
    // A kill can fall between a commit and the position saved after it: at most the batches in
    // flight then, the one the input filled and the one the flush timer took.
    EXPECT_LE(twice, int64_t{kRounds} * 2 * kBatch);
  }
  RecordProperty("stored_twice", static_cast<int>(twice));
  fmt::print("{}: {} traces written, {} kills, {} stored twice\n", GetParam(), written, kRounds,
             twice);
}

INSTANTIATE_TEST_SUITE_P(Inputs, DaemonCrash, ::testing::Values("ring", "jsonl"),
                         [](const auto& paramInfo) { return paramInfo.param; });

}  // namespace
}  // namespace clitest
