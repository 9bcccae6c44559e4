// ringSet against real ring files: what each rescan opens, reopens and closes, and what it logs.
#include "intake/ring_set.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include "log_capture.h"
#include "ring_test_util.h"
#include "temp_dir.h"

namespace intake {
namespace {

using testutil::RingFile;
using testsupport::LogCapture;
using testsupport::TempDir;

size_t countLines(const std::vector<std::string>& lines, const std::string& needle) {
  return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.find(needle) != std::string::npos;
  }));
}

// Keeps the order of sources() and does not sort, so comparing the result also checks the order in
// which the set holds its rings.
std::vector<std::string> paths(ringSet& set) {
  std::vector<std::string> out;
  for (auto* s : set.sources()) out.push_back(s->path);
  return out;
}

TEST(RingSet, AddsMatchesInPathOrderAndIgnoresDirectories) {
  TempDir dir;
  LogCapture log;
  // Made before ring-a, so creation order is the reverse of the path order expected below.
  RingFile b(dir.File("ring-b"), 4096);
  RingFile a(dir.File("ring-a"), 4096, 3);
  // The name matches ring-*, so only its being a directory can keep it out; the check for exactly
  // two log lines also shows that it is skipped silently.
  ASSERT_EQ(::mkdir(dir.File("ring-dir").c_str(), 0700), 0);
  ringSet set(dir.File("ring-*"));
  EXPECT_EQ(set.rescan(), std::make_pair(2, 0));
  EXPECT_EQ(paths(set), (std::vector<std::string>{a.Path(), b.Path()}));
  const auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "✅ Ring buffer added: " + a.Path() + " (v3, 0 records, 0 drops, 0.0% full) — 1 open");
  EXPECT_EQ(lines[1], "✅ Ring buffer added: " + b.Path() + " (v5, 0 records, 0 drops, 0.0% full) — 2 open");
  EXPECT_EQ(set.rescan(), std::make_pair(0, 0));  // nothing changed

  const auto st = set.status();
  ASSERT_EQ(st.size(), 2u);
  EXPECT_EQ(st[0].Path, a.Path());
  EXPECT_EQ(st[0].Version, 3u);
}

TEST(RingSet, OpenErrorIsReportedOncePerDistinctText) {
  TempDir dir;
  LogCapture log;
  {
    std::ofstream(dir.File("ring-x")) << "short";
  }
  ringSet set(dir.File("ring-*"));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(set.rescan(), std::make_pair(0, 0));
  EXPECT_EQ(countLines(log.Lines(), "Ring buffer " + dir.File("ring-x") + " not usable yet: "), 1u);

  // Now big enough but with a foreign magic: a new error text, reported once more.
  {
    // Reopens the same path with O_TRUNC, so the inode stays while the size becomes 192 + 4096 =
    // 4288 bytes. The size is now acceptable and the magic is what fails.
    RingFile bad(dir.File("ring-x"), 4096);
    bad.Set32(ring::kOffMagic, 0xdeadbeef);
  }
  for (int i = 0; i < 3; ++i) set.rescan();
  EXPECT_EQ(countLines(log.Lines(), "not usable yet: "), 2u);
  // Kept for the health answer while the file is there and cannot be opened.
  ASSERT_EQ(set.problems().size(), 1u);
  EXPECT_EQ(set.problems()[0].Path, dir.File("ring-x"));
  EXPECT_EQ(set.problems()[0].Error, "bad magic: 0xDEADBEEF (expected 0x564D4252)");

  // Gone and back: its error is reported again.
  ASSERT_EQ(::unlink(dir.File("ring-x").c_str()), 0);
  // Has to run while the file is missing: this pass empties problems(). The total of 3 below is
  // then one report for the short file, one for the magic and one after the return.
  set.rescan();
  EXPECT_TRUE(set.problems().empty());
  {
    std::ofstream(dir.File("ring-x")) << "short";
  }
  set.rescan();
  EXPECT_EQ(countLines(log.Lines(), "not usable yet: "), 3u);
}

