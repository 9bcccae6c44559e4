// The window answers read from the summaries in memory must equal the same answers read from
// the traces, through writes, late traces, the clock moving on, another process's writes and
// purges.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>

#include "storage/recent_minutes.h"
#include "test_util.h"

namespace storage {
namespace {

using testutil::makeTrace;
using testutil::TempDir;

// Compares KthSmallest with a plain sort of all values, for each rank from 0 up. In the second
// case the union is 0.5, 1, 5, 5, 5, 9, so ranks 2, 3 and 4 must all give 5: duplicates count
// separately, within a list and across lists. The inner lists are each in ascending order, and one
// may be empty.
TEST(KthSmallest, EqualsTheSortedUnion) {
  const std::vector<std::vector<double>> cases[] = {
      {{1, 2, 3}},
      {{5}, {1, 5, 5, 9}, {}, {0.5, 5}},
      {{-3, -0.25, 0, 2.5}, {-7, 1e9}, {-0.25, -0.25}},
      {{0.1, 0.2, 0.30000000000000004}, {0.3}},
  };
  for (const auto& lists : cases) {
    std::vector<double> all;
    std::vector<const std::vector<double>*> ptrs;
    for (const auto& l : lists) {
      all.insert(all.end(), l.begin(), l.end());
      ptrs.push_back(&l);
    }
    std::sort(all.begin(), all.end());
    for (size_t k = 0; k < all.size(); k++) {
      // The comparison is exact: in the last case 0.3 and 0.30000000000000004 are different
      // doubles, at ranks 2 and 3.
      EXPECT_EQ(KthSmallest(ptrs, static_cast<int64_t>(k)), all[k]) << "k=" << k;
    }
  }
}

constexpr int64_t kStart = 1700000000;  // a minute boundary plus 20 s
const char* const kHosts[] = {"a.example", "shop.b.example", "", "Blog.B.Example", "c.example:8080"};
const char* const kLevels[] = {"summary", "normal", "full", "alert", "junk"};
const char* const kPhp[] = {"8.1.2", "8.2.0", ""};
const uint32_t kUids[] = {33, 1001, 1002, 1003};

// Traces over [from, to) seconds, reproducible from seed; durations repeat, so ties are common.
std::vector<intake::Trace> traffic(uint32_t seed, int n, int64_t from, int64_t to) {
  std::mt19937 rng(seed);
  // A plain remainder keeps the traffic the same with every standard library: mt19937 has a fixed
  // sequence, while the results of std::uniform_int_distribution may differ.
  auto pick = [&](size_t size) { return static_cast<size_t>(rng() % size); };
  std::vector<intake::Trace> out;
  for (int i = 0; i < n; i++) {
    // to must be greater than from, since their difference is the divisor; to itself is never
    // drawn.
    const int64_t ts = from + static_cast<int64_t>(rng() % static_cast<uint32_t>(to - from));
    // Quarter milliseconds from 0 to 99.75 add up exactly in binary. The 0.1 put on every seventh
    // trace does not, so sums can depend on the order of adding.
    double ms = static_cast<double>(rng() % 400) / 4.0 + (i % 7 == 0 ? 0.1 : 0);
    intake::Trace t = makeTrace("t" + std::to_string(seed) + "-" + std::to_string(i), ts,
                                kHosts[pick(std::size(kHosts))], ms);
    t.UID = kUids[pick(std::size(kUids))];
    t.Status = static_cast<uint16_t>(i % 9 == 0 ? 500 + pick(4) : 200);
    t.Level = kLevels[pick(std::size(kLevels))];
    t.PhpVer = kPhp[pick(std::size(kPhp))];
    t.N1 = static_cast<uint8_t>(pick(3));
    t.DBCount = static_cast<uint16_t>(pick(40));
    t.HTTPCount = static_cast<uint16_t>(pick(3));
    const char* const apps[] = {"", "-", "wordpress", "laravel"};
    t.App = apps[pick(std::size(apps))];
    // Every fifth trace is profiled but only every tenth has components, so trace 5 is profiled
    // with an empty list. A batch of 1500 has 300 profiled traces, 150 of them with components.
    if (i % 5 == 0) {
      t.Profiled = 1;
      if (i % 10 == 0) {
        t.Components = {{"plugins/shop", ms / 2, 0, 0, static_cast<int64_t>(pick(9)), 50},
                        {"wp-includes", ms / 4, 0, 0, 3, 25}};
      }
    }
    out.push_back(std::move(t));
  }
  return out;
}

// The tolerance is relative above 1 and never less than 1e-9: 5e-8 for a wanted 50, 1e-9 for 0.2.
void expectNear(double got, double want, const std::string& what) {
  // Sums are added in another order: equal up to the last digits.
  EXPECT_NEAR(got, want, 1e-9 * std::max(1.0, std::fabs(want))) << what;
}

// Opens two stores on one file and checks that they answer alike. Member order matters: path is
// built from dir, and the stores are destroyed before the clock they were given. The clock's
// function captures this, so a Pair must stay where it was built.
struct Pair {
  TempDir dir;
  std::string path = dir.file("traces.db");
  int64_t now = kStart + 70 * 60;
  std::unique_ptr<testutil::FuncClock> clock =
      std::make_unique<testutil::FuncClock>([this] { return now; });
  std::unique_ptr<Storage> memory, traces;  // the same file, with and without summaries

