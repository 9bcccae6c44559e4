// tail: the printed stream (golden files, local time pinned to UTC), filters, follow mode.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>

#include "cli_env.h"
#include "golden.h"
#include "temp_dir.h"

namespace clitest {
namespace {

using namespace std::chrono_literals;
using testsupport::AppendFile;
using testsupport::WriteFile;

TEST(Tail, WholeFileWithoutFollow) {
  // The fixture covers the level colours, every summary part, the 5-query limit of a normal
  // trace against a full one, the 80/81, 60/61 byte cuts, a line that is not JSON, a blank
  // line, and a last line without a line end.
  auto r = RunCli({"tail", "-F=false", "-f", "tail.jsonl"}, kFixtures);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(testsupport::MatchesGolden(kGolden, "tail_all.txt", r.out));
}

TEST(Tail, Filters) {
  auto by_domain = RunCli({"tail", "-F=false", "-d", "shop", "-f", "tail.jsonl"}, kFixtures);
  EXPECT_EQ(by_domain.exit_code, 0);
  EXPECT_TRUE(testsupport::MatchesGolden(kGolden, "tail_domain.txt", by_domain.out));

  auto by_duration = RunCli({"tail", "-F=false", "-min", "101", "-f", "tail.jsonl"}, kFixtures);
  EXPECT_EQ(by_duration.exit_code, 0);
  EXPECT_TRUE(testsupport::MatchesGolden(kGolden, "tail_min.txt", by_duration.out));
}

TEST(Tail, SampleFileFromTheReadme) {
  // The command scripts/run-local.sh runs from the top of the tree.
  auto r = RunCli({"tail", "-F=false", "-f", "testdata/sample.jsonl"}, VEMBRA_SOURCE_DIR);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(testsupport::MatchesGolden(kGolden, "tail_sample.txt", r.out));
}

TEST(Tail, MissingFile) {
  auto r = RunCli({"tail", "-F=false", "-f", "/nonexistent/vembra.jsonl"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "Error opening /nonexistent/vembra.jsonl: open /nonexistent/vembra.jsonl: no such "
            "file or directory\n");
}

std::string line(const std::string& id, const std::string& host) {
  return R"({"ts":1700000000,"id":")" + id + R"(","host":")" + host + R"(","uri":"/)" + id +
         R"(","status":200,"duration_ms":12.5,"level":"normal"})";
}

// Read calls the process has made so far (the "syscr" line of /proc/PID/io), or -1.
int64_t readCalls(pid_t pid) {
  std::ifstream io("/proc/" + std::to_string(pid) + "/io");
  std::string key;
  int64_t value = 0;
  while (io >> key >> value) {
    if (key == "syscr:") return value;
  }
  return -1;
}

// Waits until the process has made at least n more read calls than now: a following tail
// reads the file once per poll, so this is "n polls have happened".
bool awaitReads(pid_t pid, int64_t n) {
  const int64_t start = readCalls(pid);
  if (start < 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (readCalls(pid) < start + n) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(Tail, FollowShowsOnlyNewCompleteLines) {
  testsupport::TempDir dir;
  const std::string path = dir.File("live.jsonl");
  WriteFile(path, line("old1", "a.example") + "\n" + line("old2", "a.example") + "\n");

  testsupport::ChildProcess tail(kBinary, {"tail", "-f", path}, UtcOptions());
  auto has = [](const std::string& what) {
    return [what](const std::string& out, const std::string&) {
      return out.find(what) != std::string::npos;
    };
  };
  ASSERT_TRUE(tail.WaitForOutput(has("Vembra tail"), 10s)) << tail.Stderr();

  // One whole line and the first half of another: only the whole one may be shown.
  const std::string partial = line("late", "b.example");
  AppendFile(path, line("new1", "b.example") + "\n" + partial.substr(0, 30));
  ASSERT_TRUE(tail.WaitForOutput(has("/new1"), 10s)) << tail.Stdout();
  ASSERT_TRUE(awaitReads(tail.pid(), 3));  // several polls with the half line waiting
  EXPECT_EQ(tail.Stdout().find("/late"), std::string::npos);
  AppendFile(path, partial.substr(30) + "\n");
  ASSERT_TRUE(tail.WaitForOutput(has("/late"), 10s)) << tail.Stdout();

  // Truncation: the new content is read from the start of the file.
  std::filesystem::resize_file(path, 0);
  ASSERT_TRUE(awaitReads(tail.pid(), 2));  // tail has looked at the empty file
  AppendFile(path, line("after", "c.example") + "\n");
  ASSERT_TRUE(tail.WaitForOutput(has("/after"), 10s)) << tail.Stdout() << tail.Stderr();
  EXPECT_NE(tail.Stderr().find("was truncated"), std::string::npos);

  ASSERT_TRUE(tail.Running());
  tail.Signal(SIGTERM);
  auto r = tail.Wait(10s);
  EXPECT_EQ(r.term_signal, SIGTERM);
  EXPECT_EQ(r.out.find("/old"), std::string::npos);  // lines present at start are not shown
  // Each trace appears exactly once.
  for (const char* id : {"/new1 ", "/late ", "/after "}) {
    const size_t first = r.out.find(id);
    ASSERT_NE(first, std::string::npos) << id;
    EXPECT_EQ(r.out.find(id, first + 1), std::string::npos) << id;
  }
}

}  // namespace
}  // namespace clitest
