// The operator tools: tail, stats and trace read the extension's JSONL file directly and need
// neither the database nor a running collector; top, status and update also talk HTTP.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "intake/trace.h"

namespace cmd {

int cmdTail(const std::vector<std::string>& args);
int cmdStats(const std::vector<std::string>& args);
int cmdTrace(const std::vector<std::string>& args);
int cmdTop(const std::vector<std::string>& args);
int cmdStatus(const std::vector<std::string>& args);
int cmdUpdate(const std::vector<std::string>& args);

// The coloured one-line summary of a trace printed by tail (no line end).
std::string formatTrace(const intake::Trace& t);

// What tail prints for one trace: the summary line, then its queries (at most 5 unless the
// level is full or alert), HTTP calls and errors, each line ended by "\n".
void AppendTailEntry(std::string& out, const intake::Trace& t);

// The figures of the stats report over the traces of one time window.
class StatsReport {
 public:
  // Traces with Ts before since are ignored.
  explicit StatsReport(int64_t since) : since_(since) {}

  void Add(const intake::Trace& t);
  // The report for a window of window_minutes; "No traces found ..." when nothing was added.
  std::string Render(int64_t window_minutes) const;

 private:
  int64_t since_;
  int64_t count_ = 0;
  double total_ms_ = 0;
  double max_ms_ = 0;
  std::string max_where_;  // host and URI of the first trace that reached max_ms_
  int64_t queries_ = 0;
  int64_t http_calls_ = 0;
  int64_t n1_ = 0;
  int64_t with_errors_ = 0;
  int64_t levels_[4] = {};  // summary, normal, full, alert
  std::unordered_map<std::string, std::vector<double>> host_ms_;
};

// What trace prints for one trace in its text form: header line (after an empty line), time
// breakdown, marks waterfall, queries, HTTP calls and errors.
void AppendTraceDetail(std::string& out, const intake::Trace& t);

}  // namespace cmd
