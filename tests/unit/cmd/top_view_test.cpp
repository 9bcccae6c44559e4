// top's screen: row layout and cuts, the texts for an empty list, and which cloud notice wins.
#include "cmd/top_view.h"

#include <gtest/gtest.h>

namespace cmd {
namespace {

// A frame that shows no cloud notice: the cloud is configured and plan keeps its default. Each
// case below changes just what its own notice or text needs.
TopFrame baseFrame() {
  TopFrame f;
  f.clock = "12:34:56";
  f.window_s = 60;
  f.refresh_s = 2;
  f.addr = "127.0.0.1:9191";
  f.cloud_configured = true;
  return f;
}

TEST(TopViewTest, RowsAreSortedCutAndCounted) {
  std::vector<topEntry> rows(12);
  // Durations rise from 0 to 11, the reverse of the wanted order, so keeping the first five
  // without sorting would fail. After KeepSlowest the rows hold 11, 10, 9, 8 and 7, which puts the
  // two prepared rows 11 and 10 at the top.
  for (size_t i = 0; i < rows.size(); ++i) rows[i].DurationMs = static_cast<double>(i);
  rows[11].Host = std::string(31, 'h');        // over 30 bytes: 27 and "..."
  rows[11].URI = std::string(40, 'u');         // exactly 40: kept
  rows[11].Level = "full";
  rows[11].Status = 200;
  rows[11].DBCount = 3;
  // Zero errors print as a dash, the same as the HTTP count that this row never sets.
  rows[11].Errors = 0;
  rows[11].WP = true;
  // The two bytes of é pass through unchanged, while ESC and BEL are written out as \x1b and \x07;
  // sent raw, they would reach the terminal as a control sequence.
  rows[10].Host = "caf\xc3\xa9\x1b]52;c;x\x07";  // control characters shown escaped
  rows[10].Level = "normal";
  KeepSlowest(rows, 5);
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0].DurationMs, 11);
  EXPECT_EQ(rows[4].DurationMs, 7);

  const std::string out = RenderTopFrame(baseFrame(), rows);
  // rfind with position 0 can match at the start alone, so this checks the first line. The header
  // counts the rows it was given, 5, not the 12 that existed before the cut.
  EXPECT_EQ(out.rfind("🔦 Vembra Top — 12:34:56  (5 requests in last 60s)\n", 0), 0u) << out;
  EXPECT_NE(out.find("\nSTATUS      TIME LEVEL   HOST                           URI"
                     "                                         DB  HTTP   ERR FLAGS\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("\x1b[93m200        11.0ms full    " + std::string(27, 'h') + "... " +
                     std::string(40, 'u') + "     3     -     - WP \x1b[0m\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("\x1b[96m0          10.0ms normal  café\\x1b]52;c;x\\x07"), std::string::npos)
      << out;
  EXPECT_EQ(out.find("Nothing in the last"), std::string::npos);
}

TEST(TopViewTest, EmptyListAndCloudNotices) {
  struct Case {
    const char* name;
    TopFrame frame;
    std::string want;
  };
  TopFrame note = baseFrame();
  // A note takes the place of the "Nothing in the last" text, directly under the rule.
  note.note = "vembra top: /api/v1/traces answered 500";
  TopFrame file = baseFrame();
  // With a file set, the empty-list text names that file instead of the collector's address.
  file.file = "/tmp/v.jsonl";
  file.domain = "shop";
  TopFrame exhausted = baseFrame();
  // This frame meets the condition of all three notices at once: 7 traces not accepted, an
  // exhausted plan and no cloud configured. The exhausted plan must win.
  exhausted.plan = {7, true};
  exhausted.cloud_configured = false;
  TopFrame dropped = baseFrame();
  dropped.plan = {7, false};
  TopFrame product = baseFrame();
  product.cloud_configured = false;
  const std::vector<Case> cases = {
      {"note", note, "─\n  vembra top: /api/v1/traces answered 500\n\n  Press Ctrl+C"},
      {"file", file, "   Filter: shop\n"},
      {"file", file, "─\n  Nothing in the last 60s in /tmp/v.jsonl.\n\n  Press Ctrl+C"},
      {"collector quiet", baseFrame(),
       "─\n  Nothing in the last 60s. The collector is answering on 127.0.0.1:9191, so it is\n"
       "  recording — this window is simply quiet. Widen it with  -w 3600,\n"
       "  or check that the extension is loaded:  vembra status\n\n"
       "  Press Ctrl+C to exit. Refreshing every 2s...\n"},
      {"plan exhausted wins", exhausted,
       "\n\n  Vembra Cloud stopped accepting traces: the account's plan is exhausted\n"
       "  or unpaid. Per-minute aggregates still go through, individual traces\n"
       "  do not. Plans and limits:  https://vembra.example/plans\n\n  Press Ctrl+C"},
      {"dropped", dropped,
       "\n\n  7 trace(s) were NOT accepted by Vembra Cloud: the account's plan does\n"
       "  not cover this site, so it is missing from the console. Plans and limits:\n"
       "  https://vembra.example/plans\n\n  Press Ctrl+C"},
      {"product", product,
       "\n\n  This is the last 60s on this machine. Vembra Cloud keeps the history,\n"
       "  joins your servers into one list and flags failing sites:  https://vembra.example/cloud\n"
       "  (free for one site; the local core stays unlimited and needs no account)\n\n"
       "  Press Ctrl+C"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No rows are passed, so each case gets the empty-list screen. The "collector quiet" text runs
    // on to the footer without a gap, which also proves that baseFrame() yields no notice.
    const std::string out = RenderTopFrame(c.frame, {});
    EXPECT_NE(out.find(c.want), std::string::npos) << out;
  }
  // Only one notice at a time.
  const std::string out = RenderTopFrame(exhausted, {});
  EXPECT_EQ(out.find("NOT accepted"), std::string::npos);
  EXPECT_EQ(out.find("This is the last"), std::string::npos);
}

}  // namespace
}  // namespace cmd
