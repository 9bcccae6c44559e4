// Daemon behaviour on real files and a real database: batching, JSONL tailing with its read
// position, the input fallback and the aggregation schedule.
#include "daemon/daemon.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "daemon/signals.h"
#include "intake/trace_json.h"
#include "log_capture.h"
#include "intake/ring_layout.h"
#include "sim/record_encoder.h"
#include "sim/ring_writer.h"
#include "sim/trace_gen.h"
#include "storage/sqlite.h"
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
  // Another connection holding the write lock, as another process would; ROLLBACK releases it.
  static storage::Db lockDatabase(const std::string& db) {
    auto conn = storage::Db::Open(db);
    EXPECT_TRUE(conn.Ok());
    EXPECT_TRUE(conn->Exec("BEGIN IMMEDIATE;").Ok());
    return std::move(*conn);
  }
  static int64_t storedIn(const std::string& db) {
    auto s = storage::OpenStorage(db);
    EXPECT_TRUE(s.Ok());
    return s ? *(*s)->GetTraceCount() : -1;
  }
  static void setRetryDelay(Daemon& d, std::chrono::nanoseconds v) { d.retryDelay_ = v; }
  // The memory of traces read and not yet stored at which the input waits for the store.
  static void setBacklog(Daemon& d, size_t bytes) { d.backlogMax_ = bytes; }
  // A write lock held elsewhere fails an attempt after this long instead of 5 s.
  static void setBusyTimeout(Daemon& d, int ms) { d.storeOptions_.busy_timeout_ms = ms; }
  static DaemonState state(Daemon& d) { return d.loadState(); }
  static void aggregate(Daemon& d, int64_t now) { d.runAggregation(now); }
  static int64_t lastAggBucket(Daemon& d) { return d.lastAggBucket_; }
  static const config::DaemonConfig& cfg(Daemon& d) { return d.cfg_; }
  static std::optional<std::string> stuck(Daemon& d, std::chrono::nanoseconds period) {
    return d.stuck(period);
  }
  static storage::Storage& store(Daemon& d) { return *d.store_; }

  testsupport::TempDir dir_;
  testsupport::LogCapture log_;
  sim::TraceGenerator gen_{7};
};

TEST_F(DaemonTest, IngestAnswersWithTheCommitAndBatchIdsSurviveARestart) {
  auto c = settings();
  auto batch = [&](int n, int64_t ts) {
    std::vector<intake::Trace> out;
    for (int i = 0; i < n; ++i) out.push_back(gen_.Next(ts + i));
    return out;
  };
  {
    Daemon d(c);
    ASSERT_TRUE(d.Start().Ok());
    // Answered only once committed: the database holds the traces when the call returns, long
    // before the hour-long flush timer.
    auto first = d.IngestBatch(batch(3, 1765000000), "key-a");
    ASSERT_TRUE(first.Ok()) << first.Err().Message();
    EXPECT_EQ(first->Accepted, 3);
    EXPECT_FALSE(first->Duplicate);
    EXPECT_EQ(stored(d), 3);
    auto again = d.IngestBatch(batch(3, 1765000000), "key-a");
    ASSERT_TRUE(again.Ok());
    EXPECT_TRUE(again->Duplicate);
    EXPECT_EQ(again->Accepted, 0);
    auto noID = d.IngestBatch(batch(2, 1765000010), "");
    ASSERT_TRUE(noID.Ok());
    EXPECT_EQ(noID->Accepted, 2);
    EXPECT_EQ(d.Counters().TracesStored, 5);
    EXPECT_EQ(d.Counters().TracesRead, 5);
    d.Shutdown();
  }
  Daemon d(c);
  ASSERT_TRUE(d.Start().Ok());
  auto afterRestart = d.IngestBatch(batch(3, 1765000000), "key-a");
  ASSERT_TRUE(afterRestart.Ok());
  EXPECT_TRUE(afterRestart->Duplicate);
  EXPECT_EQ(stored(d), 5);
  d.Shutdown();
}

