// trace: the most recent traces of one domain in detail, with a time breakdown and a waterfall
// of the application's marks.
#include <fmt/format.h>

#include <deque>
#include <iterator>

#include "base/flags.h"
#include "base/term_text.h"
#include "base/timefmt.h"
#include "cmd/jsonl_scan.h"
#include "cmd/output.h"
#include "cmd/tool_format.h"
#include "cmd/tools.h"
#include "config/config.h"
#include "intake/trace_json.h"

namespace cmd {
namespace {

// Scans a JSONL trace file for one domain and prints the last matching traces, in file order.
// cmdTrace fills a TraceFilter from the flags, and matches applies it to each decoded trace while
// a bounded queue keeps the newest ones. Printing starts once the scan has succeeded, either as
// JSON lines or as the text blocks built by AppendTraceDetail. Output is buffered, so the final
// flush decides the exit code.
struct TraceFilter {
  std::string domain;
  double min_ms = 0;
  std::string level;
  bool only_n1 = false;
};

bool matches(const TraceFilter& f, const intake::Trace& t) {
  if (t.Host.find(f.domain) == std::string::npos) return false;
  // A minimum of 0 or less switches this test off; a trace lasting exactly the minimum passes.
  if (f.min_ms > 0 && t.DurationMs < f.min_ms) return false;
  if (!f.level.empty() && t.Level != f.level) return false;
  return !(f.only_n1 && t.N1 != 1);
}

void appendFrames(std::string& out, const std::vector<intake::Frame>& bt) {
  for (const intake::Frame& f : bt)
    fmt::format_to(std::back_inserter(out), "      → {}:{}\n", base::TermSafe(f.File), f.Line);
}

}  // namespace

void AppendTraceDetail(std::string& out, const intake::Trace& t) {
  auto it = std::back_inserter(out);
  const double d = t.DurationMs;
  fmt::format_to(it, "\n{}[{}] {} {} {}  {:.1f}ms  [{}]", LevelColour(t.Level),
                 base::FormatLocalTime(t.Ts, "%Y-%m-%d %H:%M:%S"), base::TermSafe(t.ID),
                 base::TermSafe(t.Method), base::TermSafe(t.URI), d,
                 t.Status);
  if (t.N1 == 1) out += " \u26a0\ufe0fN+1";
  if (t.WP == 1) out += " 🔷WP";
  out += kColourReset;
  out += '\n';

  // An absent count and a count of 0 both hide the line; past this test the optional holds a value
  // and can be dereferenced.
  if (t.DBCount.value_or(0) != 0) {
    fmt::format_to(it, "  📊 DB:   {} queries, {:.1f}ms ({:.0f}%)\n", *t.DBCount, t.DBMs,
                   Share(t.DBMs, d));
  }
  if (t.HTTPCount.value_or(0) != 0) {
    fmt::format_to(it, "  🌐 HTTP: {} calls, {:.1f}ms ({:.0f}%)\n", *t.HTTPCount, t.HTTPMs,
                   Share(t.HTTPMs, d));
  }
  // PHP time is not measured but is what remains: 100 ms with 30 in the database and 50 in HTTP
  // leaves 20. If the parts add up to more than the whole, as with 70 and 50, the result is 0
  // instead of -20. Both times are subtracted even when their own lines were left out.
  const double php = std::max(0.0, d - t.DBMs - t.HTTPMs);
  fmt::format_to(it, "  🖥\ufe0f  PHP:  {:.1f}ms ({:.0f}%)\n", php, Share(php, d));
  fmt::format_to(it, "  💾 Mem:   {:.2f} MB\n", t.MemoryMB);

  if (!t.Marks.empty()) {
    out += "  📍 Marks:\n";
    for (const intake::Mark& m : t.Marks) {
      fmt::format_to(it, "    {:6.1f}ms {} {}\n", m.T, WaterfallBar(m.T, d), base::TermSafe(m.Name));
    }
  }
  if (!t.Queries.empty()) {
    out += "  💾 Queries:\n";
    // The first five in recorded order, not the slowest five: 12 queries print 5 and then "... and
    // 7 more". HTTP calls and errors below are listed in full.
    const size_t shown = std::min<size_t>(5, t.Queries.size());
    for (size_t i = 0; i < shown; ++i) {
      const intake::Query& q = t.Queries[i];
      fmt::format_to(it, "    {:.2f}ms [{}] ", q.Ms, q.Source == 1 ? "pdo" : "mysqli");
      AppendCut(out, q.SQL, 80);
      out += '\n';
      appendFrames(out, q.BT);
    }
    if (shown < t.Queries.size()) {
      fmt::format_to(it, "    ... and {} more\n", t.Queries.size() - shown);
    }
  }
  if (!t.HTTPCalls.empty()) {
    out += "  🌐 HTTP Calls:\n";
    for (const intake::HTTP& h : t.HTTPCalls) {
      fmt::format_to(it, "    {:.0f}ms [{}] ", h.Ms, h.Status);
      AppendCut(out, h.URL, 70);
      out += '\n';
      appendFrames(out, h.BT);
    }
  }
  if (!t.Errors.empty()) {
    out += "  ❌ Errors:\n";
    for (const intake::Error& e : t.Errors) {
      fmt::format_to(it, "    {:.1f}ms {}: ", e.T, base::TermSafe(e.Type));
      AppendCut(out, e.Msg, 80);
      out += '\n';
    }
  }
}

int cmdTrace(const std::vector<std::string>& args) {
  base::FlagSet flags("trace");
  std::string path;
  TraceFilter filter;
  int64_t limit = 20;
  bool as_json = false;
  flags.String(&path, "f", std::string(config::kDefaultJSONLPath), "JSONL file path");
  flags.String(&filter.domain, "d", "", "Filter by domain (required)");
  flags.Int(&limit, "n", 20, "Number of recent traces");
  flags.Float(&filter.min_ms, "min", 0, "Minimum duration (ms)");
  flags.String(&filter.level, "level", "", "Filter by level (summary/normal/full/alert)");
  flags.Bool(&filter.only_n1, "n1", false, "Show only N+1 detected requests");
  flags.Bool(&as_json, "json", false, "Output as JSON lines");
  flags.ParseOrExit(args);

  if (filter.domain.empty()) {
    WriteStderr(
        "Error: -d <domain> is required\n"
        "Usage: vembra-collector trace -d example.com [-n 20] [-min 200]\n");
    return 1;
  }
  // Has to come before the cast to uint64_t below, which would turn -1 into a practically
  // unlimited queue.
  if (limit < 0) {
    WriteStderr(fmt::format("Error: -n must be 0 or more, not {}\n", limit));
    return 1;
  }

  // Only the last `limit` matches are kept; a trace pushed out of the window lends its memory
  // to the decoder for the next line.
  std::deque<intake::Trace> kept;
  const auto max_kept = static_cast<uint64_t>(limit);
  if (!ScanTraceFile(path, [&](intake::Trace& t) {
        // The zero test is needed first: with a limit of 0 the empty queue would already count as
        // full, and front() on an empty deque is undefined.
        if (max_kept == 0 || !matches(filter, t)) return;
        // With a limit of 2 and matches A, B and C, the queue holds A and B until C arrives; A is
        // then taken out and B and C remain, oldest first.
        if (kept.size() == max_kept) {
          intake::Trace oldest = std::move(kept.front());
          kept.pop_front();
          kept.push_back(std::move(t));
          t = std::move(oldest);
        } else {
          kept.push_back(std::move(t));
        }
      })) {
    // cmdTrace has written nothing to stdout yet, so a failed scan leaves no partial listing of
    // its own.
    return 1;
  }

  BufferStdout();
  std::string out;
  if (as_json) {
    for (const intake::Trace& t : kept) {
      // One string serves all the traces; without the clear, each write would repeat the traces
      // before it.
      out.clear();
      intake::AppendTraceJSON(out, t);
      out += '\n';
      WriteStdout(out);
    }
    // Buffered output may fail as late as this flush, for instance on a full disk, so its result
    // becomes the exit code. This branch returns before the heading, which would not be valid
    // JSON.
    return FlushStdout() ? 0 : 1;
  }
  out = fmt::format("🔦 Vembra Traces — {} ({} results)\n{}\n", filter.domain, kept.size(),
                    Repeat("─", 120));
  WriteStdout(out);
  for (const intake::Trace& t : kept) {
    out.clear();
    AppendTraceDetail(out, t);
    WriteStdout(out);
  }
  return FlushStdout() ? 0 : 1;
}

}  // namespace cmd
