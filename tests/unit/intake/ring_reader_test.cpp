#include "intake/ring_reader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "intake/ring_layout.h"
#include "log_capture.h"
#include "ring_test_util.h"
#include "temp_dir.h"

namespace intake {
namespace {

using namespace std::chrono_literals;
using testutil::FakeClock;
using testsupport::LogCapture;
using testutil::RingFile;
using testsupport::TempDir;

struct OpenCase {
  std::string name;
  std::function<void(const std::string& path)> make;
  std::string want;  // full error text; "{path}" stands for the file's path
};

TEST(OpenRing, RefusesFilesThatAreNotUsableRings) {
  auto write = [](const std::string& p, size_t n) {
    std::ofstream(p, std::ios::binary) << std::string(n, '\0');
  };
  std::vector<OpenCase> cases = {
      {"missing", [](const std::string&) {}, "open {path}: no such file or directory"},
      {"directory", [](const std::string& p) { ::mkdir(p.c_str(), 0700); },
       "open {path}: is a directory"},
      {"tiny", [&](const std::string& p) { write(p, 100); }, "file too small: 100 bytes"},
      {"header only", [&](const std::string& p) { write(p, 192); }, "file too small: 192 bytes"},
      {"bad magic",
       [](const std::string& p) {
         RingFile f(p, 64);
         f.Set32(ring::kOffMagic, 0x12AB);
       },
       "bad magic: 0x000012AB (expected 0x564D4252)"},
      {"version 0", [](const std::string& p) { RingFile f(p, 64, 0); },
       "version mismatch: 0 (expected 1..5)"},
      {"version 6", [](const std::string& p) { RingFile f(p, 64, 6); },
       "version mismatch: 6 (expected 1..5)"},
      {"capacity 0",
       [](const std::string& p) {
         RingFile f(p, 64);
         f.Set64(ring::kOffCapacity, 0);
       },
       "bad capacity: 0 (file holds 64 data bytes)"},
      {"capacity beyond file",
       [](const std::string& p) {
         RingFile f(p, 64);
         f.Set64(ring::kOffCapacity, 65);
       },
       "bad capacity: 65 (file holds 64 data bytes)"},
      {"capacity that overflows",
       [](const std::string& p) {
         RingFile f(p, 64);
         f.Set64(ring::kOffCapacity, ~uint64_t{0});
       },
       "bad capacity: 18446744073709551615 (file holds 64 data bytes)"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.File(c.name);
    c.make(path);
    auto r = OpenRing(path);
    ASSERT_FALSE(r.Ok());
    std::string want = c.want;
    if (auto at = want.find("{path}"); at != std::string::npos) want.replace(at, 6, path);
    EXPECT_EQ(r.Err().Message(), want);
  }
  EXPECT_TRUE(IsNotExist(OpenRing(dir.File("missing")).Err()));
}

TEST(OpenRing, AcceptsEveryVersionAndALargerFile) {
  TempDir dir;
  for (uint32_t v = 1; v <= 5; ++v) {
    RingFile f(dir.File("r"), 64, v, /*extra=*/100);
    auto r = OpenRing(f.Path());
    ASSERT_TRUE(r.Ok()) << r.Err().Message();
    EXPECT_EQ(r->Version(), v);
    EXPECT_EQ(r->Capacity(), 64u);
  }
}

// A ring of 256 data bytes opened with a clock the test controls.
class RingReaderTest : public ::testing::Test {
 protected:
  void Open(uint64_t capacity = 256) {
    file_ = std::make_unique<RingFile>(dir_.File("ring"), capacity);
  }
  RingReader Reader() {
    auto r = OpenRing(file_->Path(), clock_);
    EXPECT_TRUE(r.Ok()) << r.Err().Message();
    return std::move(r).Value();
  }

  TempDir dir_;
  FakeClock clock_;
  std::unique_ptr<RingFile> file_;
  RingRecord rec_;
};

TEST_F(RingReaderTest, EmptyRingChangesNothing) {
  Open();
  file_->SetPositions(4096, 4096);
  auto r = Reader();
  LogCapture log;
  EXPECT_FALSE(r.ReadRecord(&rec_));
  EXPECT_EQ(file_->ReadPos(), 4096u);
  EXPECT_TRUE(log.Lines().empty());
}

TEST_F(RingReaderTest, CommittedRecordIsCopiedClearedAndReleased) {
  Open();
  file_->SetPositions(104, 0);
  const std::string payload(95, 'p');
  file_->PutRecord(0, 100, 0, payload);
  auto r = Reader();

  ASSERT_TRUE(r.ReadRecord(&rec_));
  EXPECT_EQ(rec_.Type, 0);
  EXPECT_EQ(rec_.Payload, payload);
  EXPECT_EQ(file_->ReadPos(), 104u);
  EXPECT_EQ(file_->LengthAt(0), 0u);
  EXPECT_EQ(file_->Data()[4], 0);
  EXPECT_FALSE(r.ReadRecord(&rec_));
}

TEST_F(RingReaderTest, ReturnsRecordsOfOtherTypesAndSkipsPaddingToTheStart) {
  Open();
  // A type-3 record at 160, padding to the end of the data area, then a trace at the start.
  file_->SetPositions(256 + 16, 160);
  file_->PutRecord(160, 40, 3, "three");
  file_->PutRecord(200, 56, ring::kTypePadding);
  file_->PutRecord(0, 13, 0, "laptwo!!");
  auto r = Reader();

  ASSERT_TRUE(r.ReadRecord(&rec_));
  EXPECT_EQ(rec_.Type, 3);
  EXPECT_EQ(rec_.Payload.substr(0, 5), "three");
  ASSERT_TRUE(r.ReadRecord(&rec_));
  EXPECT_EQ(rec_.Type, 0);
  EXPECT_EQ(rec_.Payload, "laptwo!!");
  EXPECT_EQ(file_->ReadPos(), 256u + 16);
  EXPECT_EQ(file_->LengthAt(200), 0u);
}

TEST_F(RingReaderTest, SkipsATailTooShortForAHeader) {
  Open(259);  // 3 bytes are left after offset 256
  file_->SetPositions(259 + 16, 256);
  file_->PutRecord(0, 12, 0, "abcdefg");
  auto r = Reader();
  ASSERT_TRUE(r.ReadRecord(&rec_));
  EXPECT_EQ(rec_.Payload, "abcdefg");
  EXPECT_EQ(file_->ReadPos(), 259u + 16);
}

TEST_F(RingReaderTest, ReadPositionAheadOfWriteIsPulledBack) {
  Open();
  file_->SetPositions(64, 128);
  auto r = Reader();
  LogCapture log;
  EXPECT_FALSE(r.ReadRecord(&rec_));
  EXPECT_EQ(file_->ReadPos(), 64u);
  EXPECT_EQ(r.Odwrocenia(), 1u);
  EXPECT_EQ(log.Lines(), std::vector<std::string>{
                             "ring: pozycja czytania wyprzedzila zapis (128 > 64) — ring byl "
                             "zakleszczony, wyrownuje"});
}

TEST_F(RingReaderTest, AbandonsARecordLeftUncommittedForMoreThanTwoSeconds) {
  struct Case {
    std::string name;
    uint32_t len;
    uint8_t type;
    uint64_t skip;
  };
  const std::vector<Case> cases = {
      {"length not written", 0, 0, 8},
      {"reserved, type 0xFE", 37, ring::kTypeUncommitted, 40},
      {"reserved with an impossible length", 5000, ring::kTypeUncommitted, 8},
      {"reserved past the end of the data area", 250, ring::kTypeUncommitted, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Open();
    file_->SetPositions(64 + c.skip + 16, 64);
    file_->PutRecord(64, c.len, c.type);
    file_->PutRecord(64 + c.skip, 16, 0, "after dead!");
    auto r = Reader();
    LogCapture log;

    EXPECT_FALSE(r.ReadRecord(&rec_));  // starts watching
    clock_.Advance(1s);
    EXPECT_FALSE(r.ReadRecord(&rec_));
    clock_.Advance(1s);
    EXPECT_FALSE(r.ReadRecord(&rec_));  // exactly 2 s is not more than 2 s
    EXPECT_EQ(file_->ReadPos(), 64u);
    EXPECT_EQ(r.Porzucone(), 0u);
    EXPECT_TRUE(log.Lines().empty());

    clock_.Advance(1ms);
    ASSERT_TRUE(r.ReadRecord(&rec_));
    EXPECT_EQ(rec_.Payload, "after dead!");
    EXPECT_EQ(r.Porzucone(), 1u);
    EXPECT_EQ(file_->LengthAt(64), 0u);
    EXPECT_EQ(file_->Data()[64 + 4], 0);
    EXPECT_EQ(log.Lines(),
              std::vector<std::string>{fmt::format(
                  "ring: porzucam niedokonczony rekord na 64 ({} B) — pisarz nie wrocil przez 2s",
                  c.skip)});
  }
}

TEST_F(RingReaderTest, CommitInTimeResetsTheStuckClock) {
  Open();
  file_->SetPositions(64, 0);
  file_->PutRecord(0, 29, ring::kTypeUncommitted);
  auto r = Reader();
  EXPECT_FALSE(r.ReadRecord(&rec_));
  clock_.Advance(1900ms);
  EXPECT_FALSE(r.ReadRecord(&rec_));

  file_->Data()[4] = 0;  // the writer commits just in time
  ASSERT_TRUE(r.ReadRecord(&rec_));
  EXPECT_EQ(rec_.Payload.size(), 24u);

  // The next record is watched afresh: 1.9 s more do not make 2 s of waiting on it.
  file_->PutRecord(32, 0, 0);
  EXPECT_FALSE(r.ReadRecord(&rec_));
  clock_.Advance(1900ms);
  EXPECT_FALSE(r.ReadRecord(&rec_));
  EXPECT_EQ(r.Porzucone(), 0u);
  EXPECT_EQ(file_->ReadPos(), 32u);
}

TEST_F(RingReaderTest, StepsOverCorruptLengthsSilently) {
  struct Case {
    std::string name;
    uint64_t off;
    uint32_t len;
  };
  // Each corrupt header is followed, 8 bytes on, by a good record.
  const std::vector<Case> cases = {
      {"larger than the data area", 64, 257},
      {"shorter than its own header", 64, 4},
      {"one byte", 64, 1},
      {"running past the end of the data area", 232, 25},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Open();
    const uint64_t next = (c.off + 8) % 256;
    const uint64_t end = c.off + 8 + 16;
    file_->SetPositions(end, c.off);
    file_->PutRecord(c.off, c.len, 0, "garbage");
    file_->PutRecord(next, 16, 0, "good record");
    auto r = Reader();
    LogCapture log;
    ASSERT_TRUE(r.ReadRecord(&rec_));
    EXPECT_EQ(rec_.Payload, "good record");
    EXPECT_EQ(file_->ReadPos(), end);
    EXPECT_EQ(r.Porzucone(), 0u);
    EXPECT_TRUE(log.Lines().empty());
  }
}

TEST_F(RingReaderTest, ClampsEveryStepToTheWritePosition) {
  Open();
  // A committed record claims 64 bytes but the writers only reserved 24.
  file_->SetPositions(24, 0);
  file_->PutRecord(0, 64, 0, "short");
  auto r = Reader();
  ASSERT_TRUE(r.ReadRecord(&rec_));
  EXPECT_EQ(rec_.Payload.size(), 59u);
  EXPECT_EQ(file_->ReadPos(), 24u);
}

TEST_F(RingReaderTest, ResumesAtARecordBoundaryAfterAnUnalignedReadPosition) {
  Open();
  file_->SetPositions(8 + 24, 3);
  file_->PutRecord(8, 18, 0, "aligned again");
  auto r = Reader();
  ASSERT_TRUE(r.ReadRecord(&rec_));
  EXPECT_EQ(rec_.Payload, "aligned again");
}

// Writers advance WritePos before writing the header of what they reserved. Space left behind
// by the reader must then read as "not written yet", even where the new lap's record starts in
// the middle of an old record's payload.
TEST_F(RingReaderTest, ReservedSpaceOverAnOldLapReadsAsNotWritten) {
  Open();
  // Lap one: a 200-byte record whose payload happens to contain a valid-looking header at 64.
  std::string old(195, 'x');
  const uint32_t fakeLen = 40;
  std::memcpy(old.data() + 64 - 5, &fakeLen, 4);
  old[64 - 5 + 4] = 0;
  file_->PutRecord(0, 200, 0, old);
  file_->PutRecord(200, 56, ring::kTypePadding);
  file_->SetPositions(256, 0);
  auto r = Reader();
  ASSERT_TRUE(r.ReadRecord(&rec_));
  EXPECT_FALSE(r.ReadRecord(&rec_));
  ASSERT_EQ(file_->ReadPos(), 256u);

  // Lap two: one committed 64-byte record, then 48 bytes reserved but not yet written.
  file_->PutRecord(0, 64, 0, "second lap");
  file_->SetPositions(256 + 64 + 48, 256);
  ASSERT_TRUE(r.ReadRecord(&rec_));
  EXPECT_EQ(rec_.Payload.substr(0, 10), "second lap");
  EXPECT_FALSE(r.ReadRecord(&rec_));
  EXPECT_EQ(file_->ReadPos(), 256u + 64);
}

TEST_F(RingReaderTest, AnImpossibleWritePositionIsCorrectedAtOnce) {
  struct Case {
    std::string name;
    uint64_t w, r;
  };
  const std::vector<Case> cases = {
      {"write position far ahead", uint64_t{1} << 62, 0},
      {"one byte more than a lap", 256 + 64 + 1, 64},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Open();
    for (uint64_t off = 0; off < 256; off += 8) file_->PutRecord(off, 999, 0);
    file_->SetPositions(c.w, c.r);
    auto r = Reader();
    LogCapture log;
    EXPECT_FALSE(r.ReadRecord(&rec_));
    EXPECT_EQ(file_->ReadPos(), c.w);
    EXPECT_EQ(r.Niemozliwe(), 1u);
    EXPECT_EQ(log.Lines(),
              std::vector<std::string>{fmt::format(
                  "ring: pozycja zapisu niemozliwa ({} nieprzeczytanych B przy pojemnosci 256) — "
                  "czytam od {}",
                  c.w - c.r, c.w)});
    // The old laps are cleared, so nothing stale passes for a record of the new one.
    for (uint64_t off = 0; off < 256; off += 8) ASSERT_EQ(file_->LengthAt(off), 0u) << off;

    // Writers carry on from the write position and are read normally.
    const uint64_t at = ring::AlignRecord(c.w);
    file_->PutRecord(at % 256, 17, 0, "after repair");
    file_->SetPositions(at + 24, c.w);
    ASSERT_TRUE(r.ReadRecord(&rec_));
    EXPECT_EQ(rec_.Payload, "after repair");
    EXPECT_EQ(r.Niemozliwe(), 1u);
  }
}

// A writer that died right after reserving leaves its whole reservation zeroed. Once the
// reader has waited out the limit, the rest of that zero space is crossed in the same step.
TEST_F(RingReaderTest, CrossesTheWholeGapOfADeadWriterAfterOneWait) {
  struct Case {
    std::string name;
    uint64_t start, gap;  // the dead reservation, in positions
  };
  const std::vector<Case> cases = {
      {"256 bytes", 64, 256},
      {"8 KiB", 64, 8192},
      {"across the end of the data area", 16384 - 64, 512},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Open(16384);
    const uint64_t next = c.start + c.gap;
    file_->PutRecord(next % 16384, 18, 0, "after the gap");
    file_->SetPositions(next + 24, c.start);
    auto r = Reader();
    LogCapture log;
    EXPECT_FALSE(r.ReadRecord(&rec_));
    clock_.Advance(2001ms);
    ASSERT_TRUE(r.ReadRecord(&rec_));
    EXPECT_EQ(rec_.Payload, "after the gap");
    EXPECT_EQ(r.Porzucone(), 1u);
    EXPECT_EQ(file_->ReadPos(), next + 24);
    const uint64_t firstLap = std::min(c.gap, 16384 - c.start);
    EXPECT_EQ(log.Lines(),
              std::vector<std::string>{fmt::format(
                  "ring: porzucam niedokonczony rekord na {} ({} B) — pisarz nie wrocil przez 2s",
                  c.start, firstLap)});
  }
}

// Space reserved after the wait began may belong to a live writer that has not written its
// header yet: it gets the usual wait, not the dead writer's shortcut.
TEST_F(RingReaderTest, SpaceReservedAfterTheWaitBeganIsWaitedFor) {
  Open(1024);
  file_->SetPositions(64 + 128, 64);  // a dead writer's 128 bytes
  auto r = Reader();
  EXPECT_FALSE(r.ReadRecord(&rec_));
  file_->SetPositions(64 + 128 + 64, 64);  // a new writer reserves 64 bytes, header not yet there
  clock_.Advance(2001ms);
  EXPECT_FALSE(r.ReadRecord(&rec_));
  EXPECT_EQ(file_->ReadPos(), 64u + 128);
  EXPECT_EQ(r.Porzucone(), 1u);

  file_->PutRecord(192, 64, 0, "live writer");  // ...which then commits
  ASSERT_TRUE(r.ReadRecord(&rec_));
  EXPECT_EQ(rec_.Payload.substr(0, 11), "live writer");
}

// The file belongs to other processes; whatever they do to it, reading must not crash.
TEST_F(RingReaderTest, ARingChangedUnderneathMakesTheReaderLostNotDead) {
  struct Case {
    std::string name;
    std::function<void(RingFile&)> change;
    std::string checkErr;  // "" when Check still passes after the change
  };
  const uint64_t cap = 16384;
  const uint64_t mapped = ring::kHeaderSize + cap;
  const std::vector<Case> cases = {
      {"truncated to 0", [](RingFile& f) { ASSERT_EQ(::truncate(f.Path().c_str(), 0), 0); },
       fmt::format("ring file shrank to 0 bytes ({} mapped)", mapped)},
      {"truncated to its first page",
       [](RingFile& f) { ASSERT_EQ(::truncate(f.Path().c_str(), 4096), 0); },
       fmt::format("ring file shrank to 4096 bytes ({} mapped)", mapped)},
      {"truncated and grown again (new header)",
       [](RingFile& f) {
         ASSERT_EQ(::truncate(f.Path().c_str(), 0), 0);
         ASSERT_EQ(::truncate(f.Path().c_str(), 192 + 32768), 0);
       },
       "ring header changed (magic 0x00000000, version 0, capacity 0)"},
      {"header overwritten with garbage",
       [](RingFile& f) { f.Set64(ring::kOffCapacity, 999); },
       "ring header changed (magic 0x564D4252, version 5, capacity 999)"},
      {"removed", [](RingFile& f) { ASSERT_EQ(::unlink(f.Path().c_str()), 0); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Open(cap);
    file_->PutRecord(8192, 16, 0, "first");
    file_->PutRecord(8192 + 16, 16, 0, "second");
    file_->SetPositions(8192 + 32, 8192);
    auto r = Reader();
    ASSERT_TRUE(r.Check().Ok());
    c.change(*file_);

    const bool got = r.ReadRecord(&rec_);
    auto st = r.Check();
    if (c.checkErr.empty()) {
      EXPECT_TRUE(got);
      EXPECT_TRUE(st.Ok());
      continue;
    }
    ASSERT_FALSE(st.Ok());
    EXPECT_EQ(st.Err().Message(), c.checkErr);
    EXPECT_TRUE(r.Lost());
    EXPECT_FALSE(r.ReadRecord(&rec_));
    (void)r.Stats();  // must not fault either
    EXPECT_FALSE(r.Check().Ok());
    r.Close();
  }
}

TEST_F(RingReaderTest, AFaultInsideTheReadMakesTheReaderLost) {
  Open(16384);
  file_->PutRecord(8192, 16, 0, "first");
  file_->SetPositions(8192 + 16, 8192);
  auto r = Reader();
  ASSERT_EQ(::truncate(file_->Path().c_str(), 4096), 0);
  // No Check in between: the read itself meets the vanished page.
  EXPECT_FALSE(r.ReadRecord(&rec_));
  EXPECT_TRUE(r.Lost());
  EXPECT_EQ(r.Stats().Records, 0u);
  EXPECT_EQ(r.Check().Err().Message(), "ring file shrank to 4096 bytes (16576 mapped)");
  // Grown back to its old size, the file no longer holds what the reader had mapped.
  ASSERT_EQ(::truncate(file_->Path().c_str(), 16576), 0);
  EXPECT_EQ(r.Check().Err().Message(), "ring file shrank under the reader");
}

TEST_F(RingReaderTest, OnlyOneReaderAtATime) {
  Open();
  auto first = Reader();
  auto second = OpenRing(file_->Path());
  ASSERT_FALSE(second.Ok());
  EXPECT_EQ(second.Err().Message(), kRingLockedText);
  EXPECT_EQ(base::KindOf(second.Err()), base::ErrorKind::kUnavailable);
  // Observers that only map the file are not locked out.
  EXPECT_TRUE(MapRingFile(file_->Path()).Ok());

  first.Close();
  EXPECT_TRUE(OpenRing(file_->Path()).Ok());
}

TEST_F(RingReaderTest, Stats) {
  Open();
  file_->Set64(ring::kOffRecordCount, 12);
  file_->Set64(ring::kOffDropCount, 3);
  file_->SetPositions(1000 + 64, 1000);
  auto r = Reader();
  RingStats s = r.Stats();
  EXPECT_EQ(s.Records, 12u);
  EXPECT_EQ(s.Drops, 3u);
  EXPECT_DOUBLE_EQ(s.FillPct, 25.0);

  file_->SetPositions(5000, 1000);  // more unread than fits: shown as full
  EXPECT_DOUBLE_EQ(r.Stats().FillPct, 100.0);
  file_->SetPositions(10, 1000);  // positions out of step
  EXPECT_DOUBLE_EQ(r.Stats().FillPct, 0.0);
}

TEST_F(RingReaderTest, KeepsReadingAfterTheFileIsRemovedAndClosesTwice) {
  Open();
  file_->SetPositions(24, 0);
  file_->PutRecord(0, 17, 0, "still mapped");
  auto r = Reader();
  ASSERT_EQ(::unlink(file_->Path().c_str()), 0);
  ASSERT_TRUE(r.ReadRecord(&rec_));
  EXPECT_EQ(rec_.Payload, "still mapped");

  r.Close();
  r.Close();
  EXPECT_FALSE(r.IsOpen());
  EXPECT_FALSE(r.ReadRecord(&rec_));
  EXPECT_EQ(r.Stats().Records, 0u);
}

}  // namespace
}  // namespace intake
