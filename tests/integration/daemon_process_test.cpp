// The daemon command as a process: settings errors, signals, shutdown with the last batch and
// the read position, and a SIGKILL under load.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <cstdlib>
#include <csignal>
#include <regex>
#include <string>
#include <thread>

#include "base/timefmt.h"
#include "child_process.h"
#include "cli_env.h"
#include "intake/trace_json.h"
#include "sim/trace_gen.h"
#include "storage/sqlite.h"
#include "storage/storage.h"
#include "temp_dir.h"

namespace clitest {
namespace {

using namespace std::chrono_literals;
using testsupport::ChildProcess;

class DaemonProcess : public ::testing::Test {
 protected:
  std::string jsonl() const { return dir_.File("traces.jsonl"); }
  std::string db() const { return dir_.File("traces.db"); }

  // Writes n generated traces as JSONL lines; returns the text.
  std::string writeTraces(int n) {
    std::string text;
    for (int i = 0; i < n; ++i) {
      // Recent traces: the daemon's first retention run comes seconds after start, and would
      // delete traces older than the retention period while a slow run is still reading.
      intake::AppendTraceJSON(text, gen_.Next(base::NowUnix() - 3600 + i / 100));
      text.push_back('\n');
    }
    testsupport::AppendFile(jsonl(), text);
    return text;
  }

  std::vector<std::string> jsonlArgs() const {
    return {"daemon", "-mode", "jsonl", "-f", jsonl(), "-s", db(), "-poll", "10", "-q"};
  }

  static bool waitFor(ChildProcess& p, const std::string& text, std::chrono::milliseconds limit = 20s) {
    return p.WaitForOutput(
        [&](const std::string&, const std::string& err) { return err.find(text) != std::string::npos; },
        limit);
  }

  int64_t storedTraces() const {
    auto s = storage::OpenStorage(db());
    EXPECT_TRUE(s.Ok()) << (s ? "" : s.Err().Message());
    return s ? *(*s)->GetTraceCount() : -1;
  }

