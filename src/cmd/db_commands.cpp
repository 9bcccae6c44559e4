// The database commands: import loads a JSONL trace file, slow-queries lists the slowest query
// fingerprints, agg-query prints the per-minute aggregates of a recent window.
#include "cmd/commands.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <iterator>
#include <vector>

#include "base/duration.h"
#include "base/fd.h"
#include "base/flags.h"
#include "base/term_text.h"
#include "base/line_reader.h"
#include "base/log.h"
#include "base/term.h"
#include "base/timefmt.h"
#include "intake/trace_json.h"
#include "storage/storage.h"

namespace cmd {

namespace {

constexpr const char* kDefaultDB = "/var/lib/vembra/traces.db";
constexpr const char* kRuleChar = "─";
// A line together with its line end must fit into 1 MiB.
constexpr size_t kMaxImportLine = 1024 * 1024 - 1;
// Traces per write transaction, and the line bytes they may add up to, so a file of long
// lines does not pile up in memory.
constexpr size_t kImportBatch = 500;
constexpr size_t kImportBatchBytes = 8 * 1024 * 1024;

std::string rule() { return base::Repeat(kRuleChar, 80) + "\n"; }

std::string cut(std::string_view s, size_t limit) {
  std::string r;
  base::AppendCut(r, s, limit);
  return r;
}

std::string padRight(std::string_view s, size_t width) {
  std::string r;
  base::AppendPadded(r, s, width);
  return r;
}

// import writes; the other commands only read, and must leave a database they did not make (the
// service's, say, when run as root) exactly as it was, or not create one at all.
enum class Access { kWrite, kRead };

base::Result<std::unique_ptr<storage::Storage>> openStore(const std::string& path, Access access) {
  auto st = access == Access::kWrite ? storage::OpenStorage(path)
                                     : storage::OpenStorageReadOnly(path);
  if (!st) base::WriteStderr(fmt::format("Error opening database: {}\n", st.Err().Message()));
  return st;
}

}  // namespace

int cmdImport(const std::vector<std::string>& args) {
  std::string file, db_path;
  base::FlagSet fs("import");
  fs.String(&file, "f", "/tmp/vembra.jsonl", "JSONL file path");
  fs.String(&db_path, "s", kDefaultDB, "SQLite database path");
  fs.ParseOrExit(args);

  auto store = openStore(db_path, Access::kWrite);
  if (!store) return 1;
  auto fd = base::OpenForReading(file);
  if (!fd) {
    base::WriteStderr(fmt::format("Error opening {}: {}\n", file, fd.Err().Message()));
    return 1;
  }

  const auto start = std::chrono::steady_clock::now();
  int64_t imported = 0, errors = 0;
  intake::TraceDecoder decoder;
  // Traces are written a batch per transaction, which is many times faster than one each.
  std::vector<intake::Trace> batch;
  size_t batch_bytes = 0;
  auto storeBatch = [&] {
    if (batch.empty()) return;
    auto stored = (*store)->StoreBatch(batch);
    if (!stored) {
      base::Log("Warning: failed to store {} traces: {}", batch.size(), stored.Err().Message());
    }
    const int64_t n = stored.Ok() ? *stored : 0;
    errors += static_cast<int64_t>(batch.size()) - n;
    // The progress line as if the traces had been stored one by one: at every 100th.
    for (int64_t k = imported / 100 + 1; k <= (imported + n) / 100; k++) {
      base::WriteStdout(fmt::format("\r  Imported {} traces...", k * 100));
    }
    imported += n;
    std::fflush(stdout);
    batch.clear();
    batch_bytes = 0;
  };
  auto importLine = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    intake::Trace trace;
    if (!decoder.Decode(line, &trace)) {
      errors++;
      return;
    }
    batch.push_back(std::move(trace));
    batch_bytes += line.size();
    if (batch.size() >= kImportBatch || batch_bytes >= kImportBatchBytes) storeBatch();
  };
  base::LineReader reader(fd->get(), kMaxImportLine);
  // A line too long or a failed read ends the import there; the summary still follows.
  (void)base::ForEachLine(reader, importLine);

