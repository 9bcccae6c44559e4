#include <gtest/gtest.h>

#include "test_util.h"

namespace storage {
namespace {

using testutil::makeTrace;
using testutil::TestStore;

constexpr int64_t kBucket = 1700000040;  // a whole minute

std::map<std::string, Aggregate1m> byHost(const std::vector<Aggregate1m>& rows) {
  std::map<std::string, Aggregate1m> out;
  for (const auto& a : rows) out[a.Host] = a;
  return out;
}

TEST(Aggregate1m, FoldsOneMinutePerHost) {
  TestStore s;
  std::vector<intake::Trace> batch;
  for (double ms : {10.0, 30.0, 20.0}) {
    intake::Trace t = makeTrace("a", kBucket + 5, "a.example", ms);
    t.DBCount = 4;
    batch.push_back(t);
  }
  batch[0].Errors = {{"E_WARNING", "x", 1}, {"E_NOTICE", "y", 2}};  // one request with errors
  batch[1].Status = 500;  // an HTTP error is not a PHP error
  batch[2].N1 = 1;
  for (int i = 1; i <= 100; i++) batch.push_back(makeTrace("b", kBucket + 59, "b.example", i));
  batch.push_back(makeTrace("late", kBucket + 60, "a.example", 999));  // the next minute
  batch.push_back(makeTrace("early", kBucket - 1, "a.example", 999));  // the previous one
  ASSERT_EQ(s->StoreBatch(batch).Value(), static_cast<int>(batch.size()));

  ASSERT_TRUE(s->Aggregate1m(kBucket).Ok());
  auto rows = s->GetAggregates1m(kBucket, kBucket + 60, "");
  ASSERT_TRUE(rows.Ok());
  auto hosts = byHost(*rows);
  ASSERT_EQ(hosts.size(), 2u);
  const Aggregate1m& a = hosts["a.example"];
  EXPECT_EQ(a.Bucket, kBucket);
  EXPECT_EQ(a.RequestCount, 3);
  EXPECT_EQ(a.ErrorCount, 1);
  EXPECT_DOUBLE_EQ(a.AvgDurationMs, 20);
  EXPECT_DOUBLE_EQ(a.MaxDurationMs, 30);
  EXPECT_DOUBLE_EQ(a.P95DurationMs, 30);  // up to 20 values the p95 is the maximum
  EXPECT_EQ(a.TotalDBQueries, 12);
  EXPECT_EQ(a.N1Count, 1);
  const Aggregate1m& b = hosts["b.example"];
  EXPECT_EQ(b.RequestCount, 100);
  EXPECT_DOUBLE_EQ(b.P95DurationMs, 96);  // position 95 of 1..100
  EXPECT_DOUBLE_EQ(b.MaxDurationMs, 100);
}

TEST(Aggregate1m, PercentilePositions) {
  // n values 1..n: the p95 is the value at position floor(0.95 n), capped at n - 1.
  struct Case {
    int n;
    double want;
  } cases[] = {{1, 1}, {19, 19}, {20, 20}, {21, 20}, {40, 39}, {41, 39}, {60, 58}};
  for (const Case& c : cases) {
    TestStore s;
    std::vector<intake::Trace> batch;
    for (int i = c.n; i >= 1; i--) batch.push_back(makeTrace("p", kBucket, "h", i));
    ASSERT_EQ(s->StoreBatch(batch).Value(), c.n);
    ASSERT_TRUE(s->Aggregate1m(kBucket).Ok());
    auto rows = s->GetAggregates1m(kBucket, kBucket + 1, "h");
    ASSERT_TRUE(rows.Ok());
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_DOUBLE_EQ((*rows)[0].P95DurationMs, c.want) << "n=" << c.n;
  }
}

TEST(Aggregate1m, ReplacesTheMinuteAndLeavesEmptyMinutesAlone) {
  TestStore s;
  ASSERT_TRUE(s->StoreTrace(makeTrace("1", kBucket + 1, "h", 10)).Ok());
  ASSERT_TRUE(s->Aggregate1m(kBucket).Ok());
  ASSERT_TRUE(s->StoreTrace(makeTrace("2", kBucket + 2, "h", 50)).Ok());
  ASSERT_TRUE(s->Aggregate1m(kBucket).Ok());
  auto rows = s->GetAggregates1m(kBucket, kBucket + 60, "h");
  ASSERT_TRUE(rows.Ok());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].RequestCount, 2);
  EXPECT_DOUBLE_EQ((*rows)[0].P95DurationMs, 50);

