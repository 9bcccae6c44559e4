// Pieces of alert evaluation that only its own code and tests use.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "analysis/alerts.h"
#include "storage/storage.h"

namespace analysis {

// One host's metrics over a window.
struct alertMetrics {
  double avgDuration = 0;  // ms
  double p95Duration = 0;  // ms
  double errorRate = 0;    // percent of requests with status >= 500
  double n1Rate = 0;       // percent of requests flagged N+1
  int64_t queryCount = 0;  // database queries of all requests
  int64_t totalReqs = 0;
  std::string domain;  // the host
};

// Per-host metrics of the traces since now - window minutes; empty when the query fails.
std::vector<alertMetrics> computeAlertMetrics(storage::Storage& store, int64_t window_minutes,
                                              const std::string& domain_filter);

// "<label> is <value text> on <host>" ("globally" for an empty host).
std::string formatAlertMessage(const std::string& host, double value, const AlertRule& rule);

}  // namespace analysis