  Pair() {
    StorageOptions opts;
    opts.clock = clock.get();
    memory = std::move(OpenStorage(path, opts).Value());
    opts.recent_minutes = 0;
    traces = std::move(OpenStorage(path, opts).Value());
  }

  void compare(const std::string& step) {
    const std::vector<HostRestriction> restrictions = {{}, {{"b.example"}}};
    for (int64_t window : {1, 5, 60, 61, 90}) {
      for (const HostRestriction& r : restrictions) {
        for (const std::string& domain : {std::string(), std::string("B.EX")}) {
          // The cutoff falls inside a minute, at first 20 s into it, so traces on both sides of it
          // share a minute and counting that minute whole would be wrong. The 90-minute window
          // starts 20 minutes before the oldest trace of the first batch.
          const WindowScope scope{now - window * 60, r, domain};
          const std::string at = step + " window " + std::to_string(window) + " domain '" +
                                 domain + "' restricted " + std::to_string(r.Restricted());
          compareOverview(scope, at);
          for (int64_t bucket : {60, 300, 900}) compareSeries(scope, bucket, at);
          comparePhp(scope, at);
          compareDomains(scope, at);
          compareComponents(window, scope, at);
        }
      }
      compareUsers(window, step + " window " + std::to_string(window));
    }
  }

  // Only the average, which comes from a sum, has a tolerance. The maximum, the 95th percentile
  // and the counts must be exactly equal.
  void compareOverview(const WindowScope& scope, const std::string& at) {
    auto a = memory->GetOverview(scope).Value(), b = traces->GetOverview(scope).Value();
    EXPECT_EQ(a.Requests, b.Requests) << at;
    expectNear(a.AvgMs, b.AvgMs, at);
    EXPECT_EQ(a.MaxMs, b.MaxMs) << at;
    EXPECT_EQ(a.P95Ms, b.P95Ms) << at;
    EXPECT_EQ(a.Errors, b.Errors) << at;
    EXPECT_EQ(a.N1, b.N1) << at;
    EXPECT_EQ(a.Queries, b.Queries) << at;
    EXPECT_EQ(a.HTTPCalls, b.HTTPCalls) << at;
    EXPECT_EQ(a.Domains, b.Domains) << at;
    EXPECT_EQ(a.Levels, b.Levels) << at;
  }

  void compareSeries(const WindowScope& scope, int64_t bucket, const std::string& at) {
    auto a = memory->GetSeries(scope, bucket).Value(), b = traces->GetSeries(scope, bucket).Value();
    // Keeps the loop from indexing b.Points past its end. A failed ASSERT returns from this helper
    // only, so compare goes on with its next check.
    ASSERT_EQ(a.Points.size(), b.Points.size()) << at << " bucket " << bucket;
    EXPECT_EQ(a.WithP95, b.WithP95) << at;
    for (size_t i = 0; i < a.Points.size(); i++) {
      const SeriesPoint &p = a.Points[i], &q = b.Points[i];
      const std::string where = at + " bucket " + std::to_string(bucket) + " point " +
                                std::to_string(i);
      EXPECT_EQ(p.T, q.T) << where;
      EXPECT_EQ(p.Requests, q.Requests) << where;
      expectNear(p.AvgMs, q.AvgMs, where);
      EXPECT_EQ(p.MaxMs, q.MaxMs) << where;
      EXPECT_EQ(p.P95Ms, q.P95Ms) << where;
      EXPECT_EQ(p.Errors, q.Errors) << where;
      EXPECT_EQ(p.N1, q.N1) << where;
      EXPECT_EQ(p.Queries, q.Queries) << where;
      EXPECT_EQ(p.HTTPCalls, q.HTTPCalls) << where;
    }
  }

