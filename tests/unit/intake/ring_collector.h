// Test helper: the reading side of a test with writer processes, checking that each
// writer's committed records arrive exactly once and in order.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "intake/ring_reader.h"
#include "ring_test_util.h"
#include "sim/opaque_payload.h"

namespace intake::testutil {

// Tells which writer wrote a record and its sequence number; false for a record that is not
// what the writers write (which fails the test).
using IdentifyRecord = std::function<bool(const RingRecord&, uint32_t* writer, uint64_t* seq)>;

inline bool IdentifyOpaque(const RingRecord& rec, uint32_t* writer, uint64_t* seq) {
  return sim::ParseOpaquePayload(rec.Payload, writer, seq);
}

// Reads until every writer has exited and the ring is drained, checking that each writer's
// sequence numbers run 0, 1, 2... A record left uncommitted once the writers are gone is
// abandoned by moving the reader's clock past the stuck-writer limit instead of waiting.
class Collector {
 public:
  explicit Collector(const std::string& path, IdentifyRecord identify = IdentifyOpaque)
      : identify_(std::move(identify)) {
    auto r = OpenRing(path, clock_);
    EXPECT_TRUE(r.Ok()) << r.Err().Message();
    if (r.Ok()) reader_ = std::move(r).Value();
  }

  void Run(const std::function<bool()>& writersDone) {
    RingRecord rec;
    bool done = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (int idle = 0;;) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "reader made no progress";
      if (reader_.ReadRecord(&rec)) {
        idle = 0;
        check(rec);
        continue;
      }
      if (!done) {
        done = writersDone();
        std::this_thread::yield();
        continue;
      }
      // Writers are gone: what is left is either empty or a record nobody will commit.
      if (reader_.Stats().FillPct == 0) break;
      ASSERT_LT(++idle, 1000) << "reader made no progress";
      clock_.Advance(kStuckWriterLimit + std::chrono::milliseconds(1));
    }
  }

  const std::map<uint32_t, uint64_t>& Next() const { return next_; }
  uint64_t Records() const { return records_; }
  RingReader& Reader() { return reader_; }

 private:
  void check(const RingRecord& rec) {
    ++records_;
    uint32_t writer = 0;
    uint64_t seq = 0;
    ASSERT_TRUE(identify_(rec, &writer, &seq)) << "record " << records_;
    // Anything but the next number is a lost, repeated or misframed record.
    ASSERT_EQ(seq, next_[writer]) << "writer " << writer;
    ++next_[writer];
  }

  IdentifyRecord identify_;
  FakeClock clock_;
  RingReader reader_;
  std::map<uint32_t, uint64_t> next_;
  uint64_t records_ = 0;
};

}  // namespace intake::testutil
