// Rings that change underneath a running daemon, as another local process or a PHP-FPM restart
// can make them: truncated, rewritten with garbage, removed, re-created, or read by a second
// collector. The daemon must never die of it, must say what happened, and must read the ring
// again once a valid one is at the path.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "base/timefmt.h"
#include "child_process.h"
#include "cli_env.h"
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

bool logged(ChildProcess& p, const std::string& text, std::chrono::milliseconds limit = 20s) {
  return p.WaitForOutput(
      [&](const std::string&, const std::string& err) { return err.find(text) != std::string::npos; },
      limit);
}

class RingFaults : public ::testing::Test {
 public:  // the fault walk below is a free function shared by both modes
  std::string db() const { return dir_.File("traces.db"); }

  // A fresh ring at path (a new file, so a new inode) holding n traces.
  void freshRing(const std::string& path, int n) {
    std::filesystem::remove(path);
    ASSERT_TRUE(sim::CreateRingFile(path, 5, 1 << 20).Ok());
    auto w = sim::RingWriter::Open(path);
    ASSERT_TRUE(w.Ok()) << w.Err().Message();
    for (int i = 0; i < n; ++i) ASSERT_TRUE(w->Write(sim::EncodeTraceRecord(gen_.Next(base::NowUnix()), 5)));
  }

  int64_t stored(const std::string& dbPath) const {
    auto s = storage::OpenStorage(dbPath);
    return s ? *(*s)->GetTraceCount() : -1;
  }
  bool storedReaches(int64_t n, std::chrono::milliseconds limit = 20s) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (stored(db()) >= n) return true;
      std::this_thread::sleep_for(20ms);
    }
    return stored(db()) >= n;
  }

  testsupport::TempDir dir_;
  sim::TraceGenerator gen_{11};
};

struct Fault {
  std::string name;
  std::function<void(const std::string& path)> apply;
  std::string ringLog;  // what single-ring mode logs ("{path}" stands for the ring)
  std::string setLog;   // what ring-set mode logs
};

std::string withPath(std::string s, const std::string& path) {
  for (size_t at; (at = s.find("{path}")) != std::string::npos;) s.replace(at, 6, path);
  return s;
}

const std::vector<Fault>& faults() {
  static const std::vector<Fault> all = {
      {"truncated to 0 bytes",
       [](const std::string& p) { ASSERT_EQ(::truncate(p.c_str(), 0), 0); },
       "⚠️  Ring buffer {path} is no longer usable (ring file shrank to 0 bytes",
       "⚠️  Ring buffer {path} is no longer usable (ring file shrank to 0 bytes"},
      {"overwritten with garbage",
       [](const std::string& p) {
         const int fd = ::open(p.c_str(), O_WRONLY);
         ASSERT_GE(fd, 0);
         const std::string junk(4096, '\x5a');
         ASSERT_EQ(::pwrite(fd, junk.data(), junk.size(), 0), 4096);
         ::close(fd);
       },
       "⚠️  Ring buffer {path} is no longer usable (ring header changed (magic 0x5A5A5A5A",
       "⚠️  Ring buffer {path} is no longer usable (ring header changed (magic 0x5A5A5A5A"},
      {"removed",
       [](const std::string& p) { ASSERT_TRUE(std::filesystem::remove(p)); },
       "Ring buffer {path} removed (file gone) — waiting for it to return",
       "Ring buffer removed: {path} (file gone) — 0 open"},
      {"re-created by a restarted writer", [](const std::string&) {},
       "Ring buffer {path} was recreated — reopening",
       "Ring buffer {path} was recreated — reopening"},
  };
  return all;
}

// One daemon lives through every fault in turn; after each, a fresh ring with 20 more traces
// is put at the path and must be read.
void livesThroughEveryFault(RingFaults& t, const std::string& ring, const std::string& shmArg,
                            bool glob) {
  t.freshRing(ring, 20);
  ChildProcess p(kBinary, {"daemon", "-mode", "ring", "-shm", shmArg, "-s", t.db(), "-q", "-poll",
                           "10", "-batch", "1"});
  ASSERT_TRUE(t.storedReaches(20)) << p.Stderr();
  int64_t want = 20;
  for (const Fault& f : faults()) {
    SCOPED_TRACE(f.name);
    if (f.name.rfind("re-created", 0) != 0) {
      f.apply(ring);
      ASSERT_TRUE(logged(p, withPath(glob ? f.setLog : f.ringLog, ring))) << p.Stderr();
      ASSERT_TRUE(p.Running()) << p.Stderr();
      t.freshRing(ring, 20);
    } else {
      t.freshRing(ring, 20);  // replaced while the old one was still valid
      ASSERT_TRUE(logged(p, withPath(glob ? f.setLog : f.ringLog, ring))) << p.Stderr();
    }
    want += 20;
    EXPECT_TRUE(t.storedReaches(want)) << "stored " << t.stored(t.db()) << "\n" << p.Stderr();
  }
  p.Signal(SIGTERM);
  auto r = p.Wait();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find(fmt::format("stored={} failed=0", want)), std::string::npos) << r.err;
}

