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

namespace intake::testing {

// Reads until every writer has exited and the ring is drained, checking each writer's
// sequence numbers. A record left uncommitted once the writers are gone is abandoned by moving
// the reader's clock past the stuck-writer limit, rather than waiting for it.
class Collector {
 public:
  // With fillerIsWriterLetter, every payload byte after the tag must be 'a' + writer.
  Collector(const std::string& path, bool fillerIsWriterLetter)
      : fillerIsWriterLetter_(fillerIsWriterLetter) {
    auto r = OpenRing(path, clock_.Fn());
    EXPECT_TRUE(r.Ok()) << r.Err().Message();
    reader_ = std::move(r).Value();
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
    uint32_t writer;
    uint64_t seq;
    ASSERT_TRUE(sim::ParseOpaquePayload(rec.Payload, &writer, &seq)) << "record " << records_;
    // Each writer numbers its committed records 0, 1, 2...: anything else is a lost,
    // repeated or torn record.
    ASSERT_EQ(seq, next_[writer]) << "writer " << writer;
    ++next_[writer];
    // A torn payload would show in the filler.
    if (!fillerIsWriterLetter_) return;
    for (size_t i = 16; i < rec.Payload.size(); ++i) {
      if (static_cast<uint8_t>(rec.Payload[i]) != static_cast<uint8_t>('a' + writer)) {
        FAIL() << "writer " << writer << " seq " << seq << " byte " << i;
      }
    }
  }

  bool fillerIsWriterLetter_;
  FakeClock clock_;
  RingReader reader_;
  std::map<uint32_t, uint64_t> next_;
  uint64_t records_ = 0;
};

}  // namespace intake::testing
