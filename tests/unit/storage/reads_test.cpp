/*
 * Checks what the store gives back for user statistics, component times, alerts and statements run
 * on its own connection. Most tests pin the store's clock to one instant, write traces or alerts
 * placed relative to it, and compare the totals, order and limits that come back. The reading
 * calls take their window in minutes back from that clock, so a row's timestamp decides whether it
 * is counted. Where a test needs a state the store does not write itself, it goes through a raw
 * connection to the same database.
 */
#include <gtest/gtest.h>

#include "storage/storage_internal.h"
#include "test_util.h"

namespace storage {
namespace {

using testutil::makeTrace;
using testutil::TestStore;

constexpr int64_t kNow = 1700000000;

// Dated a minute before the pinned clock, well inside the 60-minute windows used below. The host
// and duration are what the expected orders are worked out from.
intake::Trace userTrace(uint32_t uid, const std::string& host, double ms, int status = 200) {
  intake::Trace t = makeTrace("u", kNow - 60, host, ms);
  t.UID = uid;
  t.Status = static_cast<uint16_t>(status);
  return t;
}

std::vector<uint32_t> uids(const std::vector<UserStats>& list) {
  std::vector<uint32_t> out;
  for (const auto& u : list) out.push_back(u.UID);
  return out;
}

TEST(GetUserStats, SortKeysAndSystemAccounts) {
  TestStore s([] { return kNow; });
  // 1001: 3 slow requests on two hosts, one 500; 1002: 5 fast ones with many queries;
  // 1003: one very slow request; 33: a system account.
  std::vector<intake::Trace> batch = {userTrace(1001, "a.example", 300, 500),
                                      userTrace(1001, "b.example", 200),
                                      userTrace(1001, "a.example", 100, 404),
                                      userTrace(1003, "c.example", 900),
                                      userTrace(33, "sys.example", 5000, 500)};
  batch[0].DBCount = 3;
  for (int i = 0; i < 5; i++) {
    intake::Trace t = userTrace(1002, "d.example", 50);
    t.DBCount = 100;
    t.N1 = 1;
    batch.push_back(t);
  }
  intake::Trace old = userTrace(1004, "old.example", 1);
  old.Ts = kNow - 3 * 3600;  // outside the window
  batch.push_back(old);
  // Must store the whole batch, since the system account and the old trace are meant to be left
  // out when reading, not when writing.
  ASSERT_EQ(s->StoreBatch(batch).Value(), static_cast<int>(batch.size()));

  // By average, 1003 has 900, 1001 has (300 + 200 + 100) / 3 = 200 and 1002 has 50. Unknown keys
  // fall back to this order. Uid 33 would lead with 5000 and 1004 would come last if they were not
  // filtered out.
  struct Case {
    const char* key;
    std::vector<uint32_t> want;
  } cases[] = {
      {"avg", {1003, 1001, 1002}},      {"avg_ms", {1003, 1001, 1002}},
      {"bogus", {1003, 1001, 1002}},    {"max", {1003, 1001, 1002}},
      {"requests", {1002, 1001, 1003}}, {"reqs", {1002, 1001, 1003}},
      {"queries", {1002, 1001, 1003}},  {"errors", {1001, 1002, 1003}},
      {"avg_ms; DROP TABLE traces", {1003, 1001, 1002}},
  };
  for (const Case& c : cases) {
    auto list = s->GetUserStats(60, 10, c.key);
    ASSERT_TRUE(list.Ok()) << c.key;
    // errors: 1002 and 1003 both have 0, in no defined order.
    auto got = uids(*list);
    if (std::string(c.key) == "errors") {
      ASSERT_EQ(got.size(), 3u);
      EXPECT_EQ(got[0], 1001u);
    } else {
      EXPECT_EQ(got, c.want) << c.key;
    }
  }
  // 5 + 5 + 1 rows: the key with SQL in it was not run, and the filtered traces are still stored.
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM traces"), 11);

  auto list = s->GetUserStats(60, 2, "requests");
  ASSERT_TRUE(list.Ok());
  ASSERT_EQ(list->size(), 2u);
  // By requests 1002 leads with 5, so 1001 is second, and the limit of 2 cuts off 1003.
  const UserStats& u = (*list)[1];
  EXPECT_EQ(u.UID, 1001u);
  EXPECT_EQ(u.Username, "alice");
  EXPECT_EQ(u.Requests, 3);
  EXPECT_DOUBLE_EQ(u.AvgMs, 200);
  EXPECT_DOUBLE_EQ(u.MaxMs, 300);
  EXPECT_EQ(u.ErrorCount, 1);  // 404 is not an error
  EXPECT_EQ(u.DomainCount, 2);
  // The order in which the hosts are joined is not fixed, so both are accepted.
  EXPECT_TRUE(u.Domains == "a.example,b.example" || u.Domains == "b.example,a.example") << u.Domains;
  EXPECT_EQ((*list)[0].N1Count, 5);
  EXPECT_EQ((*list)[0].TotalQueries, 500);
}

TEST(GetUserStats, EmptyStoredNameIsResolved) {
  TestStore s([] { return kNow; });
  ASSERT_TRUE(s->StoreTrace(userTrace(1002, "d.example", 5)).Ok());
  {
    // Blanks the name that was stored with the trace, which leaves the lookup by uid as the only
    // source for "bob".
    Db db = s.raw();
    ASSERT_TRUE(db.Exec("UPDATE traces SET username = ''").Ok());
  }
  auto list = s->GetUserStats(60, 10, "avg");
  ASSERT_TRUE(list.Ok());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Username, "bob");
}

TEST(GetUserDetail, HostsAndMissingUser) {
  TestStore s([] { return kNow; });
  std::vector<intake::Trace> batch;
  for (int h = 0; h < 25; h++) {
    // Host h has a single trace of 10 + h ms, so the averages run from 10 for h00 to 34 for h24.
    batch.push_back(userTrace(1001, fmt::format("h{:02}.example", h), 10 + h, h == 3 ? 503 : 200));
  }
  batch.push_back(userTrace(1001, "", 5000));  // no host: counted, but not listed
  ASSERT_EQ(s->StoreBatch(batch).Value(), 26);

  auto detail = s->GetUserDetail(1001, 60);
  ASSERT_TRUE(detail.Ok()) << detail.Err().Message();
  const auto& [user, hosts] = *detail;
  EXPECT_EQ(user.UID, 1001u);
  EXPECT_EQ(user.Username, "alice");
  EXPECT_EQ(user.Requests, 26);
  // The empty host counts as one here, next to the 25 named ones.
  EXPECT_EQ(user.DomainCount, 26);
  EXPECT_EQ(user.ErrorCount, 1);
  ASSERT_EQ(hosts.size(), 20u);
  EXPECT_EQ(hosts[0].Host, "h24.example");  // slowest average first
  // Twenty hosts from h24 down end at h05. The trace without a host, at 5000 ms, would have come
  // first if it were listed.
  EXPECT_EQ(hosts[19].Host, "h05.example");
  for (const DomainStat& d : hosts) EXPECT_FALSE(d.Host.empty());

  auto none = s->GetUserDetail(4242, 60);
  ASSERT_FALSE(none.Ok());
  EXPECT_EQ(none.Err().Message(), "no traces of uid 4242 in the last 60 minutes");
}

TEST(GetComponentStats, AggregatesProfiledTraces) {
  TestStore s([] { return kNow; });
  auto profiled = [](const std::string& host, std::vector<intake::Component> comps) {
    intake::Trace t = makeTrace("p", kNow - 30, host, 100);
    t.Profiled = 1;
    t.Components = std::move(comps);
    return t;
  };
  std::vector<intake::Trace> batch = {
      profiled("shop.example", {{"plugins/akismet", 10, 0, 0, 2, 10}, {"wp-includes", 5, 0, 0, 1, 5}}),
      profiled("shop.example", {{"plugins/akismet", 30, 0, 0, 3, 30}, {"themes/x", 1, 0, 0, 9, 1}}),
      profiled("blog.example", {}),  // profiled, components "[]": counted, nothing added
      profiled("other.test", {{"vendor/y", 50, 0, 0, 1, 50}}),
  };
  intake::Trace plain = makeTrace("n", kNow - 30, "shop.example", 100);
  plain.Components = {{"plugins/ignored", 99, 0, 0, 1, 99}};  // not profiled
  batch.push_back(plain);
  ASSERT_EQ(s->StoreBatch(batch).Value(), 5);

  // The filter is a substring, so "example" takes in shop.example and blog.example but not
  // other.test. A limit of 0 cuts nothing off.
  auto res = s->GetComponentStats(60, "example", {}, 0, "total_ms");
  ASSERT_TRUE(res.Ok()) << res.Err().Message();
  const auto& [list, count] = *res;
  // Two traces of shop.example and the one of blog.example, which has no components; the
  // unprofiled trace is left out.
  EXPECT_EQ(count, 3);
  ASSERT_EQ(list.size(), 3u);
  const ComponentAgg& a = list[0];
  EXPECT_EQ(a.Name, "plugins/akismet");
  EXPECT_DOUBLE_EQ(a.TotalMs, 40);
  // Averaged over the traces that contain the component, not over all three: (10 + 30) / 2. The
  // percentage is formed the same way.
  EXPECT_DOUBLE_EQ(a.AvgMs, 20);
  EXPECT_DOUBLE_EQ(a.MaxMs, 30);
  EXPECT_EQ(a.TotalCalls, 5);
  EXPECT_EQ(a.TraceCount, 2);
  EXPECT_DOUBLE_EQ(a.AvgPct, 20);
  EXPECT_EQ(a.Category, "plugin");
  EXPECT_EQ(list[1].Name, "wp-includes");
  EXPECT_EQ(list[1].Category, "wp-core");

  // Sort keys and the limit.
  auto calls = s->GetComponentStats(60, "", {}, 1, "calls");
  ASSERT_TRUE(calls.Ok());
  ASSERT_EQ(calls->first.size(), 1u);
  // Its 9 calls beat the 5 of plugins/akismet.
  EXPECT_EQ(calls->first[0].Name, "themes/x");
  // The limit shortens the list but not the count of profiled traces.
  EXPECT_EQ(calls->second, 4);

  // A restriction to some domains (ASCII case ignored, whole labels only); a hostile name stays a
  // value.
  struct Case {
    const char* name;
    std::vector<std::string> allowed;
    std::vector<std::string> want;  // component names, by average time
    int64_t profiled;
  };
  // "p.example" is the tail of "shop.example" as text but starts inside a label, so it admits
  // nothing.
  const Case cases[] = {
      {"one host", {"OTHER.test"}, {"vendor/y"}, 1},
      {"parent domain of two hosts", {"example"}, {"plugins/akismet", "wp-includes", "themes/x"}, 3},
      {"part of a label", {"p.example"}, {}, 0},
      {"either of two", {"blog.example", "other.test"}, {"vendor/y"}, 2},
      {"hostile", {"x' OR '1'='1"}, {}, 0},
  };
  for (const Case& c : cases) {
    auto got = s->GetComponentStats(60, "", HostRestriction{c.allowed}, 0, "avg");
    ASSERT_TRUE(got.Ok()) << c.name << ": " << got.Err().Message();
    std::vector<std::string> names;
    for (const ComponentAgg& agg : got->first) names.push_back(agg.Name);
    EXPECT_EQ(names, c.want) << c.name;
    EXPECT_EQ(got->second, c.profiled) << c.name;
  }
  // The restriction and the host filter both apply.
  auto both = s->GetComponentStats(60, "shop", HostRestriction{{"other.test", "example"}}, 0, "avg");
  ASSERT_TRUE(both.Ok());
  // Only the two shop.example traces pass both: blog.example is allowed but lacks "shop", and so
  // does other.test.
  EXPECT_EQ(both->second, 2);
}

TEST(Components, CategoriesAndStableSort) {
  // A prefix alone, such as "plugins/", is not enough; a name has to follow it. Case matters too.
  struct Case {
    const char* name;
    const char* want;
  } cases[] = {{"plugins/akismet", "plugin"}, {"plugins/", "other"},  {"plugins/x", "plugin"},
               {"themes/", "other"},          {"themes/x", "theme"},  {"vendor/x", "vendor"},
               {"vendor/", "other"},          {"wp-includes", "wp-core"}, {"core", "core"},
               {"Core", "other"},             {"", "other"}};
  for (const Case& c : cases) EXPECT_EQ(ComponentCategory(c.name), c.want) << c.name;

  std::vector<ComponentAgg> list = {{"a", 10, 5, 7, 1, 2, 50, ""},
                                    {"b", 20, 5, 9, 3, 4, 10, ""},
                                    {"c", 30, 1, 8, 2, 1, 90, ""}};
  // Sorts the shared list in place, so each call starts from the order the last one left. The
  // final "bac" depends on this: a and b tie at 5, and b stays first only because the sort by
  // traces put it there.
  auto order = [&](const char* key) {
    sortComponents(list, key);
    std::string out;
    for (const auto& c : list) out += c.Name;
    return out;
  };
  EXPECT_EQ(order("total_ms"), "cba");
  EXPECT_EQ(order("pct"), "cab");
  EXPECT_EQ(order("calls"), "bca");
  EXPECT_EQ(order("max_ms"), "bca");
  EXPECT_EQ(order("traces"), "bac");
  EXPECT_EQ(order("avg"), "bac");  // equal averages keep their order
}

TEST(Alerts, StoreListAcknowledgeCount) {
  // Captured by reference, so moving it later moves the store's clock and with it the
  // acknowledgement time.
  int64_t now = kNow;
  TestStore s([&now] { return now; });
  auto event = [](const std::string& rule, const std::string& severity, int64_t at) {
    AlertEvent e;
    e.RuleName = rule;
    e.Severity = severity;
    e.Metric = "p95_duration";
    e.CurrentValue = 3500.5;
    e.ThresholdValue = 3000;
    e.Domain = "a.example";
    e.Message = "msg " + rule;
    e.CreatedAt = at;
    e.Acknowledged = true;  // ignored by StoreAlert
    return e;
  };
  auto id1 = s->StoreAlert(event("p95_warning", "warning", kNow - 100));
  auto id2 = s->StoreAlert(event("p95_critical", "critical", kNow - 50));
  auto id3 = s->StoreAlert(event("p95_warning", "warning", kNow - 10));
  ASSERT_TRUE(id1.Ok() && id2.Ok() && id3.Ok());
  EXPECT_EQ(*id2, *id1 + 1);
  EXPECT_EQ(*s->GetActiveAlertCount(), 3);

  auto list = s->GetAlerts(10, false, "");
  ASSERT_TRUE(list.Ok());
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].ID, *id3);  // newest first
  EXPECT_EQ((*list)[0].Message, "msg p95_warning");
  EXPECT_DOUBLE_EQ((*list)[0].CurrentValue, 3500.5);
  EXPECT_FALSE((*list)[0].Acknowledged);
  EXPECT_FALSE((*list)[0].AckAt.has_value());

  now = kNow + 5;
  ASSERT_TRUE(s->AcknowledgeAlert(*id3).Ok());
  ASSERT_TRUE(s->AcknowledgeAlert(999).Ok());  // no such alert: not an error
  EXPECT_EQ(*s->GetActiveAlertCount(), 2);
  auto open = s->GetAlerts(10, false, "");
  ASSERT_EQ(open->size(), 2u);
  EXPECT_EQ((*open)[0].ID, *id2);
  auto all = s->GetAlerts(10, true, "warning");
  // With acknowledged alerts included, both warnings come back, the acknowledged one first because
  // it is newer.
  ASSERT_EQ(all->size(), 2u);
  EXPECT_TRUE((*all)[0].Acknowledged);
  EXPECT_EQ((*all)[0].AckAt, kNow + 5);
  EXPECT_EQ(s->GetAlerts(1, true, "")->size(), 1u);

  EXPECT_EQ(*s->GetLastAlertTime("p95_warning", "a.example"), kNow - 10);  // acknowledged counts
  // Rule and domain must both match; 0 stands for no alert so far.
  EXPECT_EQ(*s->GetLastAlertTime("p95_warning", "b.example"), 0);
  EXPECT_EQ(*s->GetLastAlertTime("never", "a.example"), 0);
}

TEST(WithConnection, RunsOwnStatements) {
  TestStore s;
  ASSERT_TRUE(s->StoreTrace(makeTrace("x", 1, "h", 1)).Ok());
  // The callback's own result is what WithConnection hands back, so a failed query would show up
  // in n.
  auto n = s->WithConnection([](Db& db) { return db.QueryInt("SELECT COUNT(*) FROM traces"); });
  ASSERT_TRUE(n.Ok());
  EXPECT_EQ(*n, 1);
}

}  // namespace
}  // namespace storage