  void comparePhp(const WindowScope& scope, const std::string& at) {
    auto a = memory->GetPhpVersions(scope).Value(), b = traces->GetPhpVersions(scope).Value();
    // Most requests first; versions with equal counts may come in either order.
    auto counts = [](const auto& list) {
      std::vector<int64_t> c;
      for (const auto& [v, n] : list) c.push_back(n);
      return c;
    };
    // The sequence of counts checks the order, and the maps below check which version has which
    // count.
    EXPECT_EQ(counts(a), counts(b)) << at;
    using Versions = std::map<std::string, int64_t>;
    EXPECT_EQ(Versions(a.begin(), a.end()), Versions(b.begin(), b.end())) << at;
  }

  void compareDomains(const WindowScope& scope, const std::string& at) {
    auto a = memory->GetDomainList(scope.cutoff, scope.restriction).Value();
    auto b = traces->GetDomainList(scope.cutoff, scope.restriction).Value();
    ASSERT_EQ(a.size(), b.size()) << at;
    std::map<std::string, DomainRow> want;
    for (const DomainRow& d : b) want[d.Host] = d;
    for (size_t i = 0; i < a.size(); i++) {
      const DomainRow& d = a[i];
      // Rows are matched by host, because hosts with equal averages may swap places. A host
      // missing from b gets a blank row here and shows up as unequal values.
      const DomainRow& e = want[d.Host];
      EXPECT_EQ(d.Requests, e.Requests) << at << " " << d.Host;
      expectNear(d.AvgMs, e.AvgMs, at);
      // Takes the row at the same position instead of the same host, which checks the order by
      // average and still lets ties swap.
      expectNear(d.AvgMs, b[i].AvgMs, at + " order");
      EXPECT_EQ(d.MaxMs, e.MaxMs) << at;
      EXPECT_EQ(d.Errors, e.Errors) << at;
      EXPECT_EQ(d.N1, e.N1) << at;
      EXPECT_EQ(d.Queries, e.Queries) << at;
      EXPECT_EQ(d.App, e.App) << at;
    }
  }

  void compareComponents(int64_t window, const WindowScope& scope, const std::string& at) {
    auto a = memory->GetComponentStats(window, scope.domain, scope.restriction, 0, "total_ms")
                 .Value();
    auto b = traces->GetComponentStats(window, scope.domain, scope.restriction, 0, "total_ms")
                 .Value();
    EXPECT_EQ(a.second, b.second) << at << " profiled traces";
    ASSERT_EQ(a.first.size(), b.first.size()) << at;
    // Rows are matched by position. A 40 ms trace gives plugins/shop 20 ms and wp-includes 10 ms,
    // so their totals cannot tie unless all durations are zero.
    for (size_t i = 0; i < a.first.size(); i++) {
      const ComponentAgg &x = a.first[i], &y = b.first[i];
      EXPECT_EQ(x.Name, y.Name) << at;
      expectNear(x.TotalMs, y.TotalMs, at + " " + x.Name);
      expectNear(x.AvgMs, y.AvgMs, at + " " + x.Name);
      EXPECT_EQ(x.MaxMs, y.MaxMs) << at;
      EXPECT_EQ(x.TotalCalls, y.TotalCalls) << at;
      EXPECT_EQ(x.TraceCount, y.TraceCount) << at;
      expectNear(x.AvgPct, y.AvgPct, at + " " + x.Name);
      EXPECT_EQ(x.Category, y.Category) << at;
    }
  }

