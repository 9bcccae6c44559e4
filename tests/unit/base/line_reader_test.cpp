/*
 * Drives the line reader over pipes and a device to check complete, partial, overlong and endless
 * lines. The small chunk sizes force a line to be put together from several reads. Consumed counts
 * the bytes of finished or dropped lines, while Pending holds what has been read beyond them.
 */
#include "base/line_reader.h"

#include <fcntl.h>

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace base {
namespace {

struct Pipe {
  int fds[2];
  Pipe() { EXPECT_EQ(::pipe(fds), 0); }
  ~Pipe() {
    ::close(fds[0]);
    if (fds[1] >= 0) ::close(fds[1]);
  }
  void Write(const std::string& s) { ASSERT_EQ(::write(fds[1], s.data(), s.size()), (ssize_t)s.size()); }
  // The -1 tells the destructor that this end is already closed, so the descriptor is not closed
  // twice.
  void CloseWrite() { ::close(fds[1]), fds[1] = -1; }
};

TEST(LineReader, HoldsPartialLineUntilNewline) {
  Pipe p;
  LineReader r(p.fds[0], 100, 4);  // tiny chunks exercise buffer compaction
  std::string_view line;
  p.Write("first\nsec");
  ASSERT_EQ(r.ReadLine(&line), LineReader::Next::kLine);
  EXPECT_EQ(line, "first");
  p.CloseWrite();
  EXPECT_EQ(r.ReadLine(&line), LineReader::Next::kEof);
  EXPECT_EQ(r.Pending(), "sec");
  // Only first and its newline count, 6 bytes; the unfinished sec is left out, so a caller could
  // resume from there.
  EXPECT_EQ(r.Consumed(), 6);
}

TEST(LineReader, ResumesWhenRestArrives) {
  Pipe p;
  LineReader r(p.fds[0], 100, 3);
  std::string_view line;
  p.Write("{\"a\":");
  p.Write("1}\n\nx\n");
  p.CloseWrite();
  std::vector<std::string> got;
  while (r.ReadLine(&line) == LineReader::Next::kLine) got.emplace_back(line);
  EXPECT_EQ(got, (std::vector<std::string>{"{\"a\":1}", "", "x"}));
}

TEST(LineReader, DiscardSkipsAnOverlongLineAndGoesOn) {
  Pipe p;
  LineReader r(p.fds[0], 8, 4);
  std::string_view line;
  // The long line arrives in pieces; the rest of it is dropped as it comes.
  p.Write("ok\n0123456789abcdef");
  ASSERT_EQ(r.ReadLine(&line), LineReader::Next::kLine);
  ASSERT_EQ(r.ReadLine(&line), LineReader::Next::kTooLong);
  r.DiscardLine();
  p.Write("ghij\nnext\n");
  p.CloseWrite();
  LineReader::Next n;
  while ((n = r.ReadLine(&line)) == LineReader::Next::kTooLong) ASSERT_TRUE(r.Discarding());
  ASSERT_EQ(n, LineReader::Next::kLine);
  EXPECT_EQ(line, "next");
  // That is ok with its newline, the 20-byte long line with its newline, and next with its
  // newline.
  EXPECT_EQ(r.Consumed(), 3 + 21 + 5);
}

// A line without end (a device such as /dev/zero) must not hold the caller inside ReadLine.
TEST(LineReader, DroppingAnEndlessLineGivesTheCallerATurnPerChunk) {
  const int fd = ::open("/dev/zero", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  LineReader r(fd, 1024, 4096);
  std::string_view line;
  ASSERT_EQ(r.ReadLine(&line), LineReader::Next::kTooLong);
  r.DiscardLine();
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(r.ReadLine(&line), LineReader::Next::kTooLong);
    ASSERT_TRUE(r.Discarding());
  }
  // Every turn has to drop at least a full chunk on average, or the reader would not be advancing.
  EXPECT_GE(r.Consumed(), 100 * 4096);
  ::close(fd);
}

TEST(LineReader, ShrinkBufferGivesBackALongLinesMemoryAndKeepsPendingBytes) {
  Pipe p;
  LineReader r(p.fds[0], 1 << 20, 16);
  std::string_view line;
  // The roughly 30 KB fit into a default Linux pipe, so this write does not block although nobody
  // is reading yet.
  p.Write(std::string(30000, 'x') + "\nnext line\n");
  p.CloseWrite();
  ASSERT_EQ(r.ReadLine(&line), LineReader::Next::kLine);
  EXPECT_EQ(line.size(), 30000u);
  EXPECT_GT(r.BufferSize(), 30000u);
  // A copy is taken because ShrinkBuffer may move the bytes that a view would point to.
  const std::string pending(r.Pending());
  r.ShrinkBuffer();
  EXPECT_LT(r.BufferSize(), 1000u);
  EXPECT_EQ(r.Pending(), pending);
  ASSERT_EQ(r.ReadLine(&line), LineReader::Next::kLine);
  EXPECT_EQ(line, "next line");
}

TEST(LineReader, TooLong) {
  Pipe p;
  LineReader r(p.fds[0], 8, 4);
  std::string_view line;
  // The limit excludes the newline: 8 bytes pass, 9 do not.
  p.Write("12345678\n123456789\n");
  p.CloseWrite();
  ASSERT_EQ(r.ReadLine(&line), LineReader::Next::kLine);
  EXPECT_EQ(line, "12345678");
  EXPECT_EQ(r.ReadLine(&line), LineReader::Next::kTooLong);
}

}  // namespace
}  // namespace base