  testsupport::TempDir dir_;
  sim::TraceGenerator gen_{11};
};

TEST_F(DaemonProcess, SettingsErrors) {
  auto bad = RunCli({"daemon", "-nope"});
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_NE(bad.err.find("flag provided but not defined: -nope\nUsage of daemon:\n"),
            std::string::npos)
      << bad.err;

  testsupport::WriteFile(dir_.File("bad.toml"), "[input]\nnot a setting\n");
  auto cfg = RunCli({"daemon", "-c", dir_.File("bad.toml")});
  EXPECT_EQ(cfg.exit_code, 1);
  EXPECT_NE(cfg.err.find("Config error: line 2: expected key = value"), std::string::npos)
      << cfg.err;

  // Out-of-range numbers are refused before anything is allocated or opened.
  auto huge = RunCli({"daemon", "-mode", "jsonl", "-s", db(), "-batch", "100000000"});
  EXPECT_EQ(huge.exit_code, 1);
  EXPECT_NE(huge.err.find("Config error: -batch 100000000 is out of range (at most 100000)"),
            std::string::npos)
      << huge.err;
  testsupport::WriteFile(dir_.File("huge.toml"), "[collector]\nbatch_size = 100000000\n");
  huge = RunCli({"daemon", "-c", dir_.File("huge.toml")});
  EXPECT_EQ(huge.exit_code, 1);
  EXPECT_NE(huge.err.find("Config error: collector.batch_size = 100000000 is out of range"),
            std::string::npos)
      << huge.err;

  // An empty database path once ran on a temporary database and kept its read position in
  // "/collector.state".
  testsupport::WriteFile(dir_.File("empty.toml"),
                         "[input]\ncontrol_path = \"\"\n[storage]\ndb_path = \"\"\n");
  auto empty = RunCli({"daemon", "-c", dir_.File("empty.toml")});
  EXPECT_EQ(empty.exit_code, 1);
  EXPECT_NE(empty.err.find("Config error: storage.db_path = \"\" names no database file\n"),
            std::string::npos)
      << empty.err;

  // A database path below a regular file cannot be opened.
  auto store = RunCli({"daemon", "-mode", "jsonl", "-s", "/etc/passwd/traces.db"});
  EXPECT_EQ(store.exit_code, 1);
  EXPECT_NE(store.err.find("Daemon error: open storage: "), std::string::npos) << store.err;
}

TEST_F(DaemonProcess, SighupKeepsRunningSigtermStopsCleanly) {
  writeTraces(3);
  ChildProcess p(kBinary, jsonlArgs());
  ASSERT_TRUE(waitFor(p, "   Collecting... (send SIGTERM to stop)")) << p.Stderr();
  p.Signal(SIGHUP);
  ASSERT_TRUE(waitFor(p, "SIGHUP — reloading (no-op for now)")) << p.Stderr();
  EXPECT_TRUE(p.Running());
  p.Signal(SIGTERM);
  auto r = p.Wait();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("Signal terminated — graceful shutdown"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Daemon stopped cleanly"), std::string::npos) << r.err;
  // The signal may come before the reader has reached the end of the file (a slow sanitizer
  // build): whatever was read is stored, and the next run starts where this one stopped.
  std::smatch m;
  static const std::regex kStats(R"(📊 read=(\d) stored=(\d) failed=0 drops=0 )");
  ASSERT_TRUE(std::regex_search(r.err, m, kStats)) << r.err;
  EXPECT_EQ(m[1], m[2]);
  EXPECT_EQ(storedTraces(), std::stoi(m[2]));
  for (int run = 0; run < 5 && storedTraces() < 3; run++) {
    ChildProcess again(kBinary, jsonlArgs());
    ASSERT_TRUE(waitFor(again, "   Collecting... (send SIGTERM to stop)")) << again.Stderr();
    std::this_thread::sleep_for(200ms);  // time to read; a run that is stopped first is repeated
    again.Signal(SIGTERM);
    EXPECT_EQ(again.Wait().exit_code, 0);
  }
  EXPECT_EQ(storedTraces(), 3);
}

TEST_F(DaemonProcess, SigtermDuringABurstLosesNothingThatWasRead) {
  const std::string text = writeTraces(4000);
  ChildProcess p(kBinary, jsonlArgs());
  ASSERT_TRUE(waitFor(p, "   Collecting...")) << p.Stderr();
  std::this_thread::sleep_for(150ms);  // well inside the burst
  p.Signal(SIGTERM);
  auto r = p.Wait();
  ASSERT_EQ(r.exit_code, 0) << r.err;

  // Every line before the saved position was stored, and none after it.
  const std::string state = testsupport::ReadFile(db() + ".state");
  const size_t at = state.find("\"offset\":");
  ASSERT_NE(at, std::string::npos) << state;
  const size_t offset = std::stoull(state.substr(at + 9));
  ASSERT_LE(offset, text.size());
  ASSERT_TRUE(offset == text.size() || text[offset - 1] == '\n') << "position inside a line";
  const auto lines = std::count(text.begin(), text.begin() + static_cast<ptrdiff_t>(offset), '\n');
  EXPECT_EQ(storedTraces(), lines);

  // A restart picks up exactly where the first run stopped.
  ChildProcess again(kBinary, jsonlArgs());
  ASSERT_TRUE(waitFor(again, "   Collecting...")) << again.Stderr();
  if (offset < text.size()) {
    EXPECT_TRUE(waitFor(again, fmt::format("Resumed JSONL from offset {}", offset)))
        << again.Stderr();
  }
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (storedTraces() < 4000 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  again.Signal(SIGTERM);
  EXPECT_EQ(again.Wait().exit_code, 0);
  EXPECT_EQ(storedTraces(), 4000);
}

TEST_F(DaemonProcess, SigtermWhileAnotherProcessHoldsTheWriteLockIsBoundedAndLosesNothing) {
  testsupport::WriteFile(jsonl(), "");
  auto args = jsonlArgs();
  args.insert(args.end(), {"-batch", "50", "-flush", "1"});
  ChildProcess p(kBinary, args);
  ASSERT_TRUE(waitFor(p, "   Collecting...")) << p.Stderr();
  auto locker = storage::Db::Open(db());
  ASSERT_TRUE(locker.Ok());
  ASSERT_TRUE(locker->Exec("BEGIN IMMEDIATE;").Ok());
  writeTraces(120);
  ASSERT_TRUE(waitFor(p, "⚠️  Storage unavailable: ")) << p.Stderr();
  p.Signal(SIGTERM);
  // Each attempt waits out SQLite's 5 s busy time-out: the one under way and the final one.
  // Reading goes on meanwhile: every line read waits in memory and is left to the next start.
  auto r = p.Wait(30s);
  ASSERT_FALSE(r.timed_out) << r.err;
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("⚠️  Storage unavailable at shutdown: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("— 120 traces left to be read again at the next start"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("📊 read=120 stored=0 failed=0"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Daemon stopped cleanly"), std::string::npos) << r.err;

  ASSERT_TRUE(locker->Exec("ROLLBACK;").Ok());
  ChildProcess again(kBinary, args);
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (storedTraces() < 120 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  again.Signal(SIGTERM);
  auto r2 = again.Wait();
  EXPECT_EQ(r2.exit_code, 0) << r2.err;
  EXPECT_NE(r2.err.find("📊 read=120 stored=120 failed=0"), std::string::npos) << r2.err;
  EXPECT_EQ(storedTraces(), 120);
}

TEST_F(DaemonProcess, SigkillUnderLoadLeavesASoundDatabase) {
  writeTraces(4000);
  {
    ChildProcess p(kBinary, jsonlArgs());
    ASSERT_TRUE(waitFor(p, "   Collecting...")) << p.Stderr();
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (storedTraces() < 200 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    p.Signal(SIGKILL);
    auto r = p.Wait();
    EXPECT_EQ(r.term_signal, SIGKILL);
  }
  auto conn = storage::Db::Open(db());
  ASSERT_TRUE(conn.Ok());
  {
    auto check = conn->Prepare("PRAGMA integrity_check");  // its read ends with the block
    ASSERT_TRUE(check.Ok());
    auto row = check->Step();
    ASSERT_TRUE(row.Ok() && *row);
    EXPECT_EQ(check->Text(0), "ok");
  }

  // The restart reads on from the last position saved after a commit: nothing is lost, and
  // only what a kill between a commit and that save caught is stored twice.
  ChildProcess again(kBinary, jsonlArgs());
  auto ids = [&] { return conn->QueryInt("SELECT COUNT(DISTINCT vembra_id) FROM traces"); };
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (*ids() < 4000 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  again.Signal(SIGTERM);
  auto r = again.Wait();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(*ids(), 4000) << r.err;
  EXPECT_LE(storedTraces(), 4000 + 2 * 50);
}

// Resident memory of a process in KiB, from /proc; -1 when it cannot be read.
int64_t vmRSSKiB(pid_t pid) {
  const std::string status = testsupport::ReadFile(fmt::format("/proc/{}/status", pid));
  const size_t at = status.find("VmRSS:");
  if (at == std::string::npos) return -1;
  return std::strtoll(status.c_str() + at + 6, nullptr, 10);
}

// One 60 MiB line once left the daemon 65 MB heavier for good: the buffers it grew were freed
// but kept by the allocator. Once the line is stored and the daemon idle, its resident size is
// back within 16 MiB of what it was before.
TEST_F(DaemonProcess, MemoryComesBackAfterOneHugeLine) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator keeps freed memory in quarantine on purpose";
#endif
  writeTraces(1);
  ChildProcess p(kBinary, {"daemon", "-mode", "jsonl", "-f", jsonl(), "-s", db(), "-poll", "10",
                           "-flush", "1", "-q"});
  ASSERT_TRUE(waitFor(p, "   Collecting...")) << p.Stderr();
  // Counted on a plain connection that tolerates the daemon's write lock (a storage would
  // want to write its schema).
  auto count = [&]() -> int64_t {
    auto conn = storage::Db::Open(db());
    if (!conn) return -1;
    auto n = conn->QueryInt("SELECT COUNT(*) FROM traces");
    return n ? *n : -1;
  };
  auto waitStored = [&](int64_t n) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (count() != n && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(20ms);
    return count() == n;
  };
  ASSERT_TRUE(waitStored(1));
  std::this_thread::sleep_for(300ms);  // the state file written, the idle loop entered
  const int64_t baseline = vmRSSKiB(p.pid());
  ASSERT_GT(baseline, 0);

  intake::Trace big = gen_.Next(base::NowUnix());
  big.ID = "huge-line";
  big.Queries.clear();
  for (int i = 0; i < 350000; i++) {
    big.Queries.push_back({fmt::format("SELECT option_value FROM wp_options WHERE option_name = "
                                       "'opt_{:06}' AND autoload = 'yes' LIMIT 1 /* {:30} */",
                                       i, ""),
                           0.5, i * 0.01, 1, 1, {}});
  }
  std::string line;
  intake::AppendTraceJSON(line, big);
  big = intake::Trace{};
  ASSERT_GT(line.size(), size_t{60} << 20);
  ASSERT_LT(line.size(), size_t{64} << 20) << "must stay under the line limit to be read";
  line.push_back('\n');
  testsupport::AppendFile(jsonl(), line);
  line = std::string();
  ASSERT_TRUE(waitStored(2)) << p.Stderr();

  // Idle from here on: the memory goes back once the reader has seen the commit, within a few
  // polls; the limit only bounds a failure.
  constexpr int64_t kSlackKiB = 16 * 1024;
  int64_t rss = vmRSSKiB(p.pid());
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (rss > baseline + kSlackKiB && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
    rss = vmRSSKiB(p.pid());
  }
  EXPECT_LE(rss, baseline + kSlackKiB) << "baseline " << baseline << " KiB";
  p.Signal(SIGTERM);
  auto r = p.Wait();
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

// A cloud request in flight when SIGTERM comes is abandoned, not waited out: the endpoint
// below takes the connection (the kernel's backlog does) and never answers.
TEST_F(DaemonProcess, SigtermWithACloudRequestHangingStopsWithinFiveSeconds) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof at;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&at), len), 0);
  ASSERT_EQ(::listen(listener, 16), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &len), 0);
  struct closer {
    int fd;
    ~closer() { ::close(fd); }
  } closeListener{listener};

