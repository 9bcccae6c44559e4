// Rendering top's screen.
#include "cmd/top_view.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>

#include "base/term_text.h"
#include "cmd/tool_format.h"

namespace cmd {
namespace {

// The service's pages named in the notices.
constexpr std::string_view kPlansPage = "https://vembra.example/plans";
constexpr std::string_view kProductPage = "https://vembra.example/cloud";

// s, or its first limit - 3 bytes and "..." when it is longer than limit bytes.
std::string cut(const std::string& s, size_t limit) {
  // With a limit of 30, a 31-byte host becomes its first 27 bytes and "...", 30 in all. The limit
  // must be at least 3, or the unsigned subtraction wraps.
  return s.size() > limit ? s.substr(0, limit - 3) + "..." : s;
}

std::string countOrDash(int64_t n) { return n == 0 ? "-" : std::to_string(n); }

void appendRow(std::string& out, const topEntry& r) {
  // The iterator appends to the same string as +=, so the two can be mixed freely and the text
  // keeps the order of the calls.
  auto it = std::back_inserter(out);
  out += LevelColour(r.Level);
  fmt::format_to(it, "{:<7} {:7.1f}ms ", r.Status, r.DurationMs);
  AppendPadded(out, r.Level, 7);
  out += ' ';
  AppendPadded(out, cut(r.Host, 30), 30);
  out += ' ';
  AppendPadded(out, cut(r.URI, 40), 40);
  fmt::format_to(it, " {:>5} {:>5} {:>5} ", countOrDash(r.DBCount), countOrDash(r.HTTPCount),
                 countOrDash(r.Errors));
  if (r.N1) out += "N+1 ";
  if (r.WP) out += "WP ";
  // The colour set at the start of the row ends before the newline, so it does not run into the
  // next row.
  out += kColourReset;
  out += '\n';
}

}  // namespace

void KeepSlowest(std::vector<topEntry>& rows, int64_t limit) {
  // std::sort is not stable, so rows of equal duration may come out in either order.
  std::sort(rows.begin(), rows.end(),
            [](const topEntry& a, const topEntry& b) { return a.DurationMs > b.DurationMs; });
  // A negative limit becomes 0 before the cast; -1 cast directly would be a huge number and keep
  // the whole list.
  const size_t keep = static_cast<size_t>(std::max<int64_t>(limit, 0));
  // The test matters because resize would otherwise fill a shorter list up with blank entries.
  if (rows.size() > keep) rows.resize(keep);
}

std::string RenderTopFrame(const TopFrame& f, const std::vector<topEntry>& rows) {
  std::string out;
  auto it = std::back_inserter(out);
  // The count is that of the rows passed in, so after KeepSlowest with a limit of 20 it is at most
  // 20, however many requests the window held.
  fmt::format_to(it, "🔦 Vembra Top — {}  ({} requests in last {}s)\n", f.clock, rows.size(),
                 f.window_s);
  if (!f.domain.empty()) fmt::format_to(it, "   Filter: {}\n", base::TermSafe(f.domain));
  const std::string rule = Repeat("─", 120);
  out += rule;
  out += '\n';
  fmt::format_to(it, "{:<7} {:>8} {:<7} {:<30} {:<40} {:>5} {:>5} {:>5} {}\n", "STATUS", "TIME",
                 "LEVEL", "HOST", "URI", "DB", "HTTP", "ERR", "FLAGS");
  out += rule;
  out += '\n';
  for (const topEntry& r : rows) appendRow(out, r);
  if (rows.empty()) {
    if (!f.note.empty()) {
      // Printed as it stands, unlike the file and address below, which go through TermSafe:
      // whoever fills in note must make it fit for a terminal, as sladyZAPI does.
      fmt::format_to(it, "  {}\n", f.note);
    } else if (!f.file.empty()) {
      fmt::format_to(it, "  Nothing in the last {}s in {}.\n", f.window_s, base::TermSafe(f.file));
    } else {
      fmt::format_to(it,
                     "  Nothing in the last {}s. The collector is answering on {}, so it is\n"
                     "  recording — this window is simply quiet. Widen it with  -w 3600,\n"
                     "  or check that the extension is loaded:  vembra status\n",
                     f.window_s, base::TermSafe(f.addr));
    }
  }
  // At most one cloud notice appears. An exhausted plan comes before the dropped count, so with
  // both set just the first is shown, and the product text needs both absent and no cloud
  // configured.
  if (f.plan.plan_exhausted) {
    fmt::format_to(it,
                   "\n  Vembra Cloud stopped accepting traces: the account's plan is exhausted\n"
                   "  or unpaid. Per-minute aggregates still go through, individual traces\n"
                   "  do not. Plans and limits:  {}\n",
                   kPlansPage);
  } else if (f.plan.dropped_quota > 0) {
    fmt::format_to(it,
                   "\n  {} trace(s) were NOT accepted by Vembra Cloud: the account's plan does\n"
                   "  not cover this site, so it is missing from the console. Plans and limits:\n"
                   "  {}\n",
                   f.plan.dropped_quota, kPlansPage);
  } else if (!f.cloud_configured) {
    fmt::format_to(it,
                   "\n  This is the last {}s on this machine. Vembra Cloud keeps the history,\n"
                   "  joins your servers into one list and flags failing sites:  {}\n"
                   "  (free for one site; the local core stays unlimited and needs no account)\n",
                   f.window_s, kProductPage);
  }
  fmt::format_to(it, "\n  Press Ctrl+C to exit. Refreshing every {}s...\n", f.refresh_s);
  return out;
}

}  // namespace cmd
