// Trace text that carries terminal control sequences (screen clear, window title, OSC 52
// clipboard writes, C1 CSI) reaches the operator's terminal only escaped, in every tool that
// prints it; the tools' own colours stay.
#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "cli_env.h"
#include "golden.h"
#include "temp_dir.h"

namespace clitest {
namespace {

// One trace with control characters in every text the tools print. JSON escapes put the raw
// bytes into the decoded trace.
std::string hostileLine(int64_t ts) {
  return R"({"ts":)" + std::to_string(ts) +
         R"(,"id":"id\u001b[2J","host":"evil\u001b]0;owned\u0007.example","uri":"/\u001b[2J\u001b[H",)"
         R"("method":"GET\u009b","status":500,"duration_ms":50,"level":"full","db_count":1,"db_ms":1.5,)"
         R"("http_count":1,"http_ms":3,)"
         R"("queries":[{"sql":"SELECT \u001b]52;c;ZWNobw==\u001b\\ FROM t WHERE id = 1","ms":1.5,)"
         R"("bt":[{"f":"/x\u001b[31m.php","l":3}]}],)"
         R"("http_calls":[{"url":"http://api.example/\u001b[1mbold","ms":3,"status":200}],)"
         R"("errors":[{"type":"E_\u001b[5m","msg":"boom\r\nfake line\u007f","t":1}],)"
         R"("marks":[{"n":"m\u001b[0m","t":2}]})"
         "\n";
}

// What is left once the tools' own colour sequences are taken out must hold no control byte.
::testing::AssertionResult noStrayControls(std::string out) {
  for (const char* own : {"\x1b[93m", "\x1b[91m", "\x1b[96m", "\x1b[90m", "\x1b[0m"}) {
    for (size_t at; (at = out.find(own)) != std::string::npos;) out.erase(at, std::string(own).size());
  }
  for (size_t i = 0; i < out.size(); ++i) {
    const auto c = static_cast<unsigned char>(out[i]);
    const bool c1 = c == 0xC2 && i + 1 < out.size() && static_cast<unsigned char>(out[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(out[i + 1]) < 0xA0;
    if ((c < 0x20 && c != '\n') || c == 0x7F || c1) {
      return ::testing::AssertionFailure() << "control byte " << int(c) << " at " << i << " in:\n" << out;
    }
  }
  return ::testing::AssertionSuccess();
}

TEST(TerminalEscapes, ToolsPrintTraceTextEscaped) {
  testsupport::TempDir dir;
  // A fixed time for the tools that print it, a recent one for the stats window.
  testsupport::WriteFile(dir.File("fixed.jsonl"), hostileLine(1765000000));
  testsupport::WriteFile(dir.File("recent.jsonl"), hostileLine(std::time(nullptr) - 30));

  struct Case {
    std::string golden;
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      {"tail_escaped.txt", {"tail", "-F=false", "-f", "fixed.jsonl"}},
      {"trace_escaped.txt", {"trace", "-d", "evil", "-f", "fixed.jsonl"}},
      {"stats_escaped.txt", {"stats", "-f", "recent.jsonl"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.golden);
    auto r = RunCli(c.args, dir.path());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(noStrayControls(r.out));
    EXPECT_TRUE(testsupport::MatchesGolden(kGolden, c.golden, r.out));
  }

  auto imported = RunCli({"import", "-f", "fixed.jsonl", "-s", "t.db"}, dir.path());
  ASSERT_EQ(imported.exit_code, 0) << imported.err;
  auto slow = RunCli({"slow-queries", "-s", "t.db"}, dir.path());
  EXPECT_EQ(slow.exit_code, 0) << slow.err;
  EXPECT_TRUE(noStrayControls(slow.out));
  EXPECT_TRUE(testsupport::MatchesGolden(kGolden, "slow_queries_escaped.txt", slow.out));
}

}  // namespace
}  // namespace clitest