  const std::string buffer = dir_.File("cloud-buffer");
  const std::string settings = fmt::format(R"([collector]
mode = "jsonl"
[input]
jsonl_path = "{}"
control_path = "{}"
[storage]
db_path = "{}"
[logging]
quiet = true
[cloud]
enabled = true
endpoint = "http://127.0.0.1:{}"
server_key = "k"
buffer_dir = "{}"
traces_sample_rate = 100
)",
                                           jsonl(), dir_.File("control"), db(), ntohs(at.sin_port),
                                           buffer);
  testsupport::WriteFile(dir_.File("collector.toml"), settings);
  writeTraces(200);
  ChildProcess p(kBinary, {"daemon", "-c", dir_.File("collector.toml")});
  ASSERT_TRUE(waitFor(p, "   Collecting...")) << p.Stderr();
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (storedTraces() < 200 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(storedTraces(), 200) << p.Stderr();
  // The shipper's request waits in the backlog, unanswered.
  pollfd pending{listener, POLLIN, 0};
  ASSERT_EQ(::poll(&pending, 1, 20000), 1) << p.Stderr();

  const auto signalled = std::chrono::steady_clock::now();
  p.Signal(SIGTERM);
  auto r = p.Wait(30s);
  const auto took = std::chrono::steady_clock::now() - signalled;
  ASSERT_FALSE(r.timed_out) << r.err;
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_LT(took, 5s) << r.err;
  EXPECT_NE(r.err.find("Daemon stopped cleanly"), std::string::npos) << r.err;
  // What was not delivered waits in the buffer for the next run.
  ASSERT_TRUE(std::filesystem::exists(buffer));
  EXPECT_FALSE(std::filesystem::is_empty(buffer)) << r.err;
  EXPECT_EQ(storedTraces(), 200) << r.err;
}

}  // namespace
}  // namespace clitest