  storeBatch();
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const auto rounded = std::chrono::round<std::chrono::milliseconds>(elapsed);
  const double seconds = std::chrono::duration<double>(elapsed).count();
  std::string s = "\r🔦 Vembra Import Complete\n";
  auto it = std::back_inserter(s);
  fmt::format_to(it, "  Traces imported: {}\n", imported);
  if (errors > 0) fmt::format_to(it, "  Errors: {}\n", errors);
  fmt::format_to(it, "  Time: {}\n", base::FormatDuration(rounded));
  fmt::format_to(it, "  Rate: {:.0f} traces/sec\n", static_cast<double>(imported) / seconds);
  fmt::format_to(it, "  Database: {}\n", db_path);
  auto total = (*store)->GetTraceCount();
  fmt::format_to(it, "  Total traces in DB: {}\n", total.Ok() ? *total : 0);
  base::WriteStdout(s);
  (void)(*store)->Close();
  return 0;
}

int cmdSlowQueries(const std::vector<std::string>& args) {
  std::string db_path;
  int64_t n = 0;
  base::FlagSet fs("slow-queries");
  fs.String(&db_path, "s", kDefaultDB, "SQLite database path");
  fs.Int(&n, "n", 20, "Number of slow queries to show");
  fs.ParseOrExit(args);

  auto store = openStore(db_path, Access::kRead);
  if (!store) return 1;
  auto list = (*store)->GetSlowQueries(n);
  if (!list) {
    base::WriteStderr(fmt::format("Error querying: {}\n", list.Err().Message()));
    return 1;
  }
  std::string s = fmt::format("🔦 Vembra Slow Queries (top {} by avg duration)\n", n) + rule();
  auto it = std::back_inserter(s);
  int i = 0;
  for (const storage::SlowQuery& q : *list) {
    fmt::format_to(it, "\n\033[93m#{}\033[0m  avg:{:.2f}ms  max:{:.2f}ms  count:{}  host:{}\n", ++i,
                   q.AvgMs, q.MaxMs, q.ExecCount, base::TermSafe(q.Host));
    fmt::format_to(it, "  FP:     {}\n", base::TermSafe(cut(q.Fingerprint, 80)));
    fmt::format_to(it, "  Sample: {}\n", base::TermSafe(cut(q.SampleSQL, 80)));
  }
  if (list->empty()) {
    s += "  No slow queries found. Import traces first: vembra-collector import -f "
         "/tmp/vembra.jsonl\n";
  }
  base::WriteStdout(s);
  (void)(*store)->Close();
  return 0;
}

int cmdAggQuery(const std::vector<std::string>& args) {
  std::string db_path, domain;
  int64_t window = 0;
  base::FlagSet fs("agg-query");
  fs.String(&db_path, "s", kDefaultDB, "SQLite database path");
  fs.Int(&window, "w", 60, "Time window (minutes)");
  fs.String(&domain, "d", "", "Filter by domain");
  fs.ParseOrExit(args);

  auto store = openStore(db_path, Access::kRead);
  if (!store) return 1;
  const int64_t now = base::NowUnix();
  int64_t from = now - window * 60;
  from -= ((from % 60) + 60) % 60;  // down to the minute, also before 1970
  auto rows = (*store)->GetAggregates1m(from, now, domain);
  if (!rows) {
    base::WriteStderr(fmt::format("Error: {}\n", rows.Err().Message()));
    return 1;
  }

  std::string s = fmt::format("🔦 Vembra Aggregates — last {} minutes\n", window);
  auto it = std::back_inserter(s);
  if (!domain.empty()) fmt::format_to(it, "   Filter: {}\n", domain);
  s += rule();
  fmt::format_to(it, "{:<8} {:<30} {:>6} {:>5} {:>8} {:>8} {:>8} {:>6} {:>4}\n", "TIME", "HOST",
                 "REQS", "ERRS", "AVG", "P95", "MAX", "DB_Q", "N+1");
  s += rule();
  for (const storage::Aggregate1m& a : *rows) {
    fmt::format_to(it, "{:<8} {} {:6d} {:5d} {:7.1f}ms {:7.1f}ms {:7.1f}ms {:6d} {:4d}\n",
                   base::FormatLocalTime(a.Bucket, "%H:%M"),
                   padRight(base::TermSafe(cut(a.Host, 30)), 30),
                   a.RequestCount, a.ErrorCount, a.AvgDurationMs, a.P95DurationMs,
                   a.MaxDurationMs, a.TotalDBQueries, a.N1Count);
  }
  if (rows->empty()) s += "  No aggregate data. Run the daemon to generate aggregates.\n";
  base::WriteStdout(s);
  (void)(*store)->Close();
  return 0;
}

}  // namespace cmd
