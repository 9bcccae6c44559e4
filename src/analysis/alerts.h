// Threshold alerts: a fixed set of rules over each host's recent traffic (slow responses,
// server errors, N+1 patterns, query volume), each held back for a cool-down after it fired.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "storage/storage.h"

namespace analysis {

// The parsed form of a rule's texts; kUnknown stands for any text outside the list, and a rule
// holding one never fires.
enum class AlertMetric { kUnknown, kAvgDuration, kP95Duration, kErrorRate, kN1Rate, kQueryCount };
enum class AlertOperator { kUnknown, kGreater, kLess };
enum class AlertSeverity { kUnknown, kWarning, kCritical };

// "avg_duration", "p95_duration", "error_rate", "n1_rate", "query_count".
AlertMetric ParseAlertMetric(std::string_view s);
// "gt", "lt".
AlertOperator ParseAlertOperator(std::string_view s);
// "warning", "critical".
AlertSeverity ParseAlertSeverity(std::string_view s);

struct AlertRule {
  std::string Name;      // also the key of the cool-down
  std::string Type;      // "threshold" or "rate"; descriptive only
  std::string Metric;    // avg_duration, p95_duration, error_rate, n1_rate, query_count
  std::string Operator;  // "gt" or "lt", strict
  double Value = 0;      // the threshold in the metric's unit
  int64_t WindowMinutes = 0;
  std::string DomainFilter;  // when set, only hosts containing it (as plain text)
  int64_t CooldownMinutes = 0;
  std::string Severity;  // "warning" or "critical"
  bool Enabled = true;
};

// A fresh copy of the rules the daemon evaluates.
std::vector<AlertRule> DefaultAlertRules();

// The alerts to raise now (not stored), in rule order then host order. Hosts with fewer than 5
// requests in a rule's window are skipped. Database failures never surface: a failing metrics
// query yields no hosts, a failing percentile leaves it 0, a failing cool-down lookup lets the
// alert through. "Now" is the store's clock.
std::vector<storage::AlertEvent> EvaluateAlerts(storage::Storage& store,
                                                const std::vector<AlertRule>& rules);

}  // namespace analysis