TEST(RingSet, RecreatedFileIsReopenedAndVanishedOneClosed) {
  TempDir dir;
  // Held by pointer so that the test can drop its own mapping of ring-a before replacing the file;
  // ring-b stays mapped to the end.
  auto a = std::make_unique<RingFile>(dir.File("ring-a"), 4096);
  RingFile b(dir.File("ring-b"), 4096);
  ringSet set(dir.File("ring-*"));
  ASSERT_EQ(set.rescan(), std::make_pair(2, 0));
  const uint64_t oldInode = set.sources()[0]->inode;

  // Starts after the first rescan, so the two lines for the initial opens are not among the three
  // expected below.
  LogCapture log;
  a.reset();
  // Without the unlink, RingFile would truncate the existing file and keep its inode. The set
  // still has the old file mapped, so its inode number cannot be reused for the new one.
  ASSERT_EQ(::unlink(dir.File("ring-a").c_str()), 0);
  RingFile a2(dir.File("ring-a"), 8192);  // a new file, so a new inode
  ASSERT_EQ(::unlink(dir.File("ring-b").c_str()), 0);
  // The pair is rings opened, then rings closed: ring-a counts in both as it is reopened, ring-b
  // only in the second, which gives 1 and 2.
  EXPECT_EQ(set.rescan(), std::make_pair(1, 2));
  ASSERT_EQ(paths(set), std::vector<std::string>{a2.Path()});
  EXPECT_NE(set.sources()[0]->inode, oldInode);
  EXPECT_EQ(set.sources()[0]->ring.Capacity(), 8192u);
  const auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "Ring buffer " + a2.Path() + " was recreated — reopening");
  // rfind with position 0 is a prefix test; the statistics after the path are left unchecked.
  EXPECT_EQ(lines[1].rfind("✅ Ring buffer added: " + a2.Path(), 0), 0u);
  EXPECT_EQ(lines[2], "Ring buffer removed: " + b.Path() + " (file gone) — 1 open");

  set.closeAll();
  EXPECT_TRUE(set.sources().empty());
}

TEST(RingSet, DropsBeforeOpeningAreNotCounted) {
  TempDir dir;
  RingFile a(dir.File("ring-a"), 4096);
  a.Set64(ring::kOffDropCount, 7);
  ringSet set(dir.File("ring-*"));
  set.rescan();
  ASSERT_EQ(set.sources().size(), 1u);
  // Starts from the header's count rather than 0, so a difference taken against it leaves out
  // these 7.
  EXPECT_EQ(set.sources()[0]->lastDrops, 7u);
}

TEST(RingSet, MalformedPatternChangesNothing) {
  TempDir dir;
  LogCapture log;
  ringSet set(dir.File("ring-[ab"));
  EXPECT_EQ(set.rescan(), std::make_pair(0, 0));
  const auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "Ring buffer pattern \"" + dir.File("ring-[ab") + "\": syntax error in pattern");
}

TEST(GlobPaths, Patterns) {
  TempDir dir;
  // One byte of content is enough, since GlobPaths is tested on names and never opens a ring here.
  for (const char* f : {"ring-a", "ring-b", "ring-c1", "other"}) std::ofstream(dir.File(f)) << "x";
  struct Case {
    std::string pattern;
    std::vector<std::string> want;
  } cases[] = {
      {"ring-?", {"ring-a", "ring-b"}},
      {"ring-[ac]*", {"ring-a", "ring-c1"}},
      {"ring-[!a]", {"ring-b"}},
      {"none-*", {}},
      {"ring-a", {"ring-a"}},
  };
  // A question mark or a bracket stands for exactly one character, so ring-? and ring-[!a] leave
  // out ring-c1, while the star in ring-[ac]* lets it in. No match is an empty list, not an error.
  for (const auto& c : cases) {
    auto got = GlobPaths(dir.File(c.pattern));
    ASSERT_TRUE(got.Ok()) << c.pattern;
    std::vector<std::string> want;
    for (const auto& w : c.want) want.push_back(dir.File(w));
    EXPECT_EQ(*got, want) << c.pattern;
  }
  // The pattern ends in a single backslash with nothing to escape, which is malformed; a directory
  // that does not exist merely matches nothing.
  EXPECT_FALSE(GlobPaths(dir.File("x\\")).Ok());
  EXPECT_TRUE(GlobPaths("/nonexistent-dir/*/ring").Ok());
}

}  // namespace
}  // namespace intake
