// stats: totals, averages, the slowest request, the level mix and the slowest domains of the
// JSONL file's recent traces.
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "base/flags.h"
#include "base/percentile.h"
#include "base/term_text.h"
#include "base/timefmt.h"
#include "cmd/jsonl_scan.h"
#include "cmd/output.h"
#include "cmd/tool_format.h"
#include "cmd/tools.h"
#include "config/config.h"

namespace cmd {
namespace {

// Scans a JSONL trace file and prints one text report about the traces inside a time window.
// cmdStats turns the window into a start time, feeds each scanned trace to StatsReport::Add, and
// writes what Render returns. Add keeps running totals plus every duration grouped by host; Render
// works out averages, percentages and P95 values from them without changing them, so it must come
// after the scan.
constexpr const char* kLevels[] = {"summary", "normal", "full", "alert"};

// One row of the domain table.
struct domainStat {
  std::string name;
  int64_t count = 0;
  double avgMs = 0;
  double p95Ms = 0;
};

// now - minutes * 60, saturating so that a huge window means "everything".
int64_t windowStart(int64_t now, int64_t minutes) {
  int64_t span;
  if (__builtin_mul_overflow(minutes, int64_t{60}, &span)) {
    return minutes > 0 ? INT64_MIN : INT64_MAX;
  }
  int64_t since;
  if (__builtin_sub_overflow(now, span, &since)) return span > 0 ? INT64_MIN : INT64_MAX;
  return since;
}

}  // namespace

void StatsReport::Add(const intake::Trace& t) {
  if (t.Ts < since_) return;
  ++count_;
  total_ms_ += t.DurationMs;
  // The count_ == 1 test makes the first trace the maximum whatever its duration. On a tie the
  // earlier trace stays.
  if (count_ == 1 || t.DurationMs > max_ms_) {
    max_ms_ = t.DurationMs;
    max_where_ = t.Host + t.URI;
  }
  queries_ += t.DBCount.value_or(0);
  http_calls_ += t.HTTPCount.value_or(0);
  n1_ += t.N1 == 1;
  with_errors_ += !t.Errors.empty();
  // A level outside kLevels still counts as a request, so the level percentages can add up to less
  // than 100.
  for (size_t i = 0; i < std::size(kLevels); ++i) {
    if (t.Level == kLevels[i]) ++levels_[i];
  }
  auto it = host_ms_.find(t.Host);
  if (it == host_ms_.end()) it = host_ms_.emplace(t.Host, std::vector<double>()).first;
  it->second.push_back(t.DurationMs);
}

std::string StatsReport::Render(int64_t window_minutes) const {
  // This early return also keeps the divisions by n below away from zero.
  if (count_ == 0) return fmt::format("No traces found in last {} minutes.\n", window_minutes);
  const double n = static_cast<double>(count_);
  std::string out;
  auto it = std::back_inserter(out);
  fmt::format_to(it, "🔦 Vembra Stats — last {} minutes\n{}\n", window_minutes, Repeat("─", 80));
  fmt::format_to(it, "  Total requests:  {}\n", count_);
  fmt::format_to(it, "  Avg duration:    {:.1f}ms\n", total_ms_ / n);
  fmt::format_to(it, "  Max duration:    {:.1f}ms ({})\n", max_ms_, base::TermSafe(max_where_));
  fmt::format_to(it, "  Total queries:   {}\n", queries_);
  fmt::format_to(it, "  Total HTTP:      {}\n", http_calls_);
  fmt::format_to(it, "  N+1 detected:    {} ({:.1f}%)\n", n1_, static_cast<double>(n1_) / n * 100);
  fmt::format_to(it, "  With errors:     {} ({:.1f}%)\n", with_errors_,
                 static_cast<double>(with_errors_) / n * 100);

  out += "\n  Trace levels:\n";
  for (size_t i = 0; i < std::size(kLevels); ++i) {
    if (levels_[i] == 0) continue;
    out += "    ";
    AppendPadded(out, kLevels[i], 8);
    fmt::format_to(it, " {:5} ({:5.1f}%) {}\n", levels_[i],
                   static_cast<double>(levels_[i]) / n * 100,
                   Repeat("█", static_cast<size_t>(LevelBarLength(levels_[i], count_))));
  }

  std::vector<domainStat> domains;
  domains.reserve(host_ms_.size());
  for (const auto& [host, durations] : host_ms_) {
    // Render is const and P95OfSorted needs ascending input, so a copy is sorted and the stored
    // durations keep their order.
    std::vector<double> sorted = durations;
    std::sort(sorted.begin(), sorted.end());
    double sum = 0;
    for (double d : sorted) sum += d;
    domains.push_back({host, static_cast<int64_t>(sorted.size()),
                       sum / static_cast<double>(sorted.size()), base::P95OfSorted(sorted)});
  }
  // Ties go by name so that the table does not change from run to run.
  std::sort(domains.begin(), domains.end(), [](const domainStat& a, const domainStat& b) {
    return a.p95Ms != b.p95Ms ? a.p95Ms > b.p95Ms : a.name < b.name;
  });

  out += "\n  Top domains by P95 latency:\n";
  out += "    ";
  AppendPadded(out, "DOMAIN", 35);
  fmt::format_to(it, " {:>6} {:>8} {:>8}\n    {}\n", "REQS", "AVG", "P95", Repeat("─", 65));
  // The list is already sorted slowest first, so stopping at ten keeps the slowest domains.
  for (size_t i = 0; i < domains.size() && i < 10; ++i) {
    const domainStat& d = domains[i];
    std::string name;
    AppendCut(name, d.name, 35);
    out += "    ";
    AppendPadded(out, name, 35);
    fmt::format_to(it, " {:6} {:7.1f}ms {:7.1f}ms\n", d.count, d.avgMs, d.p95Ms);
  }
  return out;
}

int cmdStats(const std::vector<std::string>& args) {
  base::FlagSet flags("stats");
  std::string path;
  int64_t window = 60;
  flags.String(&path, "f", std::string(config::kDefaultJSONLPath), "JSONL file path");
  flags.Int(&window, "w", 60, "Time window (minutes)");
  flags.ParseOrExit(args);

  BufferStdout();
  // The flags must be parsed before this, since the start time is fixed when the report is built.
  StatsReport report(windowStart(base::NowUnix(), window));
  // A failed scan exits with 1 before any report is written, so partial totals are not shown.
  if (!ScanTraceFile(path, [&](intake::Trace& t) { report.Add(t); })) return 1;
  WriteStdout(report.Render(window));
  return FlushStdout() ? 0 : 1;
}

}  // namespace cmd