TEST_F(DaemonTest, ConcurrentIngestRequestsShareCommitsAndOneIdIsStoredOnce) {
  auto c = settings();
  Daemon d(c);
  ASSERT_TRUE(d.Start().Ok());
  constexpr int kThreads = 8, kEach = 20;
  std::atomic<int> accepted{0}, duplicates{0}, failed{0};
  std::vector<std::thread> agents;
  for (int a = 0; a < kThreads; ++a) {
    agents.emplace_back([&, a] {
      sim::TraceGenerator gen(static_cast<uint64_t>(100 + a));
      for (int i = 0; i < kEach; ++i) {
        std::vector<intake::Trace> b{gen.Next(1765000000 + i), gen.Next(1765000000 + i)};
        // Every agent also sends the one shared id: exactly one of them may store it.
        const std::string key = i == kEach / 2 ? "shared" : fmt::format("a{}-{}", a, i);
        auto r = d.IngestBatch(std::move(b), key);
        if (!r) {
          failed.fetch_add(1);
        } else if (r->Duplicate) {
          duplicates.fetch_add(1);
        } else {
          accepted.fetch_add(static_cast<int>(r->Accepted));
        }
      }
    });
  }
  for (auto& t : agents) t.join();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(duplicates, kThreads - 1);
  EXPECT_EQ(accepted, 2 * (kThreads * (kEach - 1) + 1));
  EXPECT_EQ(stored(d), accepted.load());
  d.Shutdown();
}

TEST_F(DaemonTest, IngestIsRefusedWhileStorageIsLockedAndItsIdStaysFree) {
  auto c = settings();
  Daemon d(c);
  setBusyTimeout(d, 200);
  ASSERT_TRUE(d.Start().Ok());
  auto locker = lockDatabase(c.DBPath);
  const auto t0 = std::chrono::steady_clock::now();
  auto refused = d.IngestBatch({gen_.Next(1765000000)}, "locked");
  ASSERT_FALSE(refused.Ok());
  EXPECT_EQ(base::KindOf(refused.Err()), base::ErrorKind::kUnavailable);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, Daemon::kIngestWait);
  EXPECT_EQ(d.Counters().TracesRead, 0);
  ASSERT_TRUE(locker.Exec("ROLLBACK;").Ok());
  // Nothing of the refused request was committed, so its retry is no duplicate.
  auto retried = d.IngestBatch({gen_.Next(1765000000)}, "locked");
  ASSERT_TRUE(retried.Ok()) << retried.Err().Message();
  EXPECT_FALSE(retried->Duplicate);
  EXPECT_EQ(retried->Accepted, 1);
  d.Shutdown();
  EXPECT_EQ(storedIn(c.DBPath), 1);
}

// While the input reads a long backlog, ingest waits for its share of the writer but is never
// starved into a refusal, and both end with everything stored.
TEST_F(DaemonTest, IngestKeepsItsShareBesideAnInputWithABacklog) {
  auto c = settings();
  constexpr int kLines = 5000, kRequests = 5, kEach = 100;
  WriteFile(c.JSONLPath, lines(kLines));
  Daemon d(c);
  ASSERT_TRUE(d.Start().Ok());
  for (int i = 0; i < kRequests; ++i) {
    std::vector<intake::Trace> b;
    for (int j = 0; j < kEach; ++j) b.push_back(gen_.Next(1765100000 + j));
    auto r = d.IngestBatch(std::move(b), fmt::format("share-{}", i));
    ASSERT_TRUE(r.Ok()) << r.Err().Message();
    EXPECT_EQ(r->Accepted, kEach);
  }
  ASSERT_TRUE(eventually([&] { return stored(d) == kLines + kRequests * kEach; })) << stored(d);
  d.Shutdown();
}

