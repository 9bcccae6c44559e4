// Several writers and one reader on the same ring, as PHP-FPM workers and the collector run:
// every committed record must arrive exactly once, whole, and in each writer's order. Writers
// run as processes, as in production, and as threads, so that a ThreadSanitizer build can check
// the ordering of the protocol's atomics against the plain copies of payloads.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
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

// Writer number i: attempts records of random size, its letter as filler; when dies is set it
// finally leaves one record uncommitted.
Counts writeRecords(const std::string& path, int writer, int attempts, bool dies) {
  const auto i = static_cast<uint32_t>(writer);  // 0 to kWriters - 1
  Counts c;
  auto w = sim::RingWriter::Open(path);
  if (!w) return c;
  std::mt19937 rng(i);
  std::uniform_int_distribution<size_t> size(16, 3000);
  const std::string filler(1, static_cast<char>('a' + i));
  std::string p;
  for (int n = 0; n < attempts; ++n) {
    p.clear();
    sim::AppendOpaquePayload(&p, i, c.committed, size(rng), filler);
    if (w->Write(p)) {
      ++c.committed;
    } else {
      ++c.dropped;
      std::this_thread::yield();
    }
  }
  if (dies) {
    p.clear();
    sim::AppendOpaquePayload(&p, i, c.committed, 100, filler);
    // Bounded, so that a reader gone wrong fails the test instead of hanging it.
    for (int tries = 0; tries < 1000000 && !w->WriteUncommitted(p); ++tries) {
      ++c.dropped;
      std::this_thread::yield();
    }
  }
  return c;
}

class RingWriters : public ::testing::Test {
 protected:
  static constexpr int kWriters = 4;
  static constexpr int kAttempts = 4000;

  void SetUp() override {
    // A small ring so that writers wrap it many times, pad lap ends and run into a full ring.
    ASSERT_TRUE(sim::CreateRingFile(path_, 5, 64 * 1024 + 3).Ok());
    // Each writer's filler is its own letter, so a torn or mixed payload shows.
    collector_ = std::make_unique<testutil::Collector>(
        path_, [](const RingRecord& rec, uint32_t* writer, uint64_t* seq) {
          if (!testutil::IdentifyOpaque(rec, writer, seq)) return false;
          const char letter = static_cast<char>('a' + *writer);
          return rec.Payload.find_first_not_of(letter, 16) == std::string::npos;
        });
  }

  // Checks what the reader got against what the writers say they did; writer 0 died.
  void Check(const Counts& total) {
    RingStats s = collector_->Reader().Stats();
    EXPECT_EQ(collector_->Records(), total.committed);
    EXPECT_EQ(s.Records, total.committed);
    EXPECT_EQ(s.Drops, total.dropped);
    EXPECT_EQ(collector_->Reader().Porzucone(), 1u);
    EXPECT_GT(total.committed, 4u * 64 * 1024 / 3000) << "expected several laps";
  }

  TempDir dir_;
  const std::string path_ = dir_.File("ring");
  std::unique_ptr<testutil::Collector> collector_;
  LogCapture log_;
};

TEST_F(RingWriters, ProcessesAcrossLapsDropsAndADeadWriter) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < kWriters; ++i) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const Counts c = writeRecords(path_, i, kAttempts, /*dies=*/i == 0);
      ::_exit(::write(fds[1], &c, sizeof c) == sizeof c ? 0 : 3);
    }
    children.push_back(pid);
  }
  ::close(fds[1]);

  size_t exited = 0;
  collector_->Run([&] {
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
  for (int i = 0; i < kWriters; ++i) {
    Counts c;
    ASSERT_EQ(::read(fds[0], &c, sizeof c), static_cast<ssize_t>(sizeof c));
    total.committed += c.committed;
    total.dropped += c.dropped;
  }
  ::close(fds[0]);
  Check(total);
}

TEST_F(RingWriters, ThreadsAcrossLapsDropsAndADeadWriter) {
  std::vector<Counts> counts(kWriters);
  std::atomic<int> running{kWriters};
  std::vector<std::jthread> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([&, i] {
      counts[static_cast<size_t>(i)] = writeRecords(path_, i, kAttempts, /*dies=*/i == 0);
      running.fetch_sub(1);
    });
  }
  collector_->Run([&] { return running.load() == 0; });
  writers.clear();  // joins; a failed reader leaves writers to finish their bounded loops

  Counts total;
  for (const Counts& c : counts) {
    total.committed += c.committed;
    total.dropped += c.dropped;
  }
  Check(total);
}

}  // namespace
}  // namespace intake