  // A minute without traces inserts nothing and changes nothing.
  ASSERT_TRUE(s->Aggregate1m(kBucket + 60).Ok());
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM aggregates_1m"), 1);
}

TEST(GetAggregates1m, RangeHostAndOrder) {
  TestStore s;
  for (int m : {2, 0, 1}) {
    for (const char* host : {"x", "y"}) {
      ASSERT_TRUE(s->StoreTrace(makeTrace("t", kBucket + m * 60, host, 1)).Ok());
    }
    ASSERT_TRUE(s->Aggregate1m(kBucket + m * 60).Ok());
  }
  auto all = s->GetAggregates1m(kBucket, kBucket + 120, "");
  ASSERT_TRUE(all.Ok());
  ASSERT_EQ(all->size(), 4u);  // minutes 0 and 1; minute 2 is at the open end
  EXPECT_EQ((*all)[0].Bucket, kBucket);
  EXPECT_EQ((*all)[1].Bucket, kBucket);
  EXPECT_EQ((*all)[2].Bucket, kBucket + 60);
  auto one = s->GetAggregates1m(kBucket, kBucket + 180, "y");
  ASSERT_TRUE(one.Ok());
  ASSERT_EQ(one->size(), 3u);
  for (const auto& a : *one) EXPECT_EQ(a.Host, "y");
  auto none = s->GetAggregates1m(kBucket, kBucket + 180, "x%");  // exact, not a pattern
  ASSERT_TRUE(none.Ok());
  EXPECT_TRUE(none->empty());
}

// A trace with one child row of every kind.
intake::Trace withChildren(const std::string& id, int64_t ts) {
  intake::Trace t = makeTrace(id, ts, "h", 1);
  t.Queries = {{"SELECT 1", 1, 0, 0, 0, {}}};
  t.HTTPCalls = {{"http://x", 1, 200, 0, {}}};
  t.Marks = {{"m", 1}};
  t.Errors = {{"E", "e", 1}};
  return t;
}

int64_t childRows(TestStore& s) {
  int64_t n = 0;
  for (const char* table : {"queries", "http_calls", "marks", "errors"}) {
    n += s.count(std::string("SELECT COUNT(*) FROM ") + table);
  }
  return n;
}

TEST(Retention, PurgeOldTakesChildRowsAlong) {
  const int64_t now = 1700000000;
  TestStore s([now] { return now; }, 3);  // 4 traces to purge: two chunks
  for (int i = 0; i < 10; i++) {
    ASSERT_TRUE(s->StoreTrace(withChildren("t" + std::to_string(i), now - i * 3600)).Ok());
  }
  ASSERT_TRUE(s->Aggregate1m(now - 7200).Ok());
  ASSERT_TRUE(s->Aggregate1m(now).Ok());

  auto purged = s->PurgeOld(std::chrono::hours(5));  // deletes ages 6h..9h (older than 5h)
  ASSERT_TRUE(purged.Ok());
  EXPECT_EQ(*purged, 4);
  EXPECT_EQ(*s->GetTraceCount(), 6);
  EXPECT_EQ(childRows(s), 6 * 4);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM queries WHERE trace_id NOT IN (SELECT id FROM traces)"), 0);
  // Slow-query totals and alerts are never purged.
  EXPECT_EQ(s.count("SELECT exec_count FROM slow_queries"), 10);

  auto aggs = s->PurgeOldAggregates(std::chrono::hours(1));
  ASSERT_TRUE(aggs.Ok());
  EXPECT_EQ(*aggs, 1 + 9);  // one aggregates_1m row, and the route rows of nine minutes
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM aggregates_1m"), 1);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM route_stats_1m"), 1);
}