TEST_F(DaemonTest, FeedsSeeEveryAcceptedTraceAndTheAdaptersShowTheDaemon) {
  struct countingFeed : TraceFeed {
    std::atomic<int> n{0};
    void OnTrace(const intake::Trace&) override { n.fetch_add(1); }
  };
  auto c = settings();
  WriteFile(c.JSONLPath, lines(4) + "not a trace\n");
  auto feed = std::make_shared<countingFeed>();
  Daemon d(c);
  d.Subscribe(feed);
  ASSERT_TRUE(d.Start().Ok());
  ASSERT_TRUE(d.IngestBatch({gen_.Next(1765000000)}, "").Ok());
  ASSERT_TRUE(eventually([&] { return d.Counters().TracesFailed == 1 && feed->n == 5; }));
  const DaemonMetrics m(d);
  EXPECT_EQ(m.TracesRead(), 5);
  EXPECT_EQ(m.TracesFailed(), 1);
  EXPECT_EQ(m.BytesRead(), d.Counters().BytesRead);
  EXPECT_EQ(m.Input().Mode, "jsonl");
  EXPECT_EQ(m.Input().JSONLPath, c.JSONLPath);
  EXPECT_FALSE(m.Input().Rings.has_value());
  d.Shutdown();
  EXPECT_EQ(m.TracesStored(), 5);
  EXPECT_EQ(feed->n, 5);
}

TEST_F(DaemonTest, CloudStatusWithoutAShipper) {
  struct fixedShipper : CloudStatusProvider {
    collector::CloudStatus CloudStatus() const override {
      collector::CloudStatus s;
      s.Enabled = true;
      s.Connected = true;
      s.SentTraces = 12;
      return s;
    }
  };
  auto off = settings();
  auto on = settings();
  on.Cloud.Enabled = true;
  Daemon withOff(off), withOn(on), shipping(on);
  shipping.AttachShipperStatus(std::make_shared<fixedShipper>());
  struct row {
    const Daemon* d;
    bool enabled;
    std::string lastError;
    int64_t sent;
  };
  for (const row& r : {row{nullptr, false, "", 0}, row{&withOff, false, "", 0},
                       row{&withOn, true, "shipper not started", 0}, row{&shipping, true, "", 12}}) {
    const collector::CloudStatus s = DaemonCloud(r.d).CloudStatus();
    EXPECT_EQ(s.Enabled, r.enabled);
    EXPECT_EQ(s.LastError, r.lastError);
    EXPECT_EQ(s.SentTraces, r.sent);
    EXPECT_EQ(s.Connected, r.sent > 0);
  }
}

TEST_F(DaemonTest, TheOwnersStopEndsTheTasks) {
  auto c = settings();
  WriteFile(c.JSONLPath, lines(3));
  std::stop_source owner;
  Daemon d(c);
  ASSERT_TRUE(d.Start(owner.get_token()).Ok());
  ASSERT_TRUE(eventually([&] { return d.Counters().TracesRead == 3; }));
  owner.request_stop();
  // The JSONL task saves its position when it stops; lines written after that are not read.
  ASSERT_TRUE(eventually([&] { return state(d).Offset > 0; }));
  AppendFile(c.JSONLPath, lines(2));
  d.Shutdown();
  EXPECT_EQ(d.Counters().TracesRead, 3);
  EXPECT_EQ(storedIn(c.DBPath), 3);
}

TEST_F(DaemonTest, StopSignalWaitLogsHangupsAndEndsOnTermOrStop) {
  BlockStopSignals();
  pthread_kill(pthread_self(), SIGHUP);
  pthread_kill(pthread_self(), SIGTERM);
  EXPECT_TRUE(WaitForStopSignal());
  std::stop_source stop;
  std::jthread stopper([&] { stop.request_stop(); });
  EXPECT_FALSE(WaitForStopSignal(stop.get_token()));
  const auto got = log_.Lines();
  ASSERT_EQ(got.size(), 2u) << log_.Text();
  EXPECT_EQ(got[0], "SIGHUP — reloading (no-op for now)");
  EXPECT_EQ(got[1], "Signal terminated — graceful shutdown");
}

// Counts the captured lines that contain text.
static size_t countLines(const testsupport::LogCapture& log, const std::string& text) {
  size_t n = 0;
  for (const auto& l : log.Lines()) n += l.find(text) != std::string::npos;
  return n;
}

