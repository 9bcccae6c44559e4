// The on-disk buffer: its directories, the size cap, and what it refuses to hand out.
#include "spool/spool.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/log.h"
#include "log_capture.h"
#include "temp_dir.h"

namespace spool {
namespace {

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The directories the buffer creates are 0750; one that exists keeps its mode, whoever made
// it (a shared or an operator's directory is not the collector's to open up or close down).
TEST(Spool, CreatesItsDirectoriesPrivateAndLeavesOthersAlone) {
  testsupport::TempDir dir;
  const mode_t old = ::umask(0);
  ASSERT_TRUE(Spool::New(dir.File("made/deeper"), 0, "test"));
  EXPECT_EQ(modeOf(dir.File("made")), 0750u);
  EXPECT_EQ(modeOf(dir.File("made/deeper")), 0750u);

  for (mode_t mode : {0777u, 0700u, 02775u}) {
    SCOPED_TRACE(mode);
    const std::string given = dir.File("given" + std::to_string(mode));
    ASSERT_EQ(::mkdir(given.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(given.c_str(), mode), 0);
    ASSERT_TRUE(Spool::New(given, 0, "test"));
    EXPECT_EQ(modeOf(given), mode);
  }
  ::umask(old);

  testsupport::WriteFile(dir.File("file"), "x");
  auto notDir = Spool::New(dir.File("file"), 0, "test");
  ASSERT_FALSE(notDir);
  EXPECT_NE(notDir.Err().Message().find("not a directory"), std::string::npos);
}

// The buffer's log lines carry its owner's name.
TEST(Spool, LogLinesNameTheOwner) {
  testsupport::TempDir dir;
  testsupport::LogCapture log;
  auto b = Spool::New(dir.File("buf"), 0, "owner");
  ASSERT_TRUE(b);
  testsupport::WriteFile(dir.File("buf/notes.txt"), "foreign");
  EXPECT_TRUE((*b)->List().empty());
  ASSERT_EQ(log.Lines().size(), 1u) << log.Text();
  EXPECT_EQ(log.Lines()[0], "owner: buffer: \"notes.txt\" moved to " + dir.File("buf") +
                                "/rejected, never sent (not a name the buffer writes)");
}

TEST(Spool, CapDropsOldestTraceFilesAndCountsTheirTraces) {
  testsupport::TempDir dir;
  auto b = Spool::New(dir.File("buf/nested"), 3200, "test");
  ASSERT_TRUE(b);
  auto& buf = **b;
  testsupport::WriteFile(dir.File("buf/nested/leftover.json.tmp"), "{\"traces\":[");
  testsupport::WriteFile(dir.File("buf/nested/notes.txt"), "foreign");
  const std::string pad(900, 'p');
  auto body = [&](int n) {
    std::string s = "{\"traces\":[";
    for (int i = 0; i < n; i++) s += std::string(i ? "," : "") + "{\"id\":\"" + pad + "\"}";
    return s + "]}";
  };
  ASSERT_TRUE(buf.Store("aggregates", "b_agg", std::string(1200, ' ') + "{}"));
  ASSERT_TRUE(buf.Store("traces", "b_one", body(1)));
  ASSERT_TRUE(buf.Store("traces", "b_two", body(1)));
  EXPECT_EQ(buf.TakeDropped(), 0);
  ASSERT_TRUE(buf.Store("traces", "b_three", body(2)));  // over the cap: the oldest traces go
  auto files = buf.List();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].Kind, "aggregates");
  EXPECT_NE(files[1].Name.find("-traces-three.json"), std::string::npos);
  EXPECT_EQ(buf.TakeDropped(), 2);
  EXPECT_EQ(buf.TakeDropped(), 0);
  // A foreign file is not the cap's to delete; it was moved aside when first listed.
  EXPECT_EQ(testsupport::ReadFile(dir.File("buf/nested/rejected/notes.txt")), "foreign");
  EXPECT_EQ(testsupport::ReadFile(dir.File("buf/nested/leftover.json.tmp")), "{\"traces\":[");
}

}  // namespace
}  // namespace spool