TEST(Retention, OldestFraction) {
  TestStore s({}, 1);  // one trace per transaction
  EXPECT_EQ(*s->PurgeOldestFraction(0.1), 0);  // nothing to delete
  // Ids 1..5; ids 2 and 4 share the oldest timestamp.
  for (int64_t ts : {300, 100, 200, 100, 400}) {
    ASSERT_TRUE(s->StoreTrace(withChildren("t" + std::to_string(ts), ts)).Ok());
  }
  auto purged = s->PurgeOldestFraction(0.1);  // 5 x 0.1 rounds down to 0: one trace goes
  ASSERT_TRUE(purged.Ok());
  EXPECT_EQ(*purged, 1);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM traces WHERE id = 2"), 0);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM traces WHERE id = 4"), 1);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM marks WHERE trace_id = 2"), 0);
  EXPECT_EQ(childRows(s), 4 * 4);

  EXPECT_EQ(*s->PurgeOldestFraction(0.5), 2);  // ids 4 (ts 100) and 3 (ts 200)
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM traces WHERE id IN (1, 5)"), 2);
  EXPECT_EQ(*s->GetTraceCount(), 2);
}

TEST(Retention, SizeCapPurgeSeesItsOwnEffect) {
  TestStore s({}, 7);
  auto empty = s->DBSizeBytes();
  ASSERT_TRUE(empty.Ok());
  EXPECT_EQ(*empty % 4096, 0);

  const std::string big(2000, 'q');
  std::vector<intake::Trace> batch;
  for (int i = 0; i < 400; i++) {
    intake::Trace t = withChildren("t" + std::to_string(i), i);
    t.Queries[0].SQL = big + std::to_string(i);
    batch.push_back(std::move(t));
  }
  ASSERT_EQ(s->StoreBatch(batch).Value(), 400);
  const int64_t full = *s->DBSizeBytes();
  ASSERT_GT(full, 400 * 2000);

  // The maintenance loop: up to 5 passes of a tenth each while over the cap.
  const int64_t cap = full * 8 / 10;
  int passes = 0;
  for (; passes < 5; passes++) {
    if (*s->DBSizeBytes() <= cap) break;
    ASSERT_GT(*s->PurgeOldestFraction(0.1), 0);
  }
  EXPECT_LT(passes, 5);
  EXPECT_LE(*s->DBSizeBytes(), cap);
  EXPECT_GT(*s->GetTraceCount(), 400 * 6 / 10);  // stopped once under the cap

  // The file itself keeps its pages for reuse.
  Db db = s.raw();
  EXPECT_GT(*db.QueryInt("PRAGMA freelist_count"), 0);
}

// Every table that grows with time is purged by age against the same cutoff, and ages at the
// edges of what a Duration holds neither wrap around nor delete everything.
TEST(Retention, AgePurgesOfEveryTableAtTheEdges) {
  const int64_t now = 1700000000;
  struct Case {
    const char* name;
    base::Duration age;
    int64_t left;  // of the rows aged 0, 1h, 2h and 50 years
  } cases[] = {
      {"one and a half hours", std::chrono::minutes(90), 2},
      {"a century", std::chrono::hours(24) * 36500, 4},
      {"the longest Duration", base::Duration::max(), 4},
      {"zero: everything older than now", base::Duration::zero(), 1},
      {"negative is taken as zero", -std::chrono::hours(1), 1},
  };
  for (const Case& tc : cases) {
    TestStore s([now] { return now; });
    int i = 0;
    for (int64_t ts : {now, now - 3600, now - 7200, now - int64_t{50} * 365 * 86400}) {
      intake::Trace t = withChildren("t" + std::to_string(ts), ts);
      t.Queries[0].SQL = "SELECT a FROM t" + std::to_string(i);  // a slow-query row of its own
      ASSERT_TRUE(s->StoreTrace(t).Ok());
      ASSERT_TRUE(s->Aggregate1m(ts - ts % 60).Ok());
      AlertEvent a;
      a.RuleName = "r";
      a.Metric = "m";
      a.Message = "x";
      a.CreatedAt = ts;
      ASSERT_TRUE(s->StoreAlert(a).Ok());
      i++;
    }
    ASSERT_TRUE(s->PurgeOld(tc.age).Ok()) << tc.name;
    ASSERT_TRUE(s->PurgeOldAggregates(tc.age).Ok()) << tc.name;
    ASSERT_TRUE(s->PurgeOldSlowQueries(tc.age).Ok()) << tc.name;
    ASSERT_TRUE(s->PurgeOldAlerts(tc.age).Ok()) << tc.name;
    EXPECT_EQ(*s->GetTraceCount(), tc.left) << tc.name;
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM slow_queries"), tc.left) << tc.name;
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM alerts"), tc.left) << tc.name;
    // The minute of `now` itself is already before the cutoff when the age is zero.
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM aggregates_1m"), tc.left == 1 ? 0 : tc.left)
        << tc.name;
  }
}