TEST_F(DaemonTest, LockedStorageHoldsTheInputOnlyOnceTheBacklogIsFull) {
  struct Case {
    const char* name;
    size_t backlog;  // 0: the default
    bool pauses;     // reading stops at the first full batch
  };
  for (const Case& tc : {Case{"room in memory", 0, false}, Case{"backlog full", 1, true}}) {
    SCOPED_TRACE(tc.name);
    testsupport::TempDir dir;
    auto c = settings();
    c.JSONLPath = dir.File("traces.jsonl");
    c.DBPath = dir.File("traces.db");
    c.StateFile = dir.File("traces.db.state");
    WriteFile(c.JSONLPath, "");
    testsupport::LogCapture log;
    Daemon d(c);
    setBusyTimeout(d, 200);
    if (tc.backlog > 0) setBacklog(d, tc.backlog);
    ASSERT_TRUE(d.Start().Ok());
    auto locker = lockDatabase(c.DBPath);
    AppendFile(c.JSONLPath, lines(120));
    ASSERT_TRUE(eventually([&] { return countLines(log, "Storage unavailable: ") == 1; }, 30s))
        << log.Text();
    if (tc.pauses) {
      // The first batch waits for the store, and the trace after it for room.
      std::this_thread::sleep_for(100ms);
      EXPECT_EQ(d.Counters().TracesRead, 51);
      EXPECT_EQ(d.Counters().BacklogTraces, 50);
    } else {
      EXPECT_TRUE(eventually([&] { return d.Counters().TracesRead == 120; }));
      EXPECT_EQ(d.Counters().BacklogTraces, 120);
    }
    EXPECT_EQ(d.Counters().TracesStored, 0);
    EXPECT_GT(d.Counters().BacklogBytes, 50 * int64_t{sizeof(intake::Trace)});
    ASSERT_TRUE(locker.Exec("ROLLBACK;").Ok());
    ASSERT_TRUE(eventually(
        [&] { return d.Counters().TracesStored == 100 && d.Counters().TracesRead == 120; }, 30s));
    d.Shutdown();
    EXPECT_EQ(storedIn(c.DBPath), 120);
    EXPECT_EQ(d.Counters().TracesFailed, 0);
    EXPECT_EQ(d.Counters().BacklogTraces, 0);
    EXPECT_EQ(d.Counters().BacklogBytes, 0);
    EXPECT_EQ(countLines(log, "Storage unavailable: "), 1u) << log.Text();
    EXPECT_EQ(countLines(log, "✅ Storage available again after "), 1u) << log.Text();
    EXPECT_EQ(countLines(log, "Warning: "), 0u) << log.Text();
  }
}

// Traces in a database file and how many distinct ids they have.
static std::pair<int64_t, int64_t> rowsAndIds(const std::string& db) {
  auto conn = storage::Db::Open(db);
  EXPECT_TRUE(conn.Ok());
  if (!conn) return {-1, -1};
  return {*conn->QueryInt("SELECT COUNT(*) FROM traces"),
          *conn->QueryInt("SELECT COUNT(DISTINCT vembra_id) FROM traces")};
}

static uint64_t ringWord(const std::string& path, size_t off) {
  auto m = intake::MapRingFile(path);
  EXPECT_TRUE(m.Ok());
  return m ? intake::ring::Word64(m->data.Data(), off).load() : 0;
}

// Shutdown with the lock still held, off the test thread so that a hang fails the test.
static void boundedShutdown(Daemon& d) {
  auto done = std::async(std::launch::async, [&] { d.Shutdown(); });
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready) << "shutdown not bounded";
}

