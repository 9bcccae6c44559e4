// The simulator's trace generator: deterministic, plausible and internally consistent traces.
#include "sim/trace_gen.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "intake/binary_decoder.h"

namespace intake {
namespace {

constexpr int64_t kNow = 1765432100;

TEST(TraceGenerator, SameSeedSameTraces) {
  sim::TraceGenerator a(99), b(99), c(100);
  int differ = 0;
  for (int i = 0; i < 50; ++i) {
    const Trace ta = a.Next(kNow);
    ASSERT_EQ(ta, b.Next(kNow)) << i;
    if (!(ta == c.Next(kNow))) ++differ;
  }
  EXPECT_GT(differ, 40);
}

TEST(TraceGenerator, TracesAreConsistent) {
  sim::TraceGenerator gen(2024);
  for (int i = 0; i < 3000; ++i) {
    SCOPED_TRACE(i);
    const Trace t = gen.Next(kNow);
    auto plausible = rozsadnySlad(t, kNow);
    ASSERT_TRUE(plausible.Ok()) << plausible.Err().Message();
    EXPECT_EQ(t.Ts, kNow);
    EXPECT_GT(t.DurationMs, 0);
    EXPECT_LE(t.CPUUserMs + t.CPUSysMs, t.DurationMs);
    EXPECT_GT(t.MemoryMB, 0);
    EXPECT_FALSE(t.Host.empty());
    EXPECT_EQ(t.ID.size(), 16u);

    const bool lists = t.Level != "summary";
    if (lists && t.DBCount) {
      ASSERT_EQ(t.Queries.size(), *t.DBCount);
      EXPECT_GE(t.Queries.size(), 10u);
      EXPECT_LE(t.Queries.size(), 50u);
      double sum = 0;
      for (const Query& q : t.Queries) sum += q.Ms;
      EXPECT_NEAR(sum, t.DBMs, 1e-6);
    }
    if (!lists) {
      EXPECT_TRUE(t.Queries.empty() && t.HTTPCalls.empty() && t.Marks.empty() &&
                  t.Errors.empty() && t.Components.empty());
    }
    if (lists && t.HTTPCount) {
      ASSERT_EQ(t.HTTPCalls.size(), *t.HTTPCount);
    }
    EXPECT_TRUE(!t.DBCount || *t.DBCount > 0);  // a record cannot carry a present 0
    const bool deep = t.Level == "full" || t.Level == "alert";
    for (const Query& q : t.Queries) {
      EXPECT_GE(q.T, 0);
      EXPECT_LE(q.T + q.Ms, t.DurationMs);
      EXPECT_FALSE(q.SQL.empty());
      if (deep) {
        EXPECT_GE(q.BT.size(), 1u);
        EXPECT_LE(q.BT.size(), 6u);
      } else {
        EXPECT_TRUE(q.BT.empty());
      }
    }
    for (const HTTP& h : t.HTTPCalls) EXPECT_LE(h.T + h.Ms, t.DurationMs);
    for (size_t k = 1; k < t.Marks.size(); ++k) EXPECT_LE(t.Marks[k - 1].T, t.Marks[k].T);
    for (const Error& e : t.Errors) EXPECT_LE(e.T, t.DurationMs);
    EXPECT_EQ(t.Profiled, t.Components.empty() ? 0 : 1);
    for (const Component& c : t.Components) {
      EXPECT_LE(c.SelfNs, c.InclNs);
      EXPECT_LE(c.Ms, t.DurationMs);
      EXPECT_EQ(c.Pct, c.Ms / t.DurationMs * 100);
    }
  }
}

TEST(TraceGenerator, CoversTheKindsOfTraffic) {
  sim::TraceGenerator gen(1);
  std::set<std::string> hosts, apps;
  std::map<std::string, int> levels;
  std::map<uint16_t, int> statuses;
  int withComponents = 0, n1 = 0, withCalls = 0, withErrors = 0, withMarks = 0, slow = 0;
  const int n = 4000;
  for (int i = 0; i < n; ++i) {
    const Trace t = gen.Next(kNow);
    hosts.insert(t.Host);
    apps.insert(t.App);
    ++levels[t.Level];
    ++statuses[t.Status];
    withComponents += !t.Components.empty();
    withCalls += !t.HTTPCalls.empty();
    withErrors += !t.Errors.empty();
    withMarks += !t.Marks.empty();
    slow += t.DurationMs > 2000;
    if (t.N1 && !t.Queries.empty()) {
      ++n1;
      // The repeated statement differs only in its literal and comes from one place.
      std::map<std::string, int> shapes;
      for (const Query& q : t.Queries) {
        ++shapes[q.SQL.substr(0, q.SQL.find_last_of(' '))];
      }
      int most = 0;
      for (const auto& [shape, count] : shapes) most = std::max(most, count);
      EXPECT_GE(most, 10);
    }
  }
  EXPECT_GE(hosts.size(), 5u);
  EXPECT_TRUE(apps.count("wordpress") && apps.count("laravel") && apps.count(""));
  for (const char* level : {"summary", "normal", "full", "alert"}) EXPECT_GT(levels[level], 40);
  EXPECT_GT(statuses[200], n * 8 / 10);
  EXPECT_GT(statuses[404], n / 100);
  EXPECT_GT(statuses[500], n / 200);
  EXPECT_GT(withComponents, n / 20);
  EXPECT_GT(n1, 20);
  EXPECT_GT(withCalls, n / 20);
  EXPECT_GT(withErrors, n / 20);
  EXPECT_GT(withMarks, n / 5);
  EXPECT_GT(slow, 10);
  EXPECT_LT(slow, n / 5);
}

}  // namespace
}  // namespace intake
