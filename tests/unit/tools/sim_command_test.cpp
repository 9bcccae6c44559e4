// Runs the vembra-sim executable as tests and benchmarks do: creating rings, several writer
// processes, dead writers, JSONL output, option errors.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "intake/binary_decoder.h"
#include "intake/ring_reader.h"
#include "intake/trace_json.h"
#include "ring_collector.h"
#include "child_process.h"
#include "temp_dir.h"

namespace {

using testsupport::TempDir;

testsupport::RunResult runSim(const std::vector<std::string>& args) {
  return testsupport::Run(VEMBRA_SIM_PATH, args);
}

struct Summary {
  unsigned writers = 0, committed = 0, dropped = 0, dead = 0;
};

Summary readSummary(const std::string& text) {
  Summary s;
  // sscanf returns how many numbers it converted, so anything but 4 means the summary line has
  // another form, and the text is printed.
  EXPECT_EQ(std::sscanf(text.c_str(), "%u writers: %u committed, %u dropped, %u left uncommitted",
                        &s.writers, &s.committed, &s.dropped, &s.dead),
            4)
      << text;
  return s;
}

// Creates a ring with vembra-sim, runs vembra-sim with args on it while collector reads, and
// returns the summary it printed.
Summary runAgainstCollector(const std::string& ring, const std::vector<std::string>& args,
                            std::unique_ptr<intake::testutil::Collector>* collector,
                            intake::testutil::IdentifyRecord identify = intake::testutil::IdentifyOpaque) {
  // With zero writers this run only creates the ring, which must exist before the collector opens
  // it. Version 3 and a capacity of 65536 bytes hold for every test that uses this helper.
  EXPECT_EQ(
      runSim({"-ring", ring, "-create", "-version", "3", "-capacity", "65536", "-writers", "0"})
          .exit_code,
      0);
  *collector = std::make_unique<intake::testutil::Collector>(ring, std::move(identify));
  EXPECT_EQ((*collector)->Reader().Version(), 3u);

  std::vector<std::string> all = {"-ring", ring};
  all.insert(all.end(), args.begin(), args.end());
  // The simulator runs as a child while the collector reads in this process. Reading only after
  // its exit would let the ring fill up and turn further writes into drops.
  testsupport::ChildProcess sim(VEMBRA_SIM_PATH, all);
  (*collector)->Run([&] { return !sim.Running(); });
  // Run stops on the child's exit, so Wait is left to fetch the exit code and the output.
  auto res = sim.Wait();
  EXPECT_EQ(res.exit_code, 0) << res.err;
  return readSummary(res.out);
}

TEST(SimCommand, WriterProcessesFillAndWrapTheRingWhileTheCollectorReads) {
  TempDir dir;
  std::unique_ptr<intake::testutil::Collector> collector;
  // Even at the minimum size, 6000 records of 100 bytes are 600,000 bytes, over nine times the
  // capacity, so the ring has to be reused.
  Summary s = runAgainstCollector(
      dir.File("ring"), {"-writers", "3", "-count", "2000", "-payload", "opaque", "-min-size", "100", "-max-size", "3000"},
      &collector);
  EXPECT_EQ(s.writers, 3u);
  // Writers may find the ring full, so only the sum is fixed: each attempt ends as committed or
  // dropped.
  EXPECT_EQ(s.committed + s.dropped, 3u * 2000);
  // The collector's count, the reader's statistics and the printed summary must agree.
  EXPECT_EQ(collector->Records(), s.committed);
  EXPECT_EQ(collector->Reader().Stats().Drops, s.dropped);
  EXPECT_EQ(collector->Reader().Stats().Records, s.committed);
}

TEST(SimCommand, DeadWritersLeaveRecordsTheCollectorAbandons) {
  TempDir dir;
  std::unique_ptr<intake::testutil::Collector> collector;
  Summary s = runAgainstCollector(
      dir.File("ring"),
      {"-writers", "3", "-count", "5", "-payload", "opaque", "-min-size", "100", "-max-size", "200", "-dead"},
      &collector);
  // 3 writers with 5 records each. At no more than 208 bytes apiece (200 + 5, rounded up to 8)
  // they fill 3120 bytes, so none is dropped for lack of space.
  EXPECT_EQ(s.committed, 15u);
  EXPECT_EQ(s.dead, 3u);
  EXPECT_EQ(collector->Records(), 15u);
  EXPECT_EQ(collector->Next().size(), 3u);
  // Must equal the number of records the summary reports as left uncommitted, one for each writer.
  EXPECT_EQ(collector->Reader().Porzucone(), 3u);
}

TEST(SimCommand, WritesTraceRecordsInTheRingsVersion) {
  TempDir dir;
  std::unique_ptr<intake::testutil::Collector> collector;
  std::set<uint32_t> pids;
  Summary s = runAgainstCollector(
      dir.File("ring"), {"-writers", "2", "-count", "300"}, &collector,
      [&](const intake::RingRecord& rec, uint32_t* writer, uint64_t* seq) {
        // Decoded as version 3, the version the helper created the ring with. PID then serves as
        // the writer and RID as the sequence number.
        auto t = intake::DeserializeTrace(rec.Payload, 3);
        EXPECT_TRUE(t.Ok()) << t.Err().Message();
        if (!t.Ok() || rec.Type != 0) return false;
        EXPECT_FALSE(t->Host.empty());
        EXPECT_FALSE(t->URI.empty());
        pids.insert(t->PID);
        *writer = t->PID;
        *seq = t->RID;
        return true;
      });
  EXPECT_EQ(collector->Records(), s.committed);
  // One pid for each writer shows that the writers are separate processes.
  EXPECT_EQ(pids.size(), 2u);
}

TEST(SimCommand, AppendsJSONLTraceLines) {
  TempDir dir;
  const std::string jsonl = dir.File("traces.jsonl");
  ASSERT_EQ(runSim({"-jsonl", jsonl, "-writers", "2", "-count", "50"}).exit_code, 0);
  std::istringstream in(testsupport::ReadFile(jsonl));
  int lines = 0;
  // Both writers append to the same file, so a line torn by the other process would fail to decode
  // here.
  for (std::string line; std::getline(in, line); ++lines) {
    auto t = intake::DecodeTraceJSON(line);
    ASSERT_TRUE(t.Ok()) << line;
    EXPECT_FALSE(t->Host.empty());
  }
  EXPECT_EQ(lines, 100);
}

TEST(SimCommand, RefusesBadOptions) {
  TempDir dir;
  auto r = runSim({"-no-such-option"});
  // An unknown option exits with 2 and the usage text; a bad value or a failed run exits with 1.
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err.find("Usage of vembra-sim:"), std::string::npos);
  r = runSim({"-ring", dir.File("r"), "-create", "-version", "6"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "vembra-sim: -version must be between 1 and 5\n");
  // Without -create, a missing ring is an error and is not made on the fly.
  r = runSim({"-ring", dir.File("missing")});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("no such file or directory"), std::string::npos);
}

}  // namespace