TEST_F(DaemonTest, JSONLPositionFollowsWhatIsStored) {
  auto c = settings();
  const std::string text = lines(120);
  size_t afterHundred = 0;
  for (int i = 0; i < 100; ++i) afterHundred = text.find('\n', afterHundred) + 1;
  WriteFile(c.JSONLPath, "");
  {
    Daemon d(c);
    setBusyTimeout(d, 200);
    ASSERT_TRUE(d.Start().Ok());
    auto locker = lockDatabase(c.DBPath);
    AppendFile(c.JSONLPath, text);
    ASSERT_TRUE(eventually([&] { return countLines(log_, "Storage unavailable: ") == 1; }, 30s));
    EXPECT_EQ(state(d).Offset, 0) << "saved before anything was stored";
    boundedShutdown(d);
    EXPECT_EQ(countLines(log_, "Storage unavailable at shutdown: "), 1u) << log_.Text();
    // Everything was read into memory while the store was locked.
    EXPECT_EQ(countLines(log_, "120 traces left to be read again at the next start"), 1u)
        << log_.Text();
    EXPECT_EQ(state(d).Offset, 0);
    EXPECT_EQ(d.Counters().TracesFailed, 0);
  }
  // The lock is gone: everything is read again, and the position moves with each commit.
  Daemon d(c);
  ASSERT_TRUE(d.Start().Ok());
  ASSERT_TRUE(eventually(
      [&] { return d.Counters().TracesStored == 100 && d.Counters().TracesRead == 120; }));
  EXPECT_TRUE(eventually([&] { return state(d).Offset == static_cast<int64_t>(afterHundred); }))
      << state(d).Offset;
  d.Shutdown();
  EXPECT_EQ(state(d).Offset, static_cast<int64_t>(text.size()));
  EXPECT_EQ(rowsAndIds(c.DBPath), std::make_pair(int64_t{120}, int64_t{120}));
}

// A store that stalls for longer than the ring lasts at the writers' pace: what is read waits
// in memory, the ring's space is given back as it fills, and no trace is dropped.
TEST_F(DaemonTest, StoreStallLongerThanTheRingLastsDropsNoTrace) {
  auto c = settings("ring");
  c.SHMPath = dir_.File("ring");
  constexpr uint64_t kCapacity = 128 * 1024;
  ASSERT_TRUE(sim::CreateRingFile(c.SHMPath, 5, kCapacity).Ok());
  auto w = sim::RingWriter::Open(c.SHMPath);
  ASSERT_TRUE(w.Ok());
  Daemon d(c);
  setBusyTimeout(d, 200);
  ASSERT_TRUE(d.Start().Ok());
  auto locker = lockDatabase(c.DBPath);
  // Three rings' worth, written whenever the ring is less than three quarters full (as steady
  // writers beside a reader that keeps up would).
  auto ring = intake::MapRingFile(c.SHMPath);
  ASSERT_TRUE(ring.Ok());
  const auto unreleased = [&] {
    return intake::ring::Word64(ring->data.Data(), intake::ring::kOffWritePos).load() -
           intake::ring::Word64(ring->data.Data(), intake::ring::kOffReadPos).load();
  };
  int committed = 0;
  uint64_t drops = 0, bytes = 0;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (bytes < 3 * kCapacity && std::chrono::steady_clock::now() < deadline) {
    if (unreleased() >= kCapacity * 3 / 4) {
      std::this_thread::sleep_for(1ms);
      continue;
    }
    const std::string rec = sim::EncodeTraceRecord(gen_.Next(1765000000 + committed), 5);
    if (w->Write(rec)) {
      ++committed;
      bytes += rec.size();
    } else {
      ++drops;
    }
  }
  ASSERT_GE(bytes, 3 * kCapacity) << "the ring stayed full: reading stopped with the store";
  ASSERT_TRUE(eventually([&] { return d.Counters().TracesRead == committed; }));
  EXPECT_EQ(d.Counters().TracesStored, 0) << "the store did not stall";
  EXPECT_EQ(drops, 0u);
  ASSERT_TRUE(locker.Exec("ROLLBACK;").Ok());
  ASSERT_TRUE(eventually([&] { return d.Counters().TracesStored == committed / 50 * 50; }, 30s));
  d.Shutdown();
  EXPECT_EQ(d.Counters().RingDrops, 0);
  EXPECT_EQ(ringWord(c.SHMPath, intake::ring::kOffDropCount), 0u);
  EXPECT_EQ(rowsAndIds(c.DBPath), std::make_pair(int64_t{committed}, int64_t{committed}));
}

