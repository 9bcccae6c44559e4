// Entry points of the commands over the database, the HTTP API and the control table.
#pragma once

#include <string>
#include <vector>

namespace cmd {

// api: the HTTP API alone over an existing database.
int cmdAPI(const std::vector<std::string>& args);
// token: signs an API token.
int cmdToken(const std::vector<std::string>& args);
// report: a diagnostic report of one domain from the database, to standard output or a file.
int cmdReport(const std::vector<std::string>& args);
// control: list, set, clear and expire entries of the on-demand profiling table.
int cmdControl(const std::vector<std::string>& args);
// import: loads a JSONL trace file into the database, with a progress count and a summary.
int cmdImport(const std::vector<std::string>& args);
// slow-queries: the query fingerprints with the highest average time.
int cmdSlowQueries(const std::vector<std::string>& args);
// agg-query: the per-minute aggregates of the last -w minutes.
int cmdAggQuery(const std::vector<std::string>& args);

}  // namespace cmd
