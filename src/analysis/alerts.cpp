// Alert rules, per-host window metrics and their evaluation with cool-down.
#include "analysis/alerts.h"

#include <fmt/format.h>

#include "analysis/alerts_internal.h"
#include "base/percentile.h"
#include "storage/host_restriction.h"

namespace analysis {

namespace {

// Turns recent traces into alert events. EvaluateAlerts takes each enabled rule, has
// computeAlertMetrics aggregate the traces of the rule's window per host, picks the one metric the
// rule names, compares it with the threshold and asks the store when that rule last fired for that
// host. What passes becomes an event whose text comes from formatAlertMessage. No state is kept
// here between calls: both the clock and the cool-down history come from the store, and the events
// are only returned, not written.
constexpr int64_t kMinRequests = 5;

// Fills AlertRule by position, so the order here must follow the struct's fields. The arguments
// left out are fixed for the whole default set: operator "gt", a 5 minute window, no host filter,
// enabled.
AlertRule rule(std::string name, std::string type, std::string metric, double value,
               int64_t cooldown, std::string severity) {
  return AlertRule{std::move(name), std::move(type), std::move(metric), "gt", value, 5, "",
                   cooldown, std::move(severity), true};
}

// The rule's metric, or false for a metric no rule can use.
bool pickValue(const alertMetrics& m, AlertMetric metric, double* value) {
  // A false return leaves *value untouched, so the caller must test the result before using it.
  switch (metric) {
    case AlertMetric::kAvgDuration:
      *value = m.avgDuration;
      return true;
    case AlertMetric::kP95Duration:
      *value = m.p95Duration;
      return true;
    case AlertMetric::kErrorRate:
      *value = m.errorRate;
      return true;
    case AlertMetric::kN1Rate:
      *value = m.n1Rate;
      return true;
    case AlertMetric::kQueryCount:
      *value = static_cast<double>(m.queryCount);
      return true;
    case AlertMetric::kUnknown:
      break;
  }
  return false;
}

// Both comparisons are strict: a p95 of exactly 3000 ms does not cross a "gt" threshold of 3000.
// An unknown operator crosses nothing.
bool crosses(double value, AlertOperator op, double threshold) {
  switch (op) {
    case AlertOperator::kGreater:
      return value > threshold;
    case AlertOperator::kLess:
      return value < threshold;
    case AlertOperator::kUnknown:
      break;
  }
  return false;
}

}  // namespace

// The match is exact and case-sensitive; other text maps to kUnknown instead of failing, which
// pickValue later turns into a rule that does not fire.
AlertMetric ParseAlertMetric(std::string_view s) {
  if (s == "avg_duration") return AlertMetric::kAvgDuration;
  if (s == "p95_duration") return AlertMetric::kP95Duration;
  if (s == "error_rate") return AlertMetric::kErrorRate;
  if (s == "n1_rate") return AlertMetric::kN1Rate;
  if (s == "query_count") return AlertMetric::kQueryCount;
  return AlertMetric::kUnknown;
}

AlertOperator ParseAlertOperator(std::string_view s) {
  if (s == "gt") return AlertOperator::kGreater;
  if (s == "lt") return AlertOperator::kLess;
  return AlertOperator::kUnknown;
}

// EvaluateAlerts does not call this: it copies the severity text into the event as it stands.
AlertSeverity ParseAlertSeverity(std::string_view s) {
  if (s == "warning") return AlertSeverity::kWarning;
  if (s == "critical") return AlertSeverity::kCritical;
  return AlertSeverity::kUnknown;
}

// Rates are in percent, durations in ms, cool-downs in minutes. Warning and critical are separate
// rules with separate cool-downs, so a p95 of 12000 ms crosses both 3000 and 10000 and can raise
// two alerts for one host.
std::vector<AlertRule> DefaultAlertRules() {
  return {
      rule("p95_warning", "threshold", "p95_duration", 3000, 15, "warning"),
      rule("p95_critical", "threshold", "p95_duration", 10000, 15, "critical"),
      rule("error_rate_warning", "rate", "error_rate", 5, 15, "warning"),
      rule("error_rate_critical", "rate", "error_rate", 20, 15, "critical"),
      rule("n1_rate_warning", "rate", "n1_rate", 30, 30, "warning"),
      rule("avg_duration_warning", "threshold", "avg_duration", 5000, 15, "warning"),
  };
}

std::vector<alertMetrics> computeAlertMetrics(storage::Storage& store, int64_t window_minutes,
                                              const std::string& domain_filter) {
  // The store's clock counts seconds, so a 5 minute window starts 300 seconds back.
  const int64_t since = store.NowUnix() - window_minutes * 60;
  std::string sql =
      "SELECT COALESCE(host, '') as domain, COUNT(*) as total_reqs, "
      "COALESCE(AVG(duration_ms), 0) as avg_dur, "
      "SUM(CASE WHEN status >= 500 THEN 1 ELSE 0 END) as err_count, "
      "SUM(CASE WHEN n_plus_one = 1 THEN 1 ELSE 0 END) as n1_count, "
      "SUM(db_count) as total_queries FROM traces WHERE timestamp >= ?";
  // The arguments follow the order of the placeholders: the window start belongs to the first one,
  // and the host filter adds its condition and argument after it. GROUP BY has to be appended
  // last, behind the whole WHERE clause.
  std::vector<storage::SqlValue> args{since};
  storage::AppendContains("host", domain_filter, &sql, &args);
  sql += " GROUP BY host";

  return store.WithReadConnection([&](storage::Db& db) {
    std::vector<alertMetrics> out;
    {
      auto st = db.Prepare(sql);
      if (!st || !st->BindAll(args)) return out;
      for (;;) {
        auto row = st->Step();
        // A step that fails midway drops the groups already read, so a broken read gives no hosts
        // instead of a partial list. A successful step without a row is the normal end.
        if (!row) return std::vector<alertMetrics>{};
        if (!*row) break;
        alertMetrics m;
        int64_t errors = 0, n1 = 0;
        storage::RowReader r(*st);
        r.Text(&m.domain).Int(&m.totalReqs).Double(&m.avgDuration).Int(&errors).Int(&n1).Int(
            &m.queryCount);
        // A row whose columns cannot be read loses only its own host.
        if (!r.Ok()) continue;
        // Guards the divisions. With 3 errors in 20 requests the rate is 3 / 20 * 100 = 15, above
        // the 5 warning threshold and below the 20 critical one.
        if (m.totalReqs > 0) {
          const auto n = static_cast<double>(m.totalReqs);
          m.errorRate = static_cast<double>(errors) / n * 100;
          m.n1Rate = static_cast<double>(n1) / n * 100;
        }
        out.push_back(std::move(m));
      }
    }
    // The percentiles, once the grouped result has been read to its end.
    auto pick = db.Prepare(
        "SELECT duration_ms FROM traces WHERE timestamp >= ? AND host = ? "
        "ORDER BY duration_ms ASC LIMIT 1 OFFSET ?");
    if (!pick) return out;
    for (alertMetrics& m : out) {
      if (m.totalReqs <= 0) continue;
      // The host's request count from the grouped query gives the position of the percentile in
      // the ascending durations, so one row is fetched instead of all of them.
      const auto offset =
          static_cast<int64_t>(base::P95Index(static_cast<size_t>(m.totalReqs)));
      if (pick->BindAll({since, m.domain, offset})) {
        // A failed step or a missing row leaves p95Duration at 0, which crosses none of the
        // default thresholds.
        if (auto row = pick->Step(); row && *row) m.p95Duration = pick->Double(0);
      }
      // SQLite refuses new bindings on a statement that has been stepped and not reset, so this
      // must run before the next host.
      pick->Reset();
    }
    return out;
  });
}

// Percentages show one decimal and their threshold none: 15 against 5 on host web1 reads "Error
// rate is 15.0% (threshold: 5%) on web1".
std::string formatAlertMessage(const std::string& host, double value, const AlertRule& rule) {
  std::string label, text;
  switch (ParseAlertMetric(rule.Metric)) {
    case AlertMetric::kN1Rate:
    case AlertMetric::kErrorRate:
      // Two metrics share this case, so the rule's text decides the label; the duration case below
      // does the same.
      label = rule.Metric == "n1_rate" ? "N+1 query rate" : "Error rate";
      text = fmt::format("{:.1f}% (threshold: {:.0f}%)", value, rule.Value);
      break;
    case AlertMetric::kQueryCount:
      label = "Query count";
      text = fmt::format("{:.0f} (threshold: {:.0f})", value, rule.Value);
      break;
    case AlertMetric::kAvgDuration:
    case AlertMetric::kP95Duration:
      label = rule.Metric == "avg_duration" ? "Average response time" : "P95 response time";
      text = fmt::format("{:.0f}ms (threshold: {:.0f}ms)", value, rule.Value);
      break;
    // EvaluateAlerts does not get here, as an unknown metric never fires; a direct caller gets the
    // raw metric text as label.
    case AlertMetric::kUnknown:
      label = rule.Metric;
      text = fmt::format("{:.2f} (threshold: {:.2f})", value, rule.Value);
      break;
  }
  const std::string place = host.empty() ? "globally" : "on " + host;
  return fmt::format("{} is {} {}", label, text, place);
}

std::vector<storage::AlertEvent> EvaluateAlerts(storage::Storage& store,
                                                const std::vector<AlertRule>& rules) {
  std::vector<storage::AlertEvent> events;
  for (const AlertRule& r : rules) {
    if (!r.Enabled) continue;
    // The rule's texts are parsed once here; a metric or operator outside the lists never
    // fires.
    const AlertMetric metric = ParseAlertMetric(r.Metric);
    const AlertOperator op = ParseAlertOperator(r.Operator);
    // Queried anew for each rule, since window and host filter belong to the rule.
    for (const alertMetrics& m : computeAlertMetrics(store, r.WindowMinutes, r.DomainFilter)) {
      // Rates over a handful of requests mean little: one error in 4 would read as 25%, past the
      // critical threshold of 20.
      if (m.totalReqs < kMinRequests) continue;
      double value = 0;
      if (!pickValue(m, metric, &value) || !crosses(value, op, r.Value)) continue;
      const int64_t now = store.NowUnix();
      auto last = store.GetLastAlertTime(r.Name, m.domain);
      // Minutes become seconds: with a cool-down of 15, an alert last raised at 1000 holds back a
      // new one through 1899 and lets it pass at 1900. A last time of 0 counts as never fired.
      if (last.Ok() && *last > 0 && now - *last < r.CooldownMinutes * 60) continue;
      events.push_back(storage::AlertEvent{.RuleName = r.Name,
                                           .Severity = r.Severity,
                                           .Metric = r.Metric,
                                           .CurrentValue = value,
                                           .ThresholdValue = r.Value,
                                           .Domain = m.domain,
                                           .Message = formatAlertMessage(m.domain, value, r),
                                           .CreatedAt = now,
                                           .Acknowledged = false,
                                           .AckAt = std::nullopt});
    }
  }
  return events;
}

}  // namespace analysis
