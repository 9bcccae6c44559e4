// The commands that work on the SQLite database directly, without a running collector.
#pragma once

#include <string>
#include <vector>

namespace analysis {

// import: loads a JSONL trace file into the database, with a progress count and a summary.
int cmdImport(const std::vector<std::string>& args);
// slow-queries: the query fingerprints with the highest average time.
int cmdSlowQueries(const std::vector<std::string>& args);
// agg-query: the per-minute aggregates of the last -w minutes.
int cmdAggQuery(const std::vector<std::string>& args);

}  // namespace analysis
