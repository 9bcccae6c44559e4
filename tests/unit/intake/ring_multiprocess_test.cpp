// Several writer processes and one reader on the same ring, as PHP-FPM workers and the
// collector run: every committed record must arrive exactly once, in each writer's order.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "intake/ring_reader.h"
#include "log_capture.h"
#include "ring_collector.h"
#include "sim/opaque_payload.h"
#include "sim/ring_writer.h"
#include "temp_dir.h"

namespace intake {
namespace {

using testsupport::LogCapture;
using testsupport::TempDir;

struct Counts {
  uint64_t committed = 0;
  uint64_t dropped = 0;
};

TEST(RingProcesses, EveryCommittedRecordIsReadOnceAcrossLapsDropsAndADeadWriter) {
  TempDir dir;
  const std::string path = dir.File("ring");
  // A small ring so that writers wrap it many times, pad lap ends and run into a full ring.
  ASSERT_TRUE(sim::CreateRingFile(path, 5, 64 * 1024 + 3).Ok());
  // Each writer's filler is its own letter, so a torn or mixed payload shows.
  testing::Collector collector(path, [](const RingRecord& rec, uint32_t* writer, uint64_t* seq) {
    if (!testing::IdentifyOpaque(rec, writer, seq)) return false;
    const char letter = static_cast<char>('a' + *writer);
    return rec.Payload.find_first_not_of(letter, 16) == std::string::npos;
  });
  LogCapture log;

  constexpr int kWriters = 4;
  constexpr int kAttempts = 4000;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < kWriters; ++i) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto w = sim::RingWriter::Open(path);
      if (!w) ::_exit(2);
      std::mt19937 rng(i);
      std::uniform_int_distribution<size_t> size(16, 3000);
      const std::string filler(1, static_cast<char>('a' + i));
      Counts c;
      std::string p;
      for (int n = 0; n < kAttempts; ++n) {
        p.clear();
        sim::AppendOpaquePayload(&p, i, c.committed, size(rng), filler);
        if (w->Write(p)) {
          ++c.committed;
        } else {
          ++c.dropped;
          sched_yield();
        }
      }
      if (i == 0) {  // this worker dies in the middle of its last record
        p.clear();
        sim::AppendOpaquePayload(&p, i, c.committed, 100, filler);
        // Bounded, so that a reader gone wrong fails the test instead of hanging it.
        for (int tries = 0; tries < 1000000 && !w->WriteUncommitted(p); ++tries) {
          ++c.dropped;
          sched_yield();
        }
      }
      ::_exit(::write(fds[1], &c, sizeof c) == sizeof c ? 0 : 3);
    }
    children.push_back(pid);
  }
  ::close(fds[1]);

  size_t exited = 0;
  collector.Run([&] {
    for (pid_t& c : children) {
      int status;
      if (c > 0 && ::waitpid(c, &status, WNOHANG) == c) {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        c = 0;
        ++exited;
      }
    }
    return exited == children.size();
  });
  if (HasFatalFailure()) {
    for (pid_t c : children) {
      if (c > 0) ::kill(c, SIGKILL), ::waitpid(c, nullptr, 0);
    }
    return;
  }

  Counts total;
  std::vector<Counts> per(kWriters);
  for (int i = 0; i < kWriters; ++i) {
    Counts c;
    ASSERT_EQ(::read(fds[0], &c, sizeof c), static_cast<ssize_t>(sizeof c));
    total.committed += c.committed;
    total.dropped += c.dropped;
  }
  ::close(fds[0]);

  RingStats s = collector.Reader().Stats();
  EXPECT_EQ(collector.Records(), total.committed);
  EXPECT_EQ(s.Records, total.committed);
  EXPECT_EQ(s.Drops, total.dropped);
  EXPECT_EQ(collector.Reader().Porzucone(), 1u);
  uint64_t sum = 0;
  for (auto [writer, next] : collector.Next()) sum += next;
  EXPECT_EQ(sum, total.committed);
  EXPECT_GT(total.committed, 4u * 64 * 1024 / 3000) << "expected several laps";
  RecordProperty("committed", static_cast<int>(total.committed));
  RecordProperty("dropped", static_cast<int>(total.dropped));
}

}  // namespace
}  // namespace intake
