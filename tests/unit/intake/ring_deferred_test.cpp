// Deferred release: a reader that lets the ring reuse space only once its consumer has stored
// what it read, so that whatever was read but not committed is read again after a crash.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "intake/ring_layout.h"
#include "intake/ring_reader.h"
#include "sim/ring_writer.h"
#include "temp_dir.h"

namespace intake {
namespace {

uint64_t headerWord(const std::string& path, size_t off) {
  auto m = MapRingFile(path);
  EXPECT_TRUE(m.Ok());
  return m ? ring::Word64(m->data.Data(), off).load() : 0;
}

// The payloads ReadRecord hands out until nothing is ready.
std::vector<std::string> readAll(RingReader& r) {
  std::vector<std::string> got;
  RingRecord rec;
  while (r.ReadRecord(&rec)) got.push_back(rec.Payload);
  return got;
}

TEST(RingDeferredRelease, WhatIsNotCommittedIsReadAgain) {
  testsupport::TempDir dir;
  const std::string path = dir.File("ring");
  ASSERT_TRUE(sim::CreateRingFile(path, 5, 4096).Ok());
  auto w = sim::RingWriter::Open(path);
  ASSERT_TRUE(w.Ok());
  for (const char* p : {"one", "two", "three"}) ASSERT_TRUE(w->Write(p));
  const std::vector<std::string> all{"one", "two", "three"};

  uint64_t afterTwo = 0;
  {
    auto r = OpenRing(path);
    ASSERT_TRUE(r.Ok());
    r->DeferRelease();
    RingRecord rec;
    ASSERT_TRUE(r->ReadRecord(&rec));
    ASSERT_TRUE(r->ReadRecord(&rec));
    afterTwo = r->Cursor();
    ASSERT_TRUE(r->ReadRecord(&rec));
    EXPECT_EQ(headerWord(path, ring::kOffReadPos), 0u) << "read ahead must not publish";
    // Closed (or killed) without a commit: the next reader finds all three again.
  }
  {
    auto r = OpenRing(path);
    ASSERT_TRUE(r.Ok());
    r->DeferRelease();
    EXPECT_EQ(readAll(*r), all);
    r->Commit(afterTwo);
    EXPECT_EQ(headerWord(path, ring::kOffReadPos), afterTwo);
    r->Commit(afterTwo - 8);  // behind ReadPos: nothing moves back
    EXPECT_EQ(headerWord(path, ring::kOffReadPos), afterTwo);
  }
  {
    auto r = OpenRing(path);
    ASSERT_TRUE(r.Ok());
    r->DeferRelease();
    EXPECT_EQ(readAll(*r), std::vector<std::string>{"three"});
    r->Commit(~uint64_t{0});  // beyond what was read: up to the cursor only
    EXPECT_EQ(headerWord(path, ring::kOffReadPos), headerWord(path, ring::kOffWritePos));
  }
}

// A restarted reader skips what the last one stored but had not released, and only a position
// that can be one: ahead of ReadPos, at most WritePos.
TEST(RingDeferredRelease, SkipToGoesPastWhatWasStoredBeforeARestart) {
  testsupport::TempDir dir;
  const std::string path = dir.File("ring");
  ASSERT_TRUE(sim::CreateRingFile(path, 5, 4096).Ok());
  auto w = sim::RingWriter::Open(path);
  ASSERT_TRUE(w.Ok());
  for (const char* p : {"one", "two", "three"}) ASSERT_TRUE(w->Write(p));
  uint64_t afterOne = 0, afterTwo = 0;
  {
    auto r = OpenRing(path);
    ASSERT_TRUE(r.Ok());
    r->DeferRelease();
    RingRecord rec;
    ASSERT_TRUE(r->ReadRecord(&rec));
    afterOne = r->Cursor();
    ASSERT_TRUE(r->ReadRecord(&rec));
    afterTwo = r->Cursor();
    r->Commit(afterOne);  // "two" stored, its release lost with the process
  }
  const uint64_t writePos = headerWord(path, ring::kOffWritePos);
  const struct {
    uint64_t to;
    uint64_t skipped;
  } refused[] = {{afterOne, 0}, {afterOne - 8, 0}, {writePos + 8, 0}};
  for (const auto& c : refused) {
    auto r = OpenRing(path);
    ASSERT_TRUE(r.Ok());
    r->DeferRelease();
    EXPECT_EQ(r->SkipTo(c.to), c.skipped) << c.to;
    EXPECT_EQ(readAll(*r), (std::vector<std::string>{"two", "three"})) << c.to;
  }
  auto r = OpenRing(path);
  ASSERT_TRUE(r.Ok());
  r->DeferRelease();
  EXPECT_EQ(r->SkipTo(afterTwo), afterTwo - afterOne);
  EXPECT_EQ(headerWord(path, ring::kOffReadPos), afterTwo);
  EXPECT_EQ(readAll(*r), std::vector<std::string>{"three"});
}

TEST(RingDeferredRelease, HeldSpaceIsNotReusedAndCommittedSpaceIsClearedAcrossLaps) {
  testsupport::TempDir dir;
  const std::string path = dir.File("ring");
  ASSERT_TRUE(sim::CreateRingFile(path, 5, 512).Ok());
  auto w = sim::RingWriter::Open(path);
  ASSERT_TRUE(w.Ok());
  auto r = OpenRing(path);
  ASSERT_TRUE(r.Ok());
  r->DeferRelease();

  // Many laps of a small ring with records of varied sizes, so commits and records cross the
  // end of the data area; every record must arrive once and intact.
  int written = 0, read = 0, dropped = 0;
  auto next = [&] { return fmt::format("rec-{}-{}", written, std::string(static_cast<size_t>(written % 37), 'x')); };
  for (int lap = 0; lap < 60; ++lap) {
    while (w->Write(next())) ++written;
    ++dropped;
    const auto got = readAll(*r);
    for (const auto& p : got) {
      EXPECT_EQ(p.rfind(fmt::format("rec-{}-", read), 0), 0u) << p;
      ++read;
    }
    // Until the commit the writer still finds no room: the space read is held.
    EXPECT_FALSE(w->Write(next())) << "lap " << lap;
    ++dropped;
    r->Commit(r->Cursor());
  }
  EXPECT_EQ(read, written);
  EXPECT_EQ(headerWord(path, ring::kOffDropCount), static_cast<uint64_t>(dropped));
}

}  // namespace
}  // namespace intake
