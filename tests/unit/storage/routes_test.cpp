// The route rows: the latency ladder's percentiles against the exact ones, its encoding, and the
// rows the trace writes leave (bounded per host and minute, in the traces' transaction, purged
// with the aggregates).
#include "storage/routes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "base/percentile.h"
#include "test_util.h"

namespace storage {
namespace {

using testutil::LogCapture;
using testutil::makeTrace;
using testutil::TempDir;
using testutil::TestStore;

// The value at 0-based position floor(pct n / 100) of the values sorted ascending: the rule of
// the system's 95th percentile (base/percentile.h) for any percentile.
double exactPercentile(std::vector<double> v, size_t pct) {
  std::sort(v.begin(), v.end());
  const size_t i = v.size() / 100 * pct + v.size() % 100 * pct / 100;
  if (pct == 95) {
    EXPECT_EQ(v[std::min(i, v.size() - 1)], base::P95OfSorted(v));
  }
  return v[std::min(i, v.size() - 1)];
}

void expectNear(double got, double exact, const std::string& what) {
  // The ladder's bound: (gamma - 1) / (gamma + 1), under 1 %.
  EXPECT_LE(std::abs(got - exact), exact * 0.01 + 1e-12)
      << what << ": got " << got << ", exact " << exact;
}

TEST(LatencyHistogram, MergedPercentilesStayWithinOnePercentOfTheExactValues) {
  std::mt19937_64 rng(7);
  struct Shape {
    const char* name;
    std::function<double()> draw;
  };
  std::lognormal_distribution<double> web(std::log(180.0), 0.7);
  std::uniform_real_distribution<double> flat(0.2, 40.0);
  std::exponential_distribution<double> fast(1 / 3.0);
  Shape shapes[] = {
      {"web", [&] { return web(rng); }},
      {"flat", [&] { return flat(rng); }},
      {"fast", [&] { return fast(rng) + 0.01; }},
      // A long tail: most requests quick, a few minutes long.
      {"tail",
       [&] { return rng() % 50 == 0 ? 30000.0 + static_cast<double>(rng() % 90000) : web(rng); }},
  };
  for (const Shape& shape : shapes) {
    for (size_t n : {1u, 2u, 19u, 20u, 21u, 100u, 101u, 5000u}) {
      std::vector<double> values;
      // Minutes of up to 37 values each, encoded and merged as a window read does.
      LatencyHistogram window;
      LatencyHistogram minute;
      double max = 0;
      for (size_t i = 0; i < n; i++) {
        values.push_back(shape.draw());
        max = std::max(max, values.back());
        minute.Add(values.back());
        if (i % 37 == 36 || i + 1 == n) {
          ASSERT_TRUE(window.MergeEncoded(minute.Encode()));
          minute = LatencyHistogram();
        }
      }
      ASSERT_EQ(window.Count(), n);
      const auto p = window.Summary(max);
      const std::string what = std::string(shape.name) + " n=" + std::to_string(n);
      expectNear(p.p50, exactPercentile(values, 50), what + " p50");
      expectNear(p.p95, exactPercentile(values, 95), what + " p95");
      expectNear(p.p99, exactPercentile(values, 99), what + " p99");
    }
  }
}

TEST(LatencyHistogram, EdgesAndDamagedValues) {
  LatencyHistogram h;
  for (double v : {0.0, -5.0, std::nan(""), 1e12}) h.Add(v);
  EXPECT_EQ(h.Count(), 4u);
  const std::string blob = h.Encode();
  LatencyHistogram back;
  ASSERT_TRUE(back.MergeEncoded(blob));
  EXPECT_EQ(back.Encode(), blob);
  EXPECT_EQ(back.Summary(1e12).p99,
            std::min(LatencyHistogram::ValueOf(LatencyHistogram::kBuckets - 1), 1e12));

  // Each damaged form is refused whole and adds nothing.
  const std::string damaged[] = {
      "",                                                                   // no version
      std::string("\x02\x01\x01", 3),                                       // unknown version
      blob.substr(0, blob.size() - 1),                                      // cut inside a pair
      std::string("\x01\x05\x00", 3),                                       // a zero count
      std::string("\x01\x01\x01\x00\x01", 5),                               // the same bucket twice
      std::string("\x01\xff\x7f\x01", 4),                                   // past the last bucket
      std::string("\x01\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", 12),  // varint too long
  };
  for (const std::string& d : damaged) {
    LatencyHistogram x;
    x.Add(10);
    EXPECT_FALSE(x.MergeEncoded(d)) << testing::PrintToString(d);
    EXPECT_EQ(x.Count(), 1u);
  }
}

// The rows of route_stats_1m as "bucket host method route requests errors", in key order.
std::vector<std::string> routeRows(const std::string& path) {
  std::vector<std::string> out;
  auto opened = Db::Open(path);
  EXPECT_TRUE(opened.Ok());
  Db db = std::move(*opened);
  auto st = EachRow(db,
                    "SELECT bucket, host, method, route, request_count, error_count FROM "
                    "route_stats_1m ORDER BY bucket, host, method, route",
                    {}, [&](const Stmt& r) {
                      out.push_back(std::to_string(r.Int(0)) + " " + r.Text(1) + " " + r.Text(2) +
                                    " " + r.Text(3) + " " + std::to_string(r.Int(4)) + " " +
                                    std::to_string(r.Int(5)));
                    });
  EXPECT_TRUE(st.Ok());
  return out;
}

intake::Trace hit(const std::string& id, int64_t ts, const std::string& host,
                  const std::string& uri, int status = 200) {
  intake::Trace t = makeTrace(id, ts, host, 10);
  t.URI = uri;
  t.Status = static_cast<uint16_t>(status);
  return t;
}

TEST(RouteRows, AtMostTheLimitPerHostAndMinuteTheRestUnderOther) {
  TempDir dir;
  StorageOptions opts;
  opts.route_limit = 3;
  auto s = OpenStorage(dir.file("t.db"), opts);
  ASSERT_TRUE(s.Ok()) << s.Err().Message();
  Storage& st = **s;
  std::vector<intake::Trace> batch;
  // One minute of host a: five routes (two requests of /p/{id}), one of them an error.
  for (const char* uri : {"/a", "/b", "/p/1", "/p/2", "/c", "/d"})
    batch.push_back(hit(uri, 120, "a", uri));
  batch.back().Status = 503;
  batch.push_back(hit("b1", 150, "b", "/a"));
  batch.push_back(hit("a-next-minute", 180, "a", "/z"));
  ASSERT_EQ(*st.StoreBatch(batch), 8);

  // The routes of a minute are taken in key order within one transaction: /a, /b, /c fit.
  EXPECT_EQ(routeRows(dir.file("t.db")), (std::vector<std::string>{
                                             "120 a * other 3 1",
                                             "120 a GET /a 1 0",
                                             "120 a GET /b 1 0",
                                             "120 a GET /c 1 0",
                                             "120 b GET /a 1 0",
                                             "180 a GET /z 1 0",
                                         }));

  // Later transactions add to the routes that have a row; new ones of a full minute go to other,
  // whether they come by batch, one by one or from an agent.
  ASSERT_EQ(*st.StoreBatch({hit("x1", 130, "a", "/b"), hit("x2", 131, "a", "/new")}), 2);
  ASSERT_TRUE(st.StoreTrace(hit("x3", 132, "a", "/other-new")).Ok());
  const std::vector<intake::Trace> agent{hit("x4", 133, "a", "/c?q=1")};
  ASSERT_TRUE(st.StoreIngest({{&agent, ""}}).Ok());
  EXPECT_EQ(routeRows(dir.file("t.db")), (std::vector<std::string>{
                                             "120 a * other 5 1",
                                             "120 a GET /a 1 0",
                                             "120 a GET /b 2 0",
                                             "120 a GET /c 2 0",
                                             "120 b GET /a 1 0",
                                             "180 a GET /z 1 0",
                                         }));
}

TEST(RouteRows, OnlyTheTracesKeptAreCountedAndAFailingUpsertKeepsTheTraces) {
  TestStore s;
  {
    Db db = s.raw();
    ASSERT_TRUE(db.Exec("CREATE TRIGGER boom BEFORE INSERT ON marks WHEN NEW.name = 'boom' "
                        "BEGIN SELECT RAISE(ABORT, 'mark refused'); END")
                    .Ok());
  }
  std::vector<intake::Trace> batch{hit("t1", 60, "h", "/x/1"), hit("t2", 61, "h", "/x/2"),
                                   hit("t3", 62, "h", "/x/3")};
  batch[1].Marks = {{"boom", 1}};
  {
    LogCapture log;
    ASSERT_EQ(*s->StoreBatch(batch), 2);
  }
  EXPECT_EQ(routeRows(s.path), (std::vector<std::string>{"60 h GET /x/{id} 2 0"}));

  {
    Db db = s.raw();
    ASSERT_TRUE(db.Exec("CREATE TRIGGER refuse BEFORE INSERT ON route_stats_1m "
                        "BEGIN SELECT RAISE(ABORT, 'route refused'); END")
                    .Ok());
  }
  LogCapture log;
  ASSERT_EQ(*s->StoreBatch({hit("t4", 120, "h", "/y"), hit("t5", 60, "h", "/x/5")}), 2);
  EXPECT_NE(log.Text().find("Warning: route rows not written: route refused"), std::string::npos)
      << log.Text();
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM traces"), 4);
  // Nothing of the failed fold is left half-written: the existing row kept its count.
  EXPECT_EQ(routeRows(s.path), (std::vector<std::string>{"60 h GET /x/{id} 2 0"}));
}

TEST(RouteRows, PurgedWithTheAggregatesAndBySize) {
  const int64_t now = 10 * 86400;
  TestStore s([&] { return now; });
  std::vector<intake::Trace> batch;
  for (int64_t day = 0; day < 10; day++)
    batch.push_back(hit("d" + std::to_string(day), day * 86400 + 5, "h", "/"));
  ASSERT_EQ(*s->StoreBatch(batch), 10);
  ASSERT_EQ(s.count("SELECT COUNT(*) FROM route_stats_1m"), 10);

  auto purged = s->PurgeOldAggregates(std::chrono::hours(24 * 3));
  ASSERT_TRUE(purged.Ok()) << purged.Err().Message();
  EXPECT_EQ(*purged, 7);  // days 0 to 6 (no aggregates_1m rows were made)
  EXPECT_EQ(s.count("SELECT MIN(bucket) FROM route_stats_1m"), 7 * 86400);

  EXPECT_EQ(*s->PurgeOldestRows(TableGroup::kRoutes, 0.34), 1);  // whole oldest minutes
  EXPECT_EQ(s.count("SELECT MIN(bucket) FROM route_stats_1m"), 8 * 86400);
  auto groups = s->GroupBytes();
  ASSERT_TRUE(groups.Ok());
  EXPECT_GT((*groups)[static_cast<int>(TableGroup::kRoutes)], 0);
}

TEST(RouteRows, ReadBackMergedOverAWindowAndAsASeries) {
  TestStore s;
  std::vector<intake::Trace> batch;
  for (int i = 0; i < 6; i++) {
    intake::Trace t = hit("r" + std::to_string(i), 600 + i * 30, "shop.example.com",
                          "/cart/" + std::to_string(i));
    t.DurationMs = 10.0 * (i + 1);
    t.DBMs = 1;
    batch.push_back(t);
  }
  batch.push_back(hit("other-host", 600, "blog.example.org", "/cart/1"));
  ASSERT_EQ(*s->StoreBatch(batch), 7);

  Db db = s.raw();
  auto all = ReadRoutes(db, 600, 1000, {}, "");
  ASSERT_TRUE(all.Ok());
  ASSERT_EQ(all->size(), 2u);
  const RouteCounts& cart = all->at(RouteKey{"shop.example.com", "GET", "/cart/{id}"});
  EXPECT_EQ(cart.requests, 6);
  EXPECT_DOUBLE_EQ(cart.total_ms, 210);
  EXPECT_DOUBLE_EQ(cart.db_ms, 6);
  EXPECT_DOUBLE_EQ(cart.max_ms, 60);
  // The restriction and the domain filter narrow the window alike.
  EXPECT_EQ(ReadRoutes(db, 600, 1000, HostRestriction{{"example.org"}}, "")->size(), 1u);
  EXPECT_EQ(ReadRoutes(db, 600, 1000, {}, "SHOP")->size(), 1u);
  EXPECT_EQ(ReadRoutes(db, 660, 1000, {}, "")->size(), 1u);  // the second minute only

  auto series = ReadRouteSeries(db, {"shop.example.com", "GET", "/cart/{id}"}, 0, 1000, 120);
  ASSERT_TRUE(series.Ok());
  ASSERT_EQ(series->size(), 2u);
  EXPECT_EQ((*series)[0].first, 600);
  EXPECT_EQ((*series)[0].second.requests, 4);  // minutes 600 and 660
  EXPECT_EQ((*series)[1].first, 720);
  EXPECT_EQ((*series)[1].second.requests, 2);
  auto one = ReadRouteSeries(db, {"shop.example.com", "GET", "/cart/{id}"}, 0, 660, 0);
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].second.requests, 2);
}

}  // namespace
}  // namespace storage