TEST(Retention, OldestRowsOfEachGroup) {
  TestStore s({}, 2);
  for (int i = 0; i < 10; i++) {
    intake::Trace t = withChildren("t" + std::to_string(i), 1000 - i);  // newest first
    t.Queries[0].SQL = "SELECT a FROM t" + std::to_string(i);
    ASSERT_TRUE(s->StoreTrace(t).Ok());
    ASSERT_TRUE(s->Aggregate1m((1000 - i) / 60 * 60 - 600 * i).Ok());
  }
  auto slow = s->PurgeOldestRows(TableGroup::kSlowQueries, 0.3);
  ASSERT_TRUE(slow.Ok()) << slow.Err().Message();
  EXPECT_EQ(*slow, 3);
  // The three last seen longest ago: the traces of timestamps 991..993.
  EXPECT_EQ(s.count("SELECT MIN(last_seen) FROM slow_queries"), 994);
  EXPECT_EQ(*s->GetTraceCount(), 10);  // other groups untouched

  const int64_t aggs = s.count("SELECT COUNT(*) FROM aggregates_1m");
  const int64_t oldest_kept = s.count(
      "SELECT bucket FROM aggregates_1m ORDER BY bucket ASC LIMIT 1 OFFSET 1");
  EXPECT_EQ(*s->PurgeOldestRows(TableGroup::kAggregates, 0.01), 1);  // at least one row
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM aggregates_1m"), aggs - 1);
  EXPECT_EQ(s.count("SELECT MIN(bucket) FROM aggregates_1m"), oldest_kept);

  EXPECT_EQ(*s->PurgeOldestRows(TableGroup::kAlerts, 0.5), 0);  // nothing to delete
  EXPECT_EQ(*s->PurgeOldestRows(TableGroup::kTraces, 1.0), 10);
  EXPECT_EQ(childRows(s), 0);
}

TEST(Retention, GroupBytesAndReclaimedSpace) {
  TestStore s({}, 50);
  std::vector<intake::Trace> batch;
  for (int i = 0; i < 300; i++) {
    intake::Trace t = withChildren("t" + std::to_string(i), i);
    // Letters, not digits, keep the fingerprints apart.
    t.Queries[0].SQL = "SELECT " + std::string(2000, 'q') + " FROM t" +
                       std::string(1, static_cast<char>('a' + i % 26)) +
                       std::string(1, static_cast<char>('a' + i / 26));
    batch.push_back(std::move(t));
  }
  ASSERT_EQ(s->StoreBatch(batch).Value(), 300);
  auto groups = s->GroupBytes();
  ASSERT_TRUE(groups.Ok()) << groups.Err().Message();
  const int64_t traces = (*groups)[static_cast<int>(TableGroup::kTraces)];
  const int64_t slow = (*groups)[static_cast<int>(TableGroup::kSlowQueries)];
  // Each query text is stored twice: in queries and as a slow-query sample.
  EXPECT_GT(traces, 300 * 2000);
  EXPECT_GT(slow, 300 * 2000);
  // The table and its two indexes, a page each.
  EXPECT_EQ((*groups)[static_cast<int>(TableGroup::kAlerts)], 3 * 4096);

  auto before = s->MeasureSize();
  ASSERT_TRUE(before.Ok());
  EXPECT_TRUE(before->CanShrink);  // a new database is created with incremental vacuum
  EXPECT_GT(before->WALBytes, 0);
  ASSERT_EQ(*s->PurgeOldestRows(TableGroup::kTraces, 1.0), 300);
  ASSERT_EQ(*s->PurgeOldestRows(TableGroup::kSlowQueries, 1.0), 300);
  auto purged = s->MeasureSize();
  EXPECT_LT(purged->UsedBytes, before->UsedBytes / 10);
  EXPECT_GT(purged->FreeBytes, 0);

  ASSERT_TRUE(s->ReclaimSpace().Ok());
  auto after = s->MeasureSize();
  EXPECT_EQ(after->FreeBytes, 0);
  EXPECT_EQ(after->WALBytes, 0);  // checkpointed and truncated
  EXPECT_EQ(after->FileBytes, after->UsedBytes);
  EXPECT_LT(after->FileBytes, before->UsedBytes / 10);
}

}  // namespace
}  // namespace storage
