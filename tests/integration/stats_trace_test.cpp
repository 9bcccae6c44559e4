// stats and trace over JSONL files: golden outputs, filters, the time window, limits.
#include <gtest/gtest.h>

#include <ctime>

#include "cli_env.h"
#include "golden.h"
#include "temp_dir.h"

namespace clitest {
namespace {

using testsupport::WriteFile;

std::string traceLine(int64_t ts, const std::string& host, const std::string& uri, double ms,
                      const std::string& level, const std::string& extra = "") {
  return R"({"ts":)" + std::to_string(ts) + R"(,"id":"x","host":")" + host + R"(","uri":")" + uri +
         R"(","status":200,"duration_ms":)" + std::to_string(ms) + R"(,"level":")" + level + "\"" +
         extra + "}\n";
}

TEST(Stats, RecentWindow) {
  testsupport::TempDir dir;
  // Read once, so that every age below counts from the same moment. The oldest line meant to be
  // counted is 3000 s old, which leaves 600 s before the 3600 s window would drop it, however slow
  // the run.
  const int64_t now = std::time(nullptr);
  std::string file;
  // Inside the default 60-minute window.
  file += traceLine(now - 30, "shop.example.com", "/", 120, "normal",
                    R"(,"db_count":12,"http_count":1,"n1":1)");
  file += traceLine(now - 40, "shop.example.com", "/cart", 880, "alert",
                    R"(,"db_count":40,"errors":[{"type":"E_ERROR","msg":"x","t":1}])");
  // Text that is not JSON and an empty line: both must be passed over without a word on stderr, as
  // the empty r.err below requires.
  file += "garbage line\n\n";
  file += traceLine(now - 600, "blog.example.net", "/feed", 15.5, "summary", R"(,"db_count":0)");
  file += traceLine(now - 1200, "a-host-name-that-is-forty-bytes-long.com", "/", 300, "full");
  file += traceLine(now - 3000, "blog.example.net", "/", 30, "summary");
  // Outside it: would dominate every figure if it were counted.
  file += traceLine(now - 7200, "old.example.org", "/", 99999, "alert", R"(,"db_count":999)");
  WriteFile(dir.File("t.jsonl"), file);

  // The file is named relative to the directory given as second argument, so no temporary path can
  // end up in the output compared with the golden file.
  auto r = RunCli({"stats", "-f", "t.jsonl"}, dir.path());
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(testsupport::MatchesGolden(kGolden, "stats_window.txt", r.out));

  // Five minutes are 300 s: the lines aged 30 s and 40 s count, the next one at 600 s does not,
  // hence 2 requests.
  auto narrow = RunCli({"stats", "-w", "5", "-f", "t.jsonl"}, dir.path());
  EXPECT_EQ(narrow.exit_code, 0);
  EXPECT_NE(narrow.out.find("last 5 minutes\n"), std::string::npos);
  EXPECT_NE(narrow.out.find("  Total requests:  2\n"), std::string::npos) << narrow.out;
}

TEST(Stats, NothingRecent) {
  testsupport::TempDir dir;
  const int64_t now = std::time(nullptr);
  // Both lines are valid but older than 3600 s, the first by only 400 s. An empty window is a
  // normal result: exit code 0, with the message on stdout.
  WriteFile(dir.File("t.jsonl"), traceLine(now - 4000, "a.example", "/", 5, "normal") +
                                     traceLine(now - 90000, "b.example", "/", 5, "normal"));
  auto r = RunCli({"stats", "-f", dir.File("t.jsonl")});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "No traces found in last 60 minutes.\n");
  EXPECT_EQ(r.err, "");
}

TEST(Stats, LineOverOneMebibyteEndsReadingWithAWarning) {
  testsupport::TempDir dir;
  const int64_t now = std::time(nullptr);
  std::string file = traceLine(now - 10, "a.example", "/", 5, "normal") +
                     traceLine(now - 10, "a.example", "/", 7, "normal");
  // The uri alone exceeds 1 MiB, so this third line is too long whatever the other fields add.
  file += traceLine(now - 10, "big.example", "/" + std::string(1 << 20, 'x'), 9, "normal");
  // Valid and recent: if reading resumed after the long line, the total would be 3 and this host
  // could show up.
  file += traceLine(now - 10, "after.example", "/", 11, "normal");
  WriteFile(dir.File("t.jsonl"), file);
  auto r = RunCli({"stats", "-f", dir.File("t.jsonl")});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("  Total requests:  2\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("after.example"), std::string::npos);
  EXPECT_EQ(r.err, "Warning: line 3 of " + dir.File("t.jsonl") +
                       " is longer than 1 MiB; reading stopped there, the results cover the 2 "
                       "lines before it\n");

  // A line of exactly 1 MiB is still read.
  std::string exact = R"({"ts":)" + std::to_string(now - 10) + R"(,"host":"big.example","uri":")";
  const std::string tail = R"(","duration_ms":9})";
  // The padding fills what head and tail leave of 1 MiB. The newline is added later and is not
  // part of the 1 MiB.
  exact += std::string((1 << 20) - exact.size() - tail.size(), 'y') + tail;
  ASSERT_EQ(exact.size(), 1u << 20);
  WriteFile(dir.File("exact.jsonl"),
            exact + "\n" + traceLine(now - 10, "after.example", "/", 11, "normal"));
  auto ok = RunCli({"stats", "-f", dir.File("exact.jsonl")});
  EXPECT_EQ(ok.err, "");
  EXPECT_NE(ok.out.find("  Total requests:  2\n"), std::string::npos) << ok.out;
}

