/*
 * Checks which alerts fire for given traffic, how their messages read and what the default rules
 * are. The fixture stores traces through a TestStore whose clock returns now_, so a test moves
 * time by changing that field. traffic() fills the store and fired() evaluates rules over it,
 * reducing each event to "rule@host". Evaluating alone starts no cooldown; a test has to pass the
 * event to StoreAlert for that.
 */
#include "analysis/alerts.h"

#include <gtest/gtest.h>

#include "../storage/test_util.h"

namespace analysis {
namespace {

using storage::testing::makeTrace;
using storage::testing::TestStore;

constexpr int64_t kStart = 1700000000;

class AlertsTest : public ::testing::Test {
 protected:
  // Declared before s_, whose clock reads it, so that it is initialised first.
  int64_t now_ = kStart;
  TestStore s_{[this] { return now_; }};

  // n requests on host, `slow` ms each, the first `errors` of them with the given status.
  void traffic(const std::string& host, int n, double ms, int errors = 0, int status = 500) {
    // The traces are 30 seconds old, well inside the five-minute window of the default rules.
    std::vector<intake::Trace> batch;
    for (int i = 0; i < n; i++) {
      intake::Trace t = makeTrace("t", now_ - 30, host, ms);
      if (i < errors) t.Status = static_cast<uint16_t>(status);
      batch.push_back(t);
    }
    // A failed ASSERT leaves only this helper, not the test that called it.
    ASSERT_EQ(s_->StoreBatch(batch).Value(), n);
  }

  // Keeps the order EvaluateAlerts returned, so the expected lists check that order as well.
  std::vector<std::string> fired(const std::vector<AlertRule>& rules = DefaultAlertRules()) {
    std::vector<std::string> out;
    for (const auto& e : EvaluateAlerts(*s_, rules)) out.push_back(e.RuleName + "@" + e.Domain);
    return out;
  }
};

TEST_F(AlertsTest, NeedsFiveRequests) {
  traffic("a.example", 4, 20000);
  EXPECT_TRUE(fired().empty());
  traffic("a.example", 1, 20000);
  // The fifth request completes the minimum. The warning fires along with the critical rule rather
  // than being replaced by it.
  EXPECT_EQ(fired(), (std::vector<std::string>{"p95_warning@a.example", "p95_critical@a.example",
                                               "avg_duration_warning@a.example"}));
}

TEST_F(AlertsTest, ErrorRates) {
  traffic("ten.example", 10, 10, 1);           // 10 %: warning only
  traffic("five.example", 20, 10, 1);          // exactly 5 %: nothing
  traffic("notfound.example", 10, 10, 5, 404);  // 404 is no error
  traffic("half.example", 10, 10, 5, 503);     // 50 %: both
  auto events = EvaluateAlerts(*s_, DefaultAlertRules());
  std::vector<std::string> names;
  for (const auto& e : events) names.push_back(e.RuleName + "@" + e.Domain);
  // Sorted so that the expectation does not depend on the order of rules and hosts.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"error_rate_critical@half.example",
                                             "error_rate_warning@half.example",
                                             "error_rate_warning@ten.example"}));
  for (const auto& e : events) {
    if (e.Domain != "ten.example") continue;
    EXPECT_EQ(e.Message, "Error rate is 10.0% (threshold: 5%) on ten.example");
    EXPECT_EQ(e.Severity, "warning");
    EXPECT_EQ(e.Metric, "error_rate");
    EXPECT_DOUBLE_EQ(e.CurrentValue, 10);
    EXPECT_DOUBLE_EQ(e.ThresholdValue, 5);
    // The event takes its time from the store's clock, which has not moved, and has no ID because
    // it was not stored.
    EXPECT_EQ(e.CreatedAt, kStart);
    EXPECT_EQ(e.ID, 0);
  }
}

TEST_F(AlertsTest, CooldownPerRuleAndHost) {
  traffic("a.example", 5, 4000);
  auto first = EvaluateAlerts(*s_, DefaultAlertRules());
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(first[0].RuleName, "p95_warning");
  ASSERT_TRUE(s_->StoreAlert(first[0]).Ok());

  now_ += 14 * 60;
  // The first batch has left the window by now, so a.example needs new traffic; otherwise too few
  // requests, not the cooldown, would keep it silent.
  traffic("a.example", 5, 4000);
  traffic("b.example", 5, 4000);
  EXPECT_EQ(fired(), std::vector<std::string>{"p95_warning@b.example"});

  // The cooldown is over at exactly 15 minutes. b.example fires again because its alert was never
  // stored, and its traces, now 90 seconds old, still count.
  now_ += 60;  // 15 minutes after the stored alert
  traffic("a.example", 5, 4000);
  EXPECT_EQ(fired(), (std::vector<std::string>{"p95_warning@a.example", "p95_warning@b.example"}));
}