// Ring space waits for the store while the ring has room, so a stop with storage locked leaves
// the traces to the next start; once the ring is half full it is given back, and such a stop
// loses them (and says so). A full backlog stops reading: the writers' drops are counted.
TEST_F(DaemonTest, RingSpaceWaitsForTheStoreWhileTheRingHasRoom) {
  struct Case {
    const char* name;
    int records;     // written before the daemon starts; 0: until the writers drop 25
    size_t padding;  // bytes added to each record's URI
    size_t backlog;  // 0: the default
    bool released;   // read ring space given back before it was stored
  };
  // The ring holds 20 records of 6 KB, some 400 of 300 bytes.
  const Case cases[] = {
      {"under half full", 6, 6000, 0, false},
      {"over half full", 16, 6000, 0, true},
      {"backlog full: reading stops", 0, 100, 1, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    testsupport::TempDir dir;
    auto c = settings("ring");
    c.SHMPath = dir.File("ring");
    c.DBPath = dir.File("traces.db");
    testsupport::LogCapture log;
    // Filled beside its path, and moved there once storage is locked.
    const std::string filling = dir.File("ring.new");
    ASSERT_TRUE(sim::CreateRingFile(filling, 5, 128 * 1024).Ok());
    auto w = sim::RingWriter::Open(filling);
    ASSERT_TRUE(w.Ok());
    int committed = 0;
    uint64_t drops = 0;
    while (tc.records > 0 ? committed < tc.records : drops < 25) {
      intake::Trace t = gen_.Next(1765000000 + committed);
      if (tc.padding > 0) {  // records of one size
        t.URI = std::string(tc.padding, 'p');
        t.Marks.clear(), t.Errors.clear(), t.Queries.clear(), t.HTTPCalls.clear();
        t.Components.clear();
      }
      if (w->Write(sim::EncodeTraceRecord(t, 5))) {
        ++committed;
      } else {
        ++drops;
      }
    }
    const uint64_t written = ringWord(filling, intake::ring::kOffWritePos);
    {
      Daemon d(c);
      setBusyTimeout(d, 200);
      setRetryDelay(d, 5ms);
      if (tc.backlog > 0) setBacklog(d, tc.backlog);
      ASSERT_TRUE(d.Start().Ok());
      auto locker = lockDatabase(c.DBPath);
      ASSERT_EQ(::rename(filling.c_str(), c.SHMPath.c_str()), 0);
      const int read = tc.records > 0 ? committed : 51;
      ASSERT_TRUE(eventually([&] { return d.Counters().TracesRead == read; }))
          << d.Counters().TracesRead;
      std::this_thread::sleep_for(50ms);
      EXPECT_EQ(d.Counters().TracesRead, read);
      EXPECT_EQ(ringWord(c.SHMPath, intake::ring::kOffReadPos), tc.released ? written : 0);
      boundedShutdown(d);
      EXPECT_EQ(d.Counters().RingDrops, static_cast<int64_t>(drops));
      EXPECT_EQ(ringWord(c.SHMPath, intake::ring::kOffDropCount), drops);
      const int lost = tc.released ? committed : 0;
      EXPECT_EQ(d.Counters().TracesFailed, lost);
      EXPECT_EQ(countLines(log, fmt::format("{} traces left to be read again", read - lost)), 1u)
          << log.Text();
      EXPECT_EQ(countLines(log, fmt::format("{} traces not stored are lost", lost)),
                tc.released ? 1u : 0u)
          << log.Text();
    }
    const int64_t kept = tc.released ? 0 : committed;
    Daemon d(c);
    ASSERT_TRUE(d.Start().Ok());
    ASSERT_TRUE(eventually([&] { return d.Counters().TracesRead == kept; }));
    d.Shutdown();
    EXPECT_EQ(ringWord(c.SHMPath, intake::ring::kOffReadPos), written);
    EXPECT_EQ(rowsAndIds(c.DBPath), std::make_pair(kept, kept));
  }
}

TEST(StoreHealthTest, OneLineToStartASummaryAMinuteApartOneToEnd) {
  testsupport::LogCapture log;
  storeHealth h;
  const auto t0 = storeHealth::Clock::now();
  const base::Error busy("database is locked", base::ErrorKind::kUnavailable);
  struct step {
    std::chrono::seconds at;
    enum { ok, held, refused } what;  // a success, an input batch kept, an ingest refused
    std::string logged;  // empty: nothing
  };
  const step steps[] = {
      {0s, step::ok, ""},  // success while healthy: silent
      {1s, step::held, "⚠️  Storage unavailable: database is locked — keeping 50 traces and retrying"},
      {30s, step::held, ""},
      {62s, step::held, "⚠️  Storage still unavailable after 1m1s: 3 failed attempts — database is locked"},
      {100s, step::held, ""},
      {123s, step::held, "⚠️  Storage still unavailable after 2m2s: 5 failed attempts — database is locked"},
      {130s, step::ok, "✅ Storage available again after 2m9s (5 failed attempts)"},
      {131s, step::ok, ""},
      {140s, step::held, "⚠️  Storage unavailable: database is locked — keeping 50 traces and retrying"},
      {150s, step::refused, ""},
      {151s, step::ok, "✅ Storage available again after 11s (2 failed attempts)"},
      {160s, step::refused,
       "⚠️  Storage unavailable: database is locked — 500 ingest traces refused, to be sent again "
       "by their agents"},
  };
  size_t seen = 0;
  for (const step& s : steps) {
    SCOPED_TRACE(fmt::format("at {}s", s.at.count()));
    switch (s.what) {
      case step::ok: h.Recovered(t0 + s.at); break;
      case step::held: h.Failed(busy, 50, t0 + s.at); break;
      case step::refused: h.Refused(busy, 500, t0 + s.at); break;
    }
    const auto lines = log.Lines();
    if (s.logged.empty()) {
      EXPECT_EQ(lines.size(), seen);
    } else {
      ASSERT_EQ(lines.size(), seen + 1);
      EXPECT_EQ(lines.back(), s.logged);
    }
    seen = lines.size();
    EXPECT_EQ(h.Failing(), s.what != step::ok);
  }
}

// The watchdog's judgement: alive while storage operations return and the flush task turns
// (failing writes are the process test's), not once one operation holds the connection for a
// whole period.
TEST_F(DaemonTest, WatchdogCallsTheDaemonStuckOnlyWhenAStorageOperationHangs) {
  Daemon d(settings());
  ASSERT_TRUE(d.Start().Ok());
  constexpr auto kPeriod = 300ms;
  std::this_thread::sleep_for(kPeriod);
  EXPECT_FALSE(stuck(d, kPeriod));
  // An operation that holds the connection past the period (here a sleep inside it).
  std::atomic<bool> inside{false};
  std::thread hang([&] {
    store(d).WithConnection([&](storage::Db&) {
      inside = true;
      std::this_thread::sleep_for(2 * kPeriod);
      return 0;
    });
  });
  ASSERT_TRUE(eventually([&] { return inside.load(); }));
  EXPECT_TRUE(eventually([&] { return stuck(d, kPeriod).has_value(); }, 2 * kPeriod));
  EXPECT_TRUE(stuck(d, kPeriod).value_or("").starts_with("a storage operation has run for "));
  hang.join();
  EXPECT_FALSE(stuck(d, kPeriod));
  d.Shutdown();
}

TEST_F(DaemonTest, ShutdownWritesTheLastBatch) {
  auto c = settings();
  WriteFile(c.JSONLPath, lines(1));
  {
    Daemon d(c);
    ASSERT_TRUE(d.Start().Ok());
    ASSERT_TRUE(eventually([&] { return d.Counters().TracesRead == 1; }));
    d.Shutdown();
  }
  EXPECT_EQ(storedIn(c.DBPath), 1);
  EXPECT_NE(log_.Text().find("Daemon stopped cleanly"), std::string::npos);
}

TEST_F(DaemonTest, IngestAfterShutdownIsRefused) {
  auto c = settings();
  c.BatchSize = 0;
  Daemon d(c);
  ASSERT_TRUE(d.Start().Ok());
  d.Shutdown();
  // A late request task: refused as a whole, so that its agent sends it again.
  std::vector<intake::Trace> late{gen_.Next(1765000001), gen_.Next(1765000002)};
  auto st = d.IngestBatch(std::move(late), "late");
  ASSERT_FALSE(st.Ok());
  EXPECT_EQ(st.Err().Message(), "the collector is stopping");
  EXPECT_EQ(d.Counters().TracesRead, 0);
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

// A time more than a day ahead once sorted above every trace and outlived every purge: it is
// taken as missing, that is as the time the line was read. Other times are stored as written.
TEST_F(DaemonTest, JSONLTimesFarInTheFutureBecomeTheTimeOfReceipt) {
  const auto c = settings();
  const int64_t before = base::RealClock().NowUnix();
  struct Case {
    const char* id;
    int64_t ts;
    bool receipt;  // else stored as written
  };
  const Case cases[] = {
      {"past", 1600000000, false},
      {"missing", 0, false},
      {"hour-ahead", before + 3600, false},
      {"just-within-a-day", before + 86400 - 60, false},
      {"two-days-ahead", before + 2 * 86400, true},
      {"milliseconds", before * 1000, true},
      {"int64-max", INT64_MAX, true},
  };
  std::string text;
  for (const Case& tc : cases) {
    intake::Trace t = gen_.Next(before);
    t.ID = tc.id;
    t.Ts = tc.ts;
    intake::AppendTraceJSON(text, t);
    text.push_back('\n');
  }
  WriteFile(c.JSONLPath, text);
  Daemon d(c);
  ASSERT_TRUE(d.Start().Ok());
  ASSERT_TRUE(eventually([&] { return d.Counters().TracesRead == static_cast<int64_t>(std::size(cases)); }));
  d.Shutdown();
  const int64_t after = base::RealClock().NowUnix();

  auto conn = storage::Db::Open(c.DBPath);
  ASSERT_TRUE(conn.Ok());
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.id);
    auto ts = conn->QueryInt("SELECT timestamp FROM traces WHERE vembra_id = ?", {std::string(tc.id)});
    ASSERT_TRUE(ts.Ok()) << ts.Err().Message();
    if (tc.receipt) {
      EXPECT_GE(*ts, before);
      EXPECT_LE(*ts, after);
    } else {
      EXPECT_EQ(*ts, tc.ts);
    }
  }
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

// storage.route_limit goes from the configuration file to the store the daemon opens: past it,
// a host's routes of a minute are counted under "other"; 0 or no key is the default.
TEST(StoreOptions, RouteLimitFromTheFileReachesTheStore) {
  testsupport::TempDir dir;
  const struct {
    const char* text;
    int64_t limit;
  } cases[] = {{"[storage]\nroute_limit = 2\n", 2},
               {"[storage]\nroute_limit = 0\n", storage::kDefaultRouteLimit},
               {"", storage::kDefaultRouteLimit}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    WriteFile(dir.File("collector.toml"), tc.text);
    auto file = config::LoadConfig(dir.File("collector.toml"));
    ASSERT_TRUE(file.Ok()) << file.Err().Message();
    EXPECT_EQ(Daemon::StoreOptions(config::ToDaemonConfig(*file)).route_limit, tc.limit);
  }

  WriteFile(dir.File("collector.toml"), cases[0].text);
  auto opened =
      storage::OpenStorage(dir.File("t.db"), Daemon::StoreOptions(config::ToDaemonConfig(
                                                 *config::LoadConfig(dir.File("collector.toml")))));
  ASSERT_TRUE(opened.Ok()) << opened.Err().Message();
  std::vector<intake::Trace> batch;
  for (const char* uri : {"/a", "/b", "/c"}) {
    intake::Trace t;
    t.ID = uri;
    t.Ts = 600;
    t.Host = "h";
    t.Method = "GET";
    t.URI = uri;
    batch.push_back(t);
  }
  ASSERT_EQ(*(*opened)->StoreBatch(batch), 3);
  auto other = (*opened)->WithConnection([](storage::Db& db) {
    return db.QueryInt("SELECT request_count FROM route_stats_1m WHERE route = 'other'");
  });
  ASSERT_TRUE(other.Ok());
  EXPECT_EQ(*other, 1);
}

}  // namespace collector
