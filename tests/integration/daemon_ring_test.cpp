// The daemon reading rings written the way the extension writes them: one ring of each record
// format version, a set of rings found by a glob, and the per-minute maintenance.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <thread>

#include "base/timefmt.h"
#include "child_process.h"
#include "cli_env.h"
#include "intake/ring_layout.h"
#include "intake/ring_reader.h"
#include "intake/trace_json.h"
#include "sim/record_encoder.h"
#include "sim/ring_writer.h"
#include "sim/trace_gen.h"
#include "storage/storage.h"
#include "temp_dir.h"

namespace clitest {
namespace {

using namespace std::chrono_literals;
using testsupport::ChildProcess;

bool waitFor(ChildProcess& p, const std::string& text, std::chrono::milliseconds limit = 20s) {
  return p.WaitForOutput(
      [&](const std::string&, const std::string& err) { return err.find(text) != std::string::npos; },
      limit);
}

// True when the collector has released everything written to the ring.
bool drained(const std::string& ring) {
  auto m = intake::MapRingFile(ring);
  if (!m) return false;
  uint8_t* h = m->data.Data();
  return intake::ring::Word64(h, intake::ring::kOffReadPos).load() ==
         intake::ring::Word64(h, intake::ring::kOffWritePos).load();
}

class DaemonRings : public ::testing::Test {
 protected:
  std::string db() const { return dir_.File("traces.db"); }

  // Writes n encoded traces (timestamps now) into the ring at path.
  void writeTraces(const std::string& path, int n) {
    auto w = sim::RingWriter::Open(path);
    ASSERT_TRUE(w.Ok()) << w.Err().Message();
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(w->Write(sim::EncodeTraceRecord(gen_.Next(base::NowUnix()), static_cast<int>(w->Version()))));
    }
  }

  int64_t storedTraces() const {
    auto s = storage::OpenStorage(db());
    EXPECT_TRUE(s.Ok());
    return s ? *(*s)->GetTraceCount() : -1;
  }

  testsupport::TempDir dir_;
  sim::TraceGenerator gen_{5};
};

TEST_F(DaemonRings, RingModeDecodesEveryRecordVersion) {
  for (uint32_t version = 1; version <= 5; ++version) {
    SCOPED_TRACE(fmt::format("version {}", version));
    const std::string ring = dir_.File(fmt::format("ring-v{}", version));
    ASSERT_TRUE(sim::CreateRingFile(ring, version, 1 << 20).Ok());
    writeTraces(ring, 20);
    auto w = sim::RingWriter::Open(ring);
    ASSERT_TRUE(w.Ok());
    ASSERT_TRUE(w->Write("not a trace", 3));  // read and skipped, neither stored nor failed
    const std::string dbPath = dir_.File(fmt::format("v{}.db", version));
    ChildProcess p(kBinary, {"daemon", "-mode", "ring", "-shm", ring, "-s", dbPath, "-q", "-poll", "10",
                             "-batch", "1"});
    ASSERT_TRUE(waitFor(p, "✅ Ring buffer connected: 21 records, 0 drops")) << p.Stderr();
    // Ring space is released once what it held is stored: all of it, when every record is.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!drained(ring) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(drained(ring));
    p.Signal(SIGTERM);
    auto r = p.Wait();
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("📊 read=21 stored=20 failed=0 drops=0"), std::string::npos) << r.err;
  }
}

TEST_F(DaemonRings, RingSetDrainsEveryPoolAndNoticesARemovedOne) {
  const std::string a = dir_.File("pool-a"), b = dir_.File("pool-b");
  ASSERT_TRUE(sim::CreateRingFile(a, 5, 1 << 20).Ok());
  ASSERT_TRUE(sim::CreateRingFile(b, 4, 1 << 20).Ok());
  writeTraces(a, 30);
  writeTraces(b, 40);
  // A glob wins over -mode ring.
  ChildProcess p(kBinary, {"daemon", "-mode", "ring", "-shm", dir_.File("pool-*"), "-s", db(), "-q",
                           "-poll", "10", "-batch", "10"});
  ASSERT_TRUE(waitFor(p, "Ring buffer added: " + b)) << p.Stderr();
  const std::string log = p.Stderr();
  EXPECT_NE(log.find("   Rings:     " + dir_.File("pool-*") + " (rescan every 5s)"), std::string::npos);
  EXPECT_LT(log.find("Ring buffer added: " + a + " (v5, 30 records, 0 drops"),
            log.find("Ring buffer added: " + b + " (v4, 40 records, 0 drops"));
  EXPECT_NE(log.find("— 2 open"), std::string::npos) << log;

  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (storedTraces() < 70 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(storedTraces(), 70);

  ASSERT_EQ(std::filesystem::remove(b), true);
  EXPECT_TRUE(waitFor(p, "Ring buffer removed: " + b + " (file gone) — 1 open", 15s)) << p.Stderr();
  p.Signal(SIGINT);
  auto r = p.Wait();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("Signal interrupt — graceful shutdown"), std::string::npos) << r.err;
}

TEST_F(DaemonRings, MaintenanceAggregatesThePreviousMinuteAndStoresAlerts) {
  // Slow requests in the previous and the current minute, so whichever minute is the previous
  // one when the first one-second tick comes has rows to fold. Alerts are evaluated once per
  // newly aggregated minute, so every trace must be stored before that tick: batches of one.
  const std::string jsonl = dir_.File("traces.jsonl");
  const int64_t now = base::NowUnix();
  std::string text;
  for (int i = 0; i < 12; ++i) {
    intake::Trace t = gen_.Next(now);
    t.Host = "slow.example.com";
    t.Ts = (i % 2 == 0) ? now - now % 60 - 1 : now;
    t.DurationMs = 15000;
    intake::AppendTraceJSON(text, t);
    text.push_back('\n');
  }
  testsupport::WriteFile(jsonl, text);
  testsupport::WriteFile(dir_.File("collector.toml"),
                         fmt::format("[input]\njsonl_path = \"{}\"\ncontrol_path = \"{}\"\n"
                                     "[storage]\ndb_path = {}\n"
                                     "[collector]\nmode = jsonl\nagg_interval_s = 1\nbatch_size = 1\n"
                                     "poll_interval_ms = 10\n[logging]\nquiet = true\n",
                                     jsonl, dir_.File("control"), db()));
  ChildProcess p(kBinary, {"daemon", "-c", dir_.File("collector.toml")});
  ASSERT_TRUE(waitFor(p, "🚨 CRITICAL ALERT #")) << p.Stderr();
  const std::string log = p.Stderr();
  EXPECT_NE(log.find("Config loaded: " + dir_.File("collector.toml")), std::string::npos);
  EXPECT_NE(log.find("⚠️ WARNING ALERT #"), std::string::npos) << log;
  EXPECT_NE(log.find("slow.example.com"), std::string::npos) << log;
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait().exit_code, 0);

  auto s = storage::OpenStorage(db());
  ASSERT_TRUE(s.Ok());
  auto aggs = (*s)->GetAggregates1m(now - 120, now + 60, "slow.example.com");
  ASSERT_TRUE(aggs.Ok()) << aggs.Err().Message();
  EXPECT_FALSE(aggs->empty());
  // The read position lives beside the database when the settings come from a file.
  EXPECT_TRUE(std::filesystem::exists(dir_.File("collector.state")));
}

}  // namespace
}  // namespace clitest
