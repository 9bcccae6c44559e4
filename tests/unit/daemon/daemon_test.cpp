// Daemon behaviour on real files and a real database: batching, JSONL tailing with its read
// position, the input fallback and the aggregation schedule.
#include "daemon/daemon.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <functional>
#include <thread>
#include <vector>

#include "intake/trace_json.h"
#include "log_capture.h"
#include "sim/trace_gen.h"
#include "temp_dir.h"

namespace collector {

using namespace std::chrono_literals;
using testsupport::AppendFile;
using testsupport::ReadFile;
using testsupport::WriteFile;

class DaemonTest : public ::testing::Test {
 protected:
  config::DaemonConfig settings(const std::string& mode = "jsonl") {
    config::DaemonConfig c;
    c.JSONLPath = dir_.File("traces.jsonl");
    c.SHMPath = dir_.File("no-ring");
    c.DBPath = dir_.File("traces.db");
    c.StateFile = dir_.File("traces.db.state");
    c.PollIntervalMs = 5;
    c.FlushInterval = 1h;  // batches are written when full or at shutdown
    c.AggInterval = 1h;
    c.BatchSize = 50;
    c.Mode = mode;
    c.Quiet = true;
    return c;
  }

  // n JSONL lines of generated traces.
  std::string lines(int n) {
    std::string out;
    for (int i = 0; i < n; ++i) {
      intake::AppendTraceJSON(out, gen_.Next(1765000000 + i));
      out.push_back('\n');
    }
    return out;
  }

  static bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (cond()) return true;
      std::this_thread::sleep_for(2ms);
    }
    return cond();
  }

  // Traces in the running daemon's database.
  static int64_t stored(Daemon& d) { return *d.store_->GetTraceCount(); }
  // Traces in a database file, read through a storage of its own.
  static int64_t storedIn(const std::string& db) {
    auto s = storage::OpenStorage(db);
    EXPECT_TRUE(s.Ok());
    return s ? *(*s)->GetTraceCount() : -1;
  }
  static void setRetryDelay(Daemon& d, std::chrono::nanoseconds v) { d.retryDelay_ = v; }
  static DaemonState state(Daemon& d) { return d.loadState(); }
  static void aggregate(Daemon& d, int64_t now) { d.runAggregation(now); }
  static int64_t lastAggBucket(Daemon& d) { return d.lastAggBucket_; }
  static const config::DaemonConfig& cfg(Daemon& d) { return d.cfg_; }

  testsupport::TempDir dir_;
  testsupport::LogCapture log_;
  sim::TraceGenerator gen_{7};
};

TEST_F(DaemonTest, FullBatchIsWrittenByTheTaskThatFilledIt) {
  for (int64_t batch : {3, 0}) {
    testsupport::TempDir dir;
    auto c = settings();
    c.DBPath = dir.File("b.db");
    c.BatchSize = batch;
    Daemon d(c);
    ASSERT_TRUE(d.Start().Ok());
    d.IngestTrace(gen_.Next(1765000000));
    d.IngestTrace(gen_.Next(1765000001));
    EXPECT_EQ(stored(d), batch == 0 ? 2 : 0) << "batch " << batch;
    d.IngestTrace(gen_.Next(1765000002));
    EXPECT_EQ(stored(d), 3) << "batch " << batch;
    EXPECT_EQ(d.Counters().TracesStored, 3);
    EXPECT_EQ(d.Counters().TracesRead, 3);
    d.Shutdown();
  }
}

TEST_F(DaemonTest, ShutdownWritesTheLastBatch) {
  auto c = settings();
  {
    Daemon d(c);
    ASSERT_TRUE(d.Start().Ok());
    d.IngestTrace(gen_.Next(1765000000));
    d.Shutdown();
  }
  EXPECT_EQ(storedIn(c.DBPath), 1);
  EXPECT_NE(log_.Text().find("Daemon stopped cleanly"), std::string::npos);
}

TEST_F(DaemonTest, TraceIngestedAfterShutdownIsCountedAsFailed) {
  auto c = settings();
  c.BatchSize = 0;
  Daemon d(c);
  ASSERT_TRUE(d.Start().Ok());
  d.Shutdown();
  d.IngestTrace(gen_.Next(1765000000));  // a late request task: lost, but never a crash
  EXPECT_EQ(d.Counters().TracesRead, 1);
  EXPECT_EQ(d.Counters().TracesFailed, 1);
  EXPECT_EQ(storedIn(c.DBPath), 0);
}