TEST_F(AlertsTest, RuleVariants) {
  traffic("shop.example", 5, 100);
  traffic("blog.test", 5, 100);
  {
    std::vector<intake::Trace> n1;
    for (int i = 0; i < 5; i++) {
      intake::Trace t = makeTrace("n", now_ - 10, "shop.example", 100);
      // These five requests bring 5 × 40 = 200 queries, just above the 199 used below. Four
      // flagged among the ten requests of shop.example make at least 40 %, above 30.
      t.DBCount = 40;
      t.N1 = i < 4 ? 1 : 0;
      n1.push_back(t);
    }
    ASSERT_EQ(s_->StoreBatch(n1).Value(), 5);
  }
  auto base = [](std::string metric, std::string op, double value) {
    return AlertRule{"r", "threshold", std::move(metric), std::move(op), value, 5, "", 15,
                     "warning", true};
  };
  // An unknown metric or operator never fires, even with a threshold of 0 that the traffic would
  // exceed.
  EXPECT_TRUE(fired({base("cpu", "gt", 0)}).empty());
  EXPECT_TRUE(fired({base("avg_duration", "ge", 0)}).empty());
  EXPECT_EQ(fired({base("avg_duration", "lt", 101)}),
            (std::vector<std::string>{"r@blog.test", "r@shop.example"}));
  EXPECT_EQ(fired({base("query_count", "gt", 199)}), std::vector<std::string>{"r@shop.example"});
  EXPECT_EQ(fired({base("n1_rate", "gt", 30)}), std::vector<std::string>{"r@shop.example"});

  AlertRule filtered = base("avg_duration", "gt", 0);
  // Part of the host name is enough to match.
  filtered.DomainFilter = "blog";
  EXPECT_EQ(fired({filtered}), std::vector<std::string>{"r@blog.test"});
  filtered.Enabled = false;
  EXPECT_TRUE(fired({filtered}).empty());

  // Traces older than the window do not count.
  AlertRule narrow = base("avg_duration", "gt", 0);
  // The window then starts at now_, while the traces are 10 and 30 seconds old.
  narrow.WindowMinutes = 0;
  EXPECT_TRUE(fired({narrow}).empty());
}

TEST_F(AlertsTest, MetricsPerHost) {
  traffic("a.example", 20, 10);
  traffic("a.example", 1, 1000);
  auto m = computeAlertMetrics(*s_, 5, "");
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].totalReqs, 21);
  // Sorted, the durations are twenty 10s and then 1000, so the slow request shows only in the
  // average, 1200 / 21 or about 57.1.
  EXPECT_DOUBLE_EQ(m[0].p95Duration, 10);  // position 19 of 21
  EXPECT_NEAR(m[0].avgDuration, (200 + 1000) / 21.0, 1e-9);
}

TEST(FormatAlertMessage, Table) {
  auto rule = [](std::string metric, double value) {
    AlertRule r;
    r.Metric = std::move(metric);
    r.Value = value;
    return r;
  };
  // Durations and counts print without decimals, rates with one, an unknown metric with two. The
  // last digit follows the binary value: 12.25 is an exact tie and goes to the even 12.2, 45.55 is
  // stored slightly below and gives 45.5, 2.345 slightly above and gives 2.35. An empty host reads
  // "globally".
  struct Case {
    AlertRule r;
    std::string host;
    double value;
    std::string want;
  } cases[] = {
      {rule("p95_duration", 3000), "h", 3500.4, "P95 response time is 3500ms (threshold: 3000ms) on h"},
      {rule("avg_duration", 5000), "h", 5200.6, "Average response time is 5201ms (threshold: 5000ms) on h"},
      {rule("n1_rate", 30), "", 45.55, "N+1 query rate is 45.5% (threshold: 30%) globally"},
      {rule("error_rate", 5), "x", 12.25, "Error rate is 12.2% (threshold: 5%) on x"},
      {rule("query_count", 1000), "q", 1500, "Query count is 1500 (threshold: 1000) on q"},
      {rule("cpu", 1.5), "c", 2.345, "cpu is 2.35 (threshold: 1.50) on c"},
  };
  for (const Case& c : cases) EXPECT_EQ(formatAlertMessage(c.host, c.value, c.r), c.want);
}

TEST(DefaultAlertRules, Table) {
  auto rules = DefaultAlertRules();
  ASSERT_EQ(rules.size(), 6u);
  EXPECT_EQ(rules[0].Name, "p95_warning");
  EXPECT_EQ(rules[4].Name, "n1_rate_warning");
  EXPECT_EQ(rules[4].CooldownMinutes, 30);
  EXPECT_EQ(rules[5].Metric, "avg_duration");
  // Other tests here lean on these values: "gt" is why exactly 5 % errors stay silent, and the
  // empty filter lets the rules see every host.
  for (const auto& r : rules) {
    EXPECT_TRUE(r.Enabled);
    EXPECT_EQ(r.WindowMinutes, 5);
    EXPECT_EQ(r.Operator, "gt");
    EXPECT_TRUE(r.DomainFilter.empty());
  }
}

}  // namespace
}  // namespace analysis
