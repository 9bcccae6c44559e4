// Runs the vembra-sim executable as tests and benchmarks do: creating rings, several writer
// processes, dead writers, JSONL output, option errors.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "intake/ring_reader.h"
#include "intake/trace_json.h"
#include "ring_collector.h"
#include "temp_dir.h"

extern char** environ;

namespace {

using testsupport::TempDir;

// Starts vembra-sim with args, its standard output and error going to out.
pid_t startSim(const std::vector<std::string>& args, const std::string& out) {
  std::vector<std::string> all = {VEMBRA_SIM_PATH};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  EXPECT_EQ(posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

int waitExit(pid_t pid) {
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int runSim(const std::vector<std::string>& args, const std::string& out) {
  return waitExit(startSim(args, out));
}

struct Summary {
  unsigned writers = 0, committed = 0, dropped = 0, dead = 0;
};

Summary readSummary(const std::string& out) {
  Summary s;
  const std::string text = testsupport::ReadFile(out);
  EXPECT_EQ(std::sscanf(text.c_str(), "%u writers: %u committed, %u dropped, %u left uncommitted",
                        &s.writers, &s.committed, &s.dropped, &s.dead),
            4)
      << text;
  return s;
}

// Creates a ring with vembra-sim, runs vembra-sim with args on it while collector reads, and
// returns the summary it printed.
Summary runAgainstCollector(const std::string& ring, const std::vector<std::string>& args,
                            const std::string& out,
                            std::unique_ptr<intake::testing::Collector>* collector) {
  EXPECT_EQ(runSim({"-ring", ring, "-create", "-version", "3", "-capacity", "65536", "-writers",
                    "0"},
                   out),
            0);
  *collector = std::make_unique<intake::testing::Collector>(ring, /*fillerIsWriterLetter=*/false);
  EXPECT_EQ((*collector)->Reader().Version(), 3u);

  std::vector<std::string> all = {"-ring", ring};
  all.insert(all.end(), args.begin(), args.end());
  pid_t pid = startSim(all, out);
  bool exited = false;
  (*collector)->Run([&] {
    int status;
    if (!exited && ::waitpid(pid, &status, WNOHANG) == pid) {
      exited = true;
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    return exited;
  });
  return readSummary(out);
}

TEST(SimCommand, WriterProcessesFillAndWrapTheRingWhileTheCollectorReads) {
  TempDir dir;
  std::unique_ptr<intake::testing::Collector> collector;
  Summary s = runAgainstCollector(
      dir.File("ring"), {"-writers", "3", "-count", "2000", "-min-size", "100", "-max-size", "3000"},
      dir.File("out"), &collector);
  EXPECT_EQ(s.writers, 3u);
  EXPECT_EQ(s.committed + s.dropped, 3u * 2000);
  EXPECT_EQ(collector->Records(), s.committed);
  EXPECT_EQ(collector->Reader().Stats().Drops, s.dropped);
  EXPECT_EQ(collector->Reader().Stats().Records, s.committed);
}

TEST(SimCommand, DeadWritersLeaveRecordsTheCollectorAbandons) {
  TempDir dir;
  std::unique_ptr<intake::testing::Collector> collector;
  Summary s = runAgainstCollector(
      dir.File("ring"),
      {"-writers", "3", "-count", "5", "-min-size", "100", "-max-size", "200", "-dead"},
      dir.File("out"), &collector);
  EXPECT_EQ(s.committed, 15u);
  EXPECT_EQ(s.dead, 3u);
  EXPECT_EQ(collector->Records(), 15u);
  EXPECT_EQ(collector->Next().size(), 3u);
  EXPECT_EQ(collector->Reader().Porzucone(), 3u);
}

TEST(SimCommand, AppendsJSONLTraceLines) {
  TempDir dir;
  const std::string jsonl = dir.File("traces.jsonl");
  ASSERT_EQ(runSim({"-jsonl", jsonl, "-writers", "2", "-count", "50"}, dir.File("out")), 0);
  std::istringstream in(testsupport::ReadFile(jsonl));
  int lines = 0;
  for (std::string line; std::getline(in, line); ++lines) {
    auto t = intake::DecodeTraceJSON(line);
    ASSERT_TRUE(t.Ok()) << line;
    EXPECT_FALSE(t->Host.empty());
  }
  EXPECT_EQ(lines, 100);
}

TEST(SimCommand, RefusesBadOptions) {
  TempDir dir;
  const std::string out = dir.File("out");
  EXPECT_EQ(runSim({"-no-such-option"}, out), 2);
  EXPECT_NE(testsupport::ReadFile(out).find("Usage of vembra-sim:"), std::string::npos);
  EXPECT_EQ(runSim({"-ring", dir.File("r"), "-create", "-version", "6"}, out), 1);
  EXPECT_EQ(testsupport::ReadFile(out), "vembra-sim: -version must be between 1 and 5\n");
  EXPECT_EQ(runSim({"-ring", dir.File("missing")}, out), 1);
  EXPECT_NE(testsupport::ReadFile(out).find("no such file or directory"), std::string::npos);
}

}  // namespace
