/*
 * Checks the ring file writer byte by byte: View, a second mapping, reads the counters and record
 * headers the writer left, and the collector's reader confirms that records can be consumed. Two
 * facts carry the arithmetic. A record is a 4-byte length, a type byte and the payload, its space
 * rounded up to 8 bytes, and the write position keeps growing across laps instead of wrapping at
 * the capacity. Each test creates the file with CreateRingFile before anything opens it.
 */
#include "sim/ring_writer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>

#include "intake/ring_layout.h"
#include "intake/ring_reader.h"
#include "temp_dir.h"

namespace sim {
namespace {

using namespace intake::ring;
using testsupport::TempDir;

// A second mapping of a ring, to look at what the writer left in it.
struct View {
  explicit View(const std::string& path) {
    auto r = intake::MapRingFile(path);
    EXPECT_TRUE(r.Ok()) << r.Err().Message();
    m = std::move(r).Value();
  }
  // The offset counts from the start of the file, whereas LengthAt and TypeAt count from the end
  // of the header.
  uint64_t Get64(size_t off) const {
    uint64_t v;
    std::memcpy(&v, m.data.Data() + off, 8);
    return v;
  }
  uint32_t LengthAt(uint64_t off) const {
    uint32_t v;
    std::memcpy(&v, m.data.Data() + kHeaderSize + off, 4);
    return v;
  }
  uint8_t TypeAt(uint64_t off) const { return m.data.Data()[kHeaderSize + off + 4]; }
  intake::MappedRingFile m;
};

RingWriter openWriter(const std::string& path) {
  auto w = RingWriter::Open(path);
  // EXPECT, because ASSERT cannot be used in a function that returns a value.
  EXPECT_TRUE(w.Ok()) << w.Err().Message();
  return std::move(w).Value();
}

TEST(CreateRingFile, WritesTheHeaderAndReplacesTheFileWithANewOne) {
  TempDir dir;
  const std::string path = dir.File("ring");
  ASSERT_TRUE(CreateRingFile(path, 3, 4096).Ok());
  struct stat first {};
  ASSERT_EQ(::stat(path.c_str(), &first), 0);
  EXPECT_EQ(first.st_size, 192 + 4096);
  {
    View v(path);
    EXPECT_EQ(v.m.version, 3u);
    EXPECT_EQ(v.m.capacity, 4096u);
    EXPECT_EQ(v.Get64(kOffWritePos), 0u);
    EXPECT_EQ(v.Get64(kOffReadPos), 0u);
  }

  ASSERT_TRUE(CreateRingFile(path, 5, 1024).Ok());
  struct stat second {};
  ASSERT_EQ(::stat(path.c_str(), &second), 0);
  // A new inode means the path now names another file, so a process still mapping the old one
  // keeps its bytes.
  EXPECT_NE(first.st_ino, second.st_ino);
  EXPECT_EQ(View(path).m.version, 5u);

  auto bad = CreateRingFile(dir.File("no/such/dir/ring"), 5, 1024);
  ASSERT_FALSE(bad.Ok());
  EXPECT_TRUE(IsNotExist(bad.Err()));
}

TEST(RingWriter, FramesAlignsAndCounts) {
  TempDir dir;
  const std::string path = dir.File("ring");
  ASSERT_TRUE(CreateRingFile(path, 5, 256).Ok());
  RingWriter w = openWriter(path);
  ASSERT_TRUE(w.Write(std::string(95, 'a')));
  ASSERT_TRUE(w.Write("bc", 3));
  View v(path);
  // 95 bytes of payload plus 5 of header; the next record starts at 104, the next multiple of 8.
  EXPECT_EQ(v.LengthAt(0), 100u);
  EXPECT_EQ(v.TypeAt(0), 0);
  EXPECT_EQ(v.LengthAt(104), 7u);
  EXPECT_EQ(v.TypeAt(104), 3);
  EXPECT_EQ(v.Get64(kOffWritePos), 104u + 8);
  EXPECT_EQ(v.Get64(kOffRecordCount), 2u);
  EXPECT_EQ(v.Get64(kOffReadPos), 0u);  // the writer never moves it
}

TEST(RingWriter, PadsTheEndOfALapAndSkipsATailTooShortForAHeader) {
  TempDir dir;
  const std::string path = dir.File("ring");
  // 259 bytes: after 256 bytes of records 3 bytes remain, too few for a record header.
  ASSERT_TRUE(CreateRingFile(path, 5, 259).Ok());
  RingWriter w = openWriter(path);
  auto r = intake::OpenRing(path);
  ASSERT_TRUE(r.Ok());
  intake::RingRecord rec;

  ASSERT_TRUE(w.Write(std::string(195, 'a')));  // 200 bytes at 0
  // Reading frees the first 200 bytes. The next write needs 59 of padding plus 80, more than the
  // 59 free without it.
  ASSERT_TRUE(r->ReadRecord(&rec));
  ASSERT_TRUE(w.Write(std::string(75, 'b')));  // 80 bytes do not fit in the 59 left: pad them
  View v(path);
  EXPECT_EQ(v.LengthAt(200), 59u);
  EXPECT_EQ(v.TypeAt(200), kTypePadding);
  EXPECT_EQ(v.LengthAt(0), 80u);
  // The padding moved the position from 200 to 259, and the record added 80.
  EXPECT_EQ(v.Get64(kOffWritePos), 259u + 80);
  ASSERT_TRUE(r->ReadRecord(&rec));
  EXPECT_EQ(rec.Payload, std::string(75, 'b'));

  // Fill up to offset 256 exactly, then the next record starts the third lap at offset 0.
  ASSERT_TRUE(w.Write(std::string(171, 'c')));  // 176 bytes at 80
  ASSERT_TRUE(r->ReadRecord(&rec));
  ASSERT_TRUE(w.Write(std::string(11, 'd')));
  // The 3-byte tail is skipped without a padding record, from 515 to 518, and then 11 + 5 = 16
  // bytes follow.
  EXPECT_EQ(v.Get64(kOffWritePos), 2 * 259u + 16);
  ASSERT_TRUE(r->ReadRecord(&rec));
  EXPECT_EQ(rec.Payload, std::string(11, 'd'));
}

TEST(RingWriter, DropsWhatDoesNotFitTheFreeSpace) {
  TempDir dir;
  const std::string path = dir.File("ring");
  ASSERT_TRUE(CreateRingFile(path, 5, 256).Ok());
  RingWriter w = openWriter(path);
  ASSERT_TRUE(w.Write(std::string(195, 'a')));
  EXPECT_FALSE(w.Write(std::string(60, 'b')));  // 72 bytes, 56 free
  EXPECT_FALSE(w.Write(std::string(300, 'c')));  // larger than the ring
  ASSERT_TRUE(w.Write(std::string(40, 'd')));    // 48 bytes still fit
  View v(path);
  EXPECT_EQ(v.Get64(kOffDropCount), 2u);
  EXPECT_EQ(v.Get64(kOffRecordCount), 2u);
  // 200 + 48: the dropped writes did not move the position.
  EXPECT_EQ(v.Get64(kOffWritePos), 248u);

  // Once the reader frees space, writing goes on.
  auto r = intake::OpenRing(path);
  ASSERT_TRUE(r.Ok());
  intake::RingRecord rec;
  ASSERT_TRUE(r->ReadRecord(&rec));
  // Only 8 bytes remain before the end, so this takes 8 of padding and 72 at offset 0, well within
  // the 208 now free.
  EXPECT_TRUE(w.Write(std::string(60, 'b')));
}

TEST(RingWriter, ARecordIsInvisibleUntilCommitted) {
  TempDir dir;
  const std::string path = dir.File("ring");
  ASSERT_TRUE(CreateRingFile(path, 5, 256).Ok());
  RingWriter w = openWriter(path);
  auto r = intake::OpenRing(path);
  ASSERT_TRUE(r.Ok());
  intake::RingRecord rec;

  auto slot = w.Reserve(5);
  ASSERT_TRUE(slot.has_value());
  EXPECT_FALSE(r->ReadRecord(&rec));
  std::memcpy(slot->payload, "hello", 5);
  EXPECT_FALSE(r->ReadRecord(&rec));
  w.Commit(*slot);
  ASSERT_TRUE(r->ReadRecord(&rec));
  EXPECT_EQ(rec.Payload, "hello");
  EXPECT_EQ(View(path).Get64(kOffRecordCount), 1u);

  // A dead writer's record keeps its header: length 37 (32 of payload), type 0xFE.
  ASSERT_TRUE(w.WriteUncommitted(std::string(32, 'x')));
  View v(path);
  EXPECT_EQ(v.LengthAt(16), 37u);
  EXPECT_EQ(v.TypeAt(16), kTypeUncommitted);
  // The reader does not step over the uncommitted record; it reports nothing to read.
  EXPECT_FALSE(r->ReadRecord(&rec));
}

}  // namespace
}  // namespace sim