  void compareUsers(int64_t window, const std::string& at) {
    for (const char* sort : {"avg_ms", "requests", "errors"}) {
      // The limit of 50 is far above the four uids in the traffic, so it cuts nobody off. With a
      // cut, ties could leave the stores with different users.
      auto a = memory->GetUserStats(window, 50, sort).Value();
      auto b = traces->GetUserStats(window, 50, sort).Value();
      ASSERT_EQ(a.size(), b.size()) << at;
      // Users with equal sort values may come in either order: compared by uid.
      auto byUID = [](const std::vector<UserStats>& list) {
        std::map<uint32_t, UserStats> m;
        for (const UserStats& u : list) m[u.UID] = u;
        return m;
      };
      const auto got = byUID(a);
      auto want = byUID(b);
      for (const auto& [uid, u] : got) {
        const UserStats& v = want[uid];
        EXPECT_EQ(u.UID, v.UID) << at << " " << sort;
        EXPECT_EQ(u.Requests, v.Requests) << at;
        expectNear(u.AvgMs, v.AvgMs, at);
        EXPECT_EQ(u.MaxMs, v.MaxMs) << at;
        EXPECT_EQ(u.ErrorCount, v.ErrorCount) << at;
        EXPECT_EQ(u.N1Count, v.N1Count) << at;
        EXPECT_EQ(u.TotalQueries, v.TotalQueries) << at;
        EXPECT_EQ(u.DomainCount, v.DomainCount) << at;
      }
      if (std::string(sort) == "requests") {
        for (size_t i = 0; i < a.size(); i++) EXPECT_EQ(a[i].Requests, b[i].Requests) << at;
      }
    }
    // No trace here carries uid 4242, which covers a user without traffic. The stores must agree
    // on success or failure, and on the message when they fail.
    for (uint32_t uid : {33u, 1001u, 4242u}) {
      auto a = memory->GetUserDetail(uid, window), b = traces->GetUserDetail(uid, window);
      ASSERT_EQ(a.Ok(), b.Ok()) << at << " uid " << uid;
      if (!a.Ok()) {
        EXPECT_EQ(a.Err().Message(), b.Err().Message());
        continue;
      }
      EXPECT_EQ(a->first.Requests, b->first.Requests) << at;
      expectNear(a->first.AvgMs, b->first.AvgMs, at);
      ASSERT_EQ(a->second.size(), b->second.size()) << at;
      for (size_t i = 0; i < a->second.size(); i++) {
        EXPECT_EQ(a->second[i].Host, b->second[i].Host) << at;
        EXPECT_EQ(a->second[i].Requests, b->second[i].Requests) << at;
        EXPECT_EQ(a->second[i].MaxMs, b->second[i].MaxMs) << at;
        EXPECT_EQ(a->second[i].Errors, b->second[i].Errors) << at;
      }
    }
  }
};

TEST(WindowReads, MemoryAnswersEqualTheTraces) {
  Pair p;
  const int64_t now0 = p.now;
  // Traffic of the last 70 minutes and a few minutes ahead of the clock.
  ASSERT_EQ(p.memory->StoreBatch(traffic(1, 1500, now0 - 70 * 60, now0 + 180)).Value(), 1500);
  p.compare("first fill");
  // If memory held nothing and read the traces each time, the comparisons would pass without
  // testing the summaries.
  EXPECT_GT(p.memory->RecentTraces(), 0);

  // New traffic and late traces for minutes held since the fill.
  ASSERT_EQ(p.memory->StoreBatch(traffic(2, 600, now0 - 50 * 60, now0)).Value(), 600);
  ASSERT_EQ(p.memory->StoreBatch(traffic(3, 300, now0 - 10, now0 + 1)).Value(), 300);
  p.compare("after writes");

  // The clock moves on: minutes leave the span as new ones come.
  p.now += 7 * 60 + 13;
  ASSERT_EQ(p.memory->StoreBatch(traffic(4, 400, now0, p.now)).Value(), 400);
  p.compare("clock moved");

  // Another process writes: the next read must see its traces.
  ASSERT_EQ(p.traces->StoreBatch(traffic(5, 200, p.now - 30 * 60, p.now)).Value(), 200);
  p.compare("other writer");

  // The size cap deletes the oldest traces, some of them inside the window.
  ASSERT_TRUE(p.memory->PurgeOldestFraction(0.4).Ok());
  p.compare("after purge");
  ASSERT_EQ(p.memory->StoreBatch(traffic(6, 200, p.now - 20 * 60, p.now)).Value(), 200);
  p.compare("after purge and writes");
}

TEST(WindowReads, EmptyWindowAndIdleStore) {
  Pair p;
  // Reading before any write matters: memory has now answered for an empty table, and that answer
  // must not outlive the write below.
  p.compare("empty store");
  auto o = p.memory->GetOverview(WindowScope{p.now - 3600, {}, ""}).Value();
  EXPECT_EQ(o.Requests, 0);
  EXPECT_TRUE(o.Levels.empty());
  // Traces written by another process to an idle store are found on the next read.
  ASSERT_EQ(p.traces->StoreBatch(traffic(7, 50, p.now - 600, p.now)).Value(), 50);
  // All 50 traces lie in the last 600 seconds, well inside the window, and with no restriction or
  // domain those with an empty host count too.
  EXPECT_EQ(p.memory->GetOverview(WindowScope{p.now - 3600, {}, ""}).Value().Requests, 50);
}

}  // namespace
}  // namespace storage