TEST(Stats, MissingFile) {
  auto r = RunCli({"stats", "-f", "/nonexistent/v.jsonl"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "Error opening /nonexistent/v.jsonl: open /nonexistent/v.jsonl: no such file "
            "or directory\n");
}

// The trace fixture has fixed times: trace looks at the whole file, not a window.
testsupport::RunResult runTrace(std::vector<std::string> args) {
  // Inserted in front, so the caller's flags follow the file name. The relative name is resolved
  // in kFixtures.
  args.insert(args.begin(), {"trace", "-f", "trace.jsonl"});
  return RunCli(args, kFixtures);
}

// The trace ids of the header lines, in output order.
std::vector<std::string> ids(const std::string& out) {
  std::vector<std::string> found;
  // A header is known by a colour escape right after a newline, so the title on the first line is
  // not taken for one. Each match needs a "] " and a later space after it: from "] s08 " the id
  // s08 is cut out.
  for (size_t p = out.find("\n\x1b["); p != std::string::npos; p = out.find("\n\x1b[", p + 1)) {
    const size_t start = out.find("] ", p) + 2;  // after the date
    found.push_back(out.substr(start, out.find(' ', start) - start));
  }
  return found;
}

TEST(Trace, DomainDetailGolden) {
  auto r = runTrace({"-d", "shop"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(testsupport::MatchesGolden(kGolden, "trace_shop.txt", r.out));
}

TEST(Trace, Filters) {
  const struct {
    // Each row must begin with -d and the domain, because the title check below reads the domain
    // from args[1].
    std::vector<std::string> args;
    std::vector<std::string> ids;
  } cases[] = {
      // The last three of the ten matching lines, in file order.
      {{"-d", "shop", "-n", "3"}, {"s08", "s09", "s10"}},
      {{"-d", "shop", "-n", "0"}, {}},
      {{"-d", "blog"}, {"b01", "b02"}},
      {{"-d", "shop", "-level", "full"}, {"s02", "s06"}},  // not "Full" or "fuller"
      {{"-d", "shop", "-n1"}, {"s02", "s07"}},             // n1 of 2 does not count
      {{"-d", "shop", "-min", "500"}, {"s02", "s04", "s06", "s10"}},
      {{"-d", "shop", "-min", "500", "-level", "alert"}, {"s10"}},
      {{"-d", "nomatch"}, {}},
  };
  for (const auto& tc : cases) {
    std::string label;
    for (const auto& a : tc.args) label += a + " ";
    SCOPED_TRACE(label);
    auto r = runTrace(tc.args);
    EXPECT_EQ(r.exit_code, 0);
    // Compares whole vectors, so the order of the traces matters as well as which ones were kept.
    EXPECT_EQ(ids(r.out), tc.ids) << r.out;
    EXPECT_TRUE(r.out.starts_with("🔦 Vembra Traces — " + tc.args[1] + " (" +
                                  std::to_string(tc.ids.size()) + " results)\n"));
  }
}

TEST(Trace, JsonLines) {
  auto r = runTrace({"-d", "blog", "-json"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(testsupport::MatchesGolden(kGolden, "trace_blog.jsonl", r.out));

  auto last = runTrace({"-d", "shop", "-json", "-n", "1"});
  // The first newline is also the last character, so there is exactly one line. Empty output would
  // pass this check too, since both sides then equal npos; the search for s10 below rules that
  // out.
  EXPECT_EQ(last.out.find('\n'), last.out.size() - 1);
  EXPECT_NE(last.out.find(R"("id":"s10")"), std::string::npos);
}

TEST(Trace, Errors) {
  // The file does not exist either, yet only the missing domain is reported: that check comes
  // before the file is opened.
  auto no_domain = RunCli({"trace", "-f", "/nonexistent/v.jsonl", "-n", "3"});
  EXPECT_EQ(no_domain.exit_code, 1);
  EXPECT_EQ(no_domain.out, "");
  EXPECT_EQ(no_domain.err,
            "Error: -d <domain> is required\n"
            "Usage: vembra-collector trace -d example.com [-n 20] [-min 200]\n");

  auto missing = RunCli({"trace", "-d", "x", "-f", "/nonexistent/v.jsonl"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err,
            "Error opening /nonexistent/v.jsonl: open /nonexistent/v.jsonl: no "
            "such file or directory\n");

  // Zero is allowed and gives an empty result, as in Filters; only values below it are refused.
  auto negative = runTrace({"-d", "shop", "-n", "-2"});
  EXPECT_EQ(negative.exit_code, 1);
  EXPECT_EQ(negative.out, "");
  EXPECT_EQ(negative.err, "Error: -n must be 0 or more, not -2\n");

  // A flag that cannot be parsed exits with 2, unlike the 1 of the errors above. Asking for help
  // exits with 0, though its text also goes to stderr.
  auto bad = RunCli({"trace", "-level"});
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_TRUE(bad.err.starts_with("flag needs an argument: -level\nUsage of trace:\n")) << bad.err;
  auto help = RunCli({"stats", "-h"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_EQ(help.err,
            "Usage of stats:\n"
            "  -f string\n"
            "    \tJSONL file path (default \"/tmp/vembra.jsonl\")\n"
            "  -w int\n"
            "    \tTime window (minutes) (default 60)\n");
}

}  // namespace
}  // namespace clitest