TEST_F(DaemonTest, JSONLReadsAllThenResumesWithoutRereading) {
  const auto c = settings();
  const std::string first = lines(120) + "\n   \nnot a trace\n";
  WriteFile(c.JSONLPath, first);
  {
    Daemon d(c);
    ASSERT_TRUE(d.Start().Ok());
    ASSERT_TRUE(eventually([&] { return d.Counters().TracesFailed == 1; }));
    d.Shutdown();
    const auto n = d.Counters();
    EXPECT_EQ(n.TracesRead, 120);
    EXPECT_EQ(n.TracesStored, 120);
    EXPECT_EQ(n.BytesRead, static_cast<int64_t>(first.size()));  // blank lines count as bytes
    EXPECT_EQ(state(d).Offset, static_cast<int64_t>(first.size()));
  }
  AppendFile(c.JSONLPath, lines(5));
  Daemon d(c);
  ASSERT_TRUE(d.Start().Ok());
  ASSERT_TRUE(eventually([&] { return d.Counters().TracesRead == 5; }));
  d.Shutdown();
  EXPECT_EQ(storedIn(c.DBPath), 125);  // nothing read twice
  EXPECT_NE(log_.Text().find(fmt::format("Resumed JSONL from offset {}", first.size())),
            std::string::npos);
}

TEST_F(DaemonTest, JSONLTruncatedBetweenRunsIsReadFromTheStart) {
  const auto c = settings();
  WriteFile(c.JSONLPath, lines(10));
  {
    Daemon d(c);
    ASSERT_TRUE(d.Start().Ok());
    ASSERT_TRUE(eventually([&] { return d.Counters().TracesRead == 10; }));
    d.Shutdown();
  }
  const std::string shorter = lines(3);
  ASSERT_EQ(::truncate(c.JSONLPath.c_str(), 0), 0);  // same inode
  AppendFile(c.JSONLPath, shorter);
  Daemon d(c);
  ASSERT_TRUE(d.Start().Ok());
  ASSERT_TRUE(eventually([&] { return d.Counters().TracesRead == 3; }));
  d.Shutdown();
  EXPECT_NE(log_.Text().find("JSONL truncated ("), std::string::npos) << log_.Text();
  EXPECT_EQ(storedIn(c.DBPath), 13);
}

TEST_F(DaemonTest, JSONLRotationFinishesTheOldFileThenReadsTheNewOne) {
  const auto c = settings();
  WriteFile(c.JSONLPath, lines(4));
  Daemon d(c);
  ASSERT_TRUE(d.Start().Ok());
  ASSERT_TRUE(eventually([&] { return d.Counters().TracesRead == 4; }));
  // The extension writes two more lines, then the file is moved away and replaced.
  AppendFile(c.JSONLPath, lines(2));
  ASSERT_EQ(std::rename(c.JSONLPath.c_str(), dir_.File("traces.jsonl.1").c_str()), 0);
  WriteFile(c.JSONLPath, lines(3));
  ASSERT_TRUE(eventually([&] { return d.Counters().TracesRead == 9; }));
  d.Shutdown();
  const std::string text = log_.Text();
  const size_t reopen = text.find("JSONL rotated — reopening");
  const size_t fromStart = text.find("JSONL rotated (inode ");
  ASSERT_NE(reopen, std::string::npos) << text;
  ASSERT_NE(fromStart, std::string::npos) << text;
  EXPECT_LT(reopen, fromStart);
  EXPECT_EQ(storedIn(c.DBPath), 9);
}

TEST_F(DaemonTest, JSONLPartialLastLineWaitsForItsNewline) {
  const auto c = settings();
  const std::string line = lines(1);
  const size_t half = line.size() / 2;
  WriteFile(c.JSONLPath, line.substr(0, half));
  Daemon d(c);
  ASSERT_TRUE(d.Start().Ok());
  std::this_thread::sleep_for(50ms);  // several polls at end of file
  EXPECT_EQ(d.Counters().TracesRead, 0);
  EXPECT_EQ(d.Counters().TracesFailed, 0);
  AppendFile(c.JSONLPath, line.substr(half));
  ASSERT_TRUE(eventually([&] { return d.Counters().TracesRead == 1; }));
  d.Shutdown();
  EXPECT_EQ(d.Counters().TracesFailed, 0);
  EXPECT_EQ(storedIn(c.DBPath), 1);
}

TEST_F(DaemonTest, AutoModeFallsBackToJSONLAndReportsAMissingFileOnce) {
  auto c = settings("auto");
  Daemon d(c);
  setRetryDelay(d, 5ms);
  ASSERT_TRUE(d.Start().Ok());
  std::this_thread::sleep_for(100ms);  // many retries against the missing file
  WriteFile(c.JSONLPath, lines(2));
  ASSERT_TRUE(eventually([&] { return d.Counters().TracesRead == 2; }));
  d.Shutdown();
  const std::string text = log_.Text();
  EXPECT_NE(text.find("Ring buffer not available ("), std::string::npos) << text;
  const std::string waiting = "   Waiting for " + c.JSONLPath;
  const size_t first = text.find(waiting);
  ASSERT_NE(first, std::string::npos) << text;
  EXPECT_EQ(text.find(waiting, first + 1), std::string::npos) << "logged more than once";
}

