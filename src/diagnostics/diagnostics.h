// The diagnostics engine: the recent traces of one domain (or of all) graded by nine rules into
// findings, a health score from 0 to 100 and a one-line summary.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_writer.h"
#include "storage/storage.h"

namespace diagnostics {

struct QueryRecord {
  std::string SQL;
  std::string Fingerprint;
  double DurationMs = 0;
  double OffsetMs = 0;
};

struct HTTPRecord {
  std::string URL;
  double DurationMs = 0;
  int64_t Status = 0;
};

struct ErrorRecord {
  std::string Type;
  std::string Message;
};

// One trace as the rules see it. The child lists stay empty for summary-level traces.
struct TraceRecord {
  int64_t ID = 0;
  std::string VembraID;
  std::string Host;
  std::string URI;
  std::string Method;
  int64_t Status = 0;
  double DurationMs = 0;
  int64_t DBCount = 0;
  double DBMs = 0;
  int64_t HTTPCount = 0;
  double HTTPMs = 0;
  int64_t FileCount = 0;
  double FileMs = 0;
  int64_t RedisCount = 0;
  double RedisMs = 0;
  double MemoryMB = 0;
  int64_t WP = 0;
  int64_t N1 = 0;
  std::string Level;
  int64_t ErrorCount = 0;
  std::string PhpVer;
  std::vector<QueryRecord> Queries;
  std::vector<HTTPRecord> HTTPCalls;
  std::vector<ErrorRecord> Errors;
};

// What every rule receives: the traces of one analysis, newest first, with their totals.
struct DiagContext {
  std::string Domain;  // the filter asked for; empty for all domains
  std::vector<TraceRecord> Traces;
  double AvgDuration = 0;
  double MaxDuration = 0;
  double P95Duration = 0;
  int64_t ErrorCount = 0;  // traces with status 500 or above
  int64_t N1Count = 0;
  int64_t TotalDB = 0;
  int64_t TotalHTTP = 0;
  int64_t TotalReqs = 0;
};

// The severities of a finding.
inline constexpr std::string_view kCritical = "critical";
inline constexpr std::string_view kWarning = "warning";
inline constexpr std::string_view kInfo = "info";

struct DiagFinding {
  std::string Rule;
  std::string Severity;  // kCritical, kWarning or kInfo
  std::string Title;
  std::string Description;
  std::string Impact;
  std::string Fix;
  std::vector<std::string> Evidence;
  double Score = 0;  // the finding's weight in the health score
};

struct DiagReport {
  std::string Domain;
  int64_t WindowMin = 0;
  int64_t TraceCount = 0;
  std::vector<DiagFinding> Findings;  // highest score first
  int64_t HealthScore = 100;
  std::string Summary;
};

// One rule: stateless, so one instance serves any number of analyses at once.
class DiagRule {
 public:
  virtual ~DiagRule() = default;
  virtual std::string Name() const = 0;
  // Nothing, or exactly one finding whose Rule is Name().
  virtual std::vector<DiagFinding> Evaluate(const DiagContext& ctx) const = 0;
};

class DiagEngine {
 public:
  explicit DiagEngine(std::vector<std::unique_ptr<DiagRule>> rules) : rules_(std::move(rules)) {}

  // Runs every rule, orders the findings and scores them. WindowMin is left 0 for the caller.
  DiagReport Analyze(const DiagContext& ctx) const;
  const std::vector<std::unique_ptr<DiagRule>>& Rules() const { return rules_; }

 private:
  std::vector<std::unique_ptr<DiagRule>> rules_;
};

// The engine with the nine rules in their fixed order.
DiagEngine NewDiagEngine();

// The one-line summary of a scored report.
std::string generateSummary(const DiagReport& r);

// The host part of a URL: scheme removed, cut at the first "/" or "?" after position 0; a port
// stays part of the host.
std::string extractHost(std::string_view url);

// The newest (at most 1000) traces of the last window_minutes whose host contains domain
// as plain text, ignoring ASCII case (every host when empty), with their queries, HTTP calls and
// errors, and the totals. "Now" is the store's clock. Fails only when the trace query itself
// fails. allowed narrows the hosts further (a restricted API token): a host must also be
// admitted by one of its names. Without it a short domain such as "com" would reach every
// tenant's traces.
base::Result<DiagContext> LoadTracesForDiag(storage::Storage& store, const std::string& domain,
                                            int64_t window_minutes,
                                            const storage::HostRestriction& allowed = {});

// Sets the totals of ctx (counts, sums, average, maximum and 95th percentile of the durations)
// from its traces.
void FillTotals(DiagContext& ctx);

// The report as a JSON object: domain, window_minutes, trace_count, findings (null when there
// are none), health_score, summary.
void WriteDiagReportJSON(base::JsonWriter& w, const DiagReport& r);

}  // namespace diagnostics