TEST_F(RingFaults, SingleRingModeLivesThroughEveryFault) {
  const std::string ring = dir_.File("ring");
  livesThroughEveryFault(*this, ring, ring, false);
}

TEST_F(RingFaults, RingSetLivesThroughEveryFault) {
  const std::string ring = dir_.File("pool-www");
  livesThroughEveryFault(*this, ring, dir_.File("pool-*"), true);
}

TEST_F(RingFaults, ASecondCollectorLeavesTheRingToTheFirst) {
  const std::string ring = dir_.File("pool-www");
  freshRing(ring, 10);
  struct Case {
    std::string shm;
    std::string log;
  };
  const std::vector<Case> cases = {
      {ring, "⚠️  Ring buffer " + ring +
                 " not read: ring is locked by another reader (is a second collector running?)"},
      {dir_.File("pool-*"), "Ring buffer " + ring +
                                " not usable yet: ring is locked by another reader (is a second "
                                "collector running?)"},
  };
  ChildProcess first(kBinary, {"daemon", "-mode", "ring", "-shm", ring, "-s", db(), "-q", "-poll",
                               "10", "-batch", "1"});
  ASSERT_TRUE(storedReaches(10)) << first.Stderr();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shm);
    const std::string otherDb = dir_.File("other.db");
    ChildProcess second(kBinary, {"daemon", "-mode", "ring", "-shm", c.shm, "-s", otherDb, "-q",
                                  "-poll", "10", "-batch", "1"});
    ASSERT_TRUE(logged(second, c.log)) << second.Stderr();
    auto w = sim::RingWriter::Open(ring);
    ASSERT_TRUE(w.Ok());
    const int64_t before = stored(db());  // counted before the first collector can store more
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(w->Write(sim::EncodeTraceRecord(gen_.Next(base::NowUnix()), 5)));
    ASSERT_TRUE(storedReaches(before + 5));
    second.Signal(SIGTERM);
    auto r = second.Wait();
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("read=0 stored=0"), std::string::npos) << r.err;
  }
  first.Signal(SIGTERM);
  EXPECT_EQ(first.Wait().exit_code, 0);
}

TEST_F(RingFaults, AutoModeMovesFromJSONLToARingThatAppearsLater) {
  const std::string ring = dir_.File("ring");
  const std::string jsonl = dir_.File("traces.jsonl");
  std::string text;
  for (int i = 0; i < 5; ++i) {
    intake::AppendTraceJSON(text, gen_.Next(base::NowUnix()));
    text.push_back('\n');
  }
  testsupport::WriteFile(jsonl, text);
  ChildProcess p(kBinary, {"daemon", "-mode", "auto", "-shm", ring, "-f", jsonl, "-s", db(),
                           "-q", "-poll", "10", "-batch", "1"});
  ASSERT_TRUE(logged(p, "— falling back to JSONL")) << p.Stderr();
  ASSERT_TRUE(storedReaches(5)) << p.Stderr();
  freshRing(ring, 20);
  ASSERT_TRUE(logged(p, "✅ Ring buffer " + ring + " appeared — switching from JSONL to the ring"))
      << p.Stderr();
  ASSERT_TRUE(logged(p, "✅ Ring buffer connected: 20 records")) << p.Stderr();
  EXPECT_TRUE(storedReaches(25)) << p.Stderr();
  // Once on the ring, a re-created ring is followed as in ring mode.
  freshRing(ring, 7);
  ASSERT_TRUE(logged(p, "Ring buffer " + ring + " was recreated — reopening")) << p.Stderr();
  EXPECT_TRUE(storedReaches(32)) << p.Stderr();
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait().exit_code, 0);
}

}  // namespace
}  // namespace clitest