// A file deleted and re-created while the daemon was stopped may get the old inode back; the
// saved position then belongs to another file and must not be used.
TEST_F(DaemonTest, JSONLFileThatReusedTheInodeIsReadFromTheStart) {
  const auto c = settings();
  auto run = [&](int want) {
    Daemon d(c);
    ASSERT_TRUE(d.Start().Ok());
    ASSERT_TRUE(eventually([&] { return d.Counters().TracesRead == want; })) << log_.Text();
    d.Shutdown();
  };
  WriteFile(c.JSONLPath, lines(20));
  run(20);
  struct stat before {};
  ASSERT_EQ(::stat(c.JSONLPath.c_str(), &before), 0);
  const std::string state = ReadFile(c.StateFile);
  EXPECT_NE(state.find("\"head_len\":4096,\"head_sum\":"), std::string::npos) << state;

  // The same inode with other content, longer than the saved offset.
  WriteFile(c.JSONLPath, lines(60));
  struct stat after {};
  ASSERT_EQ(::stat(c.JSONLPath.c_str(), &after), 0);
  ASSERT_EQ(before.st_ino, after.st_ino);
  run(60);
  EXPECT_NE(log_.Text().find("is not the one the saved position belongs to (inode " +
                             std::to_string(after.st_ino) + " reused) — reading from start"),
            std::string::npos)
      << log_.Text();
  EXPECT_EQ(storedIn(c.DBPath), 80);

  // Appended to, it is still the same file: reading resumes where it stopped.
  AppendFile(c.JSONLPath, lines(5));
  run(5);
  EXPECT_EQ(storedIn(c.DBPath), 85);
}

TEST_F(DaemonTest, JSONLStateWithoutAHeadIsStillHonoured) {
  const auto c = settings();
  const std::string first = lines(7);
  WriteFile(c.JSONLPath, first + lines(3));
  struct stat sb {};
  ASSERT_EQ(::stat(c.JSONLPath.c_str(), &sb), 0);
  WriteFile(c.StateFile, "{\"offset\":" + std::to_string(first.size()) +
                             ",\"inode\":" + std::to_string(sb.st_ino) + ",\"last_read\":1}");
  Daemon d(c);
  ASSERT_TRUE(d.Start().Ok());
  ASSERT_TRUE(eventually([&] { return d.Counters().TracesRead == 3; }));
  d.Shutdown();
  EXPECT_NE(log_.Text().find("Resumed JSONL from offset " + std::to_string(first.size())),
            std::string::npos);
  EXPECT_EQ(storedIn(c.DBPath), 3);
}

// Anything but a regular file at the JSONL path is refused without blocking, and the task still
// stops at once.
TEST_F(DaemonTest, JSONLPathThatIsNotARegularFileIsRefused) {
  struct Case {
    std::string name;
    std::function<void(const std::string&)> make;
  };
  const std::vector<Case> cases = {
      {"fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"link to /dev/zero", [](const std::string& p) { ASSERT_EQ(::symlink("/dev/zero", p.c_str()), 0); }},
      {"directory", [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto c = settings();
    c.JSONLPath = dir_.File("hostile-" + std::to_string(&k - cases.data()));
    k.make(c.JSONLPath);
    testsupport::LogCapture log;
    Daemon d(c);
    ASSERT_TRUE(d.Start().Ok());
    const std::string want =
        "JSONL tail error: open " + c.JSONLPath + ": not a regular file (refusing to read it)";
    EXPECT_TRUE(eventually([&] { return log.Text().find(want) != std::string::npos; }))
        << log.Text();
    d.Shutdown();
    EXPECT_EQ(d.Counters().TracesRead, 0);
  }
}

TEST_F(DaemonTest, AggregatesOnlyThePreviousMinuteOnce) {
  Daemon d(settings());
  ASSERT_TRUE(d.Start().Ok());
  const int64_t t1005 = 1765000000 - 1765000000 % 3600 + 5 * 60;  // 10:05:00-like minute
  aggregate(d, t1005 + 30);
  EXPECT_EQ(lastAggBucket(d), t1005 - 60);
  aggregate(d, t1005 + 45);  // same previous minute: nothing to do
  EXPECT_EQ(lastAggBucket(d), t1005 - 60);
  aggregate(d, t1005 + 90);
  EXPECT_EQ(lastAggBucket(d), t1005);
  d.Shutdown();
}

TEST_F(DaemonTest, NonPositivePeriodsAreCorrected) {
  auto c = settings();
  c.FlushInterval = 0s;
  c.AggInterval = -1s;
  c.PollIntervalMs = 0;
  Daemon d(c);
  EXPECT_EQ(cfg(d).FlushInterval, 5s);
  EXPECT_EQ(cfg(d).AggInterval, 60s);
  EXPECT_EQ(cfg(d).PollIntervalMs, 100);
  EXPECT_NE(log_.Text().find("Flush interval 0s is not positive — using 5s"), std::string::npos)
      << log_.Text();
}

}  // namespace collector
