// The metrics answer: process counters on every scrape, the database block cached for ten
// seconds of the API's clock.
#include <gtest/gtest.h>

#include "api/api.h"
#include "sim/trace_gen.h"
#include "temp_dir.h"

namespace api {
namespace {

std::string scrape(API& api) {
  Request r;
  r.method = "GET";
  r.path = r.target = "/metrics";
  Response resp = api.Serve(r);
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  return resp.body;
}

bool has(const std::string& body, const std::string& line) {
  return body.find(line) != std::string::npos;
}

TEST(Metrics, DatabaseBlockCachedForTenSeconds) {
  testsupport::TempDir dir;
  auto store = storage::OpenStorage(dir.File("t.db"));
  ASSERT_TRUE(store.Ok());
  auto api = NewAPI(**store, "");
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  api->SetClock([&] { return now; });

  std::string empty = scrape(*api);
  EXPECT_TRUE(has(empty,
                  "# HELP vembra_traces_total Total traces in database by level\n"
                  "# TYPE vembra_traces_total gauge\n# HELP vembra_requests_total"));
  EXPECT_TRUE(has(empty, "\nvembra_avg_duration_ms 0.00\n"));
  EXPECT_TRUE(has(empty, "\nvembra_uptime_seconds 0\n"));
  EXPECT_TRUE(has(empty, "\nvembra_info{version=\"0.15.8\"} 1\n"));

  sim::TraceGenerator gen(3);
  std::vector<intake::Trace> batch{gen.Next((*store)->NowUnix())};
  auto stored = (*store)->StoreBatch(batch);
  ASSERT_TRUE(stored.Ok()) << stored.Err().Message();
  ASSERT_EQ(*stored, 1);
  api->Ingest().traces += 7;

  now += std::chrono::seconds(5);
  std::string cached = scrape(*api);
  EXPECT_TRUE(has(cached, "\nvembra_requests_total 0\n"));   // the cached block
  EXPECT_TRUE(has(cached, "\nvembra_ingest_traces_total 7\n"));  // counters are live
  EXPECT_TRUE(has(cached, "\nvembra_uptime_seconds 5\n"));

  now += std::chrono::seconds(6);
  std::string fresh = scrape(*api);
  EXPECT_TRUE(has(fresh, "\nvembra_requests_total 1\n")) << fresh;
  EXPECT_TRUE(has(fresh, "vembra_traces_total{level=\"" + batch[0].Level + "\"} 1\n")) << fresh;
  EXPECT_TRUE(has(fresh, "\nvembra_domains_active 1\n"));
}

// Every distinct level text once became a series of its own (5,000 junk levels, 5,007 series).
// Texts outside the known set are stored as given and counted in one "other" series, and under
// one "other" key of the overview.
TEST(Metrics, UnknownLevelsShareOneSeries) {
  testsupport::TempDir dir;
  auto store = storage::OpenStorage(dir.File("t.db"));
  ASSERT_TRUE(store.Ok());
  auto api = NewAPI(**store, "");

  sim::TraceGenerator gen(5);
  std::vector<intake::Trace> batch;
  std::vector<std::string> levels = {"normal", "normal", "alert", "", "other", "Normal",
                                     "normal ", "summary\n", "\"}"};
  for (int i = 0; i < 300; i++) levels.push_back("junk-" + std::to_string(i));
  for (const auto& l : levels) {
    batch.push_back(gen.Next((*store)->NowUnix()));
    batch.back().Level = l;
  }
  auto stored = (*store)->StoreBatch(batch);
  ASSERT_TRUE(stored.Ok()) << stored.Err().Message();
  ASSERT_EQ(*stored, static_cast<int64_t>(levels.size()));

  const std::string body = scrape(*api);
  const std::string head = "# TYPE vembra_traces_total gauge\n";
  const size_t from = body.find(head);
  ASSERT_NE(from, std::string::npos);
  const size_t to = body.find("# HELP", from);
  EXPECT_EQ(body.substr(from + head.size(), to - from - head.size()),
            "vembra_traces_total{level=\"\"} 1\n"
            "vembra_traces_total{level=\"alert\"} 1\n"
            "vembra_traces_total{level=\"normal\"} 2\n"
            "vembra_traces_total{level=\"other\"} 305\n");

  // The overview folds them the same way (3,000 junk levels once made it 95 KB).
  Request r;
  r.method = "GET";
  r.path = "/api/v1/overview";
  r.target = "/api/v1/overview?window=60";
  r.query = {{"window", "60"}};
  Response overview = api->Serve(r);
  ASSERT_EQ(overview.status, 200) << overview.body;
  EXPECT_NE(overview.body.find(
                "\"level_counts\":{\"\":1,\"alert\":1,\"normal\":2,\"other\":305},"),
            std::string::npos)
      << overview.body;

  auto junk = (*store)->WithConnection([](storage::Db& db) {
    return db.QueryInt("SELECT COUNT(DISTINCT trace_level) FROM traces");
  });
  ASSERT_TRUE(junk.Ok());
  EXPECT_EQ(*junk, 308) << "levels are stored as given";
}

}  // namespace
}  // namespace api

namespace api {
namespace {

struct FixedCloud final : collector::CloudStatusProvider {
  collector::CloudStatus status;
  collector::CloudStatus CloudStatus() const override { return status; }
};

// The backlog the alerting rules watch: the shipper's figures as they are, read on every
// scrape, and all zero without a shipper.
TEST(Metrics, CloudBacklogFromTheShippersStatus) {
  testsupport::TempDir dir;
  auto store = storage::OpenStorage(dir.File("t.db"));
  ASSERT_TRUE(store.Ok());
  auto api = NewAPI(**store, "");
  const std::string off = scrape(*api);
  for (const char* line : {"\nvembra_cloud_enabled 0\n", "\nvembra_cloud_pending_traces 0\n",
                           "\nvembra_cloud_buffered_files 0\n", "\nvembra_cloud_buffered_bytes 0\n",
                           "\nvembra_cloud_dropped_traces_total 0\n"}) {
    EXPECT_TRUE(has(off, line)) << line;
  }

  auto cloud = std::make_shared<FixedCloud>();
  cloud->status.Enabled = true;
  cloud->status.PendingTraces = 12;
  cloud->status.BufferedFiles = 3;
  cloud->status.BufferedBytes = 5'000'000'000;  // beyond 32 bits
  cloud->status.DroppedTraces = 41;
  api->SetCloud(cloud);
  std::string on = scrape(*api);
  EXPECT_TRUE(has(on, "# TYPE vembra_cloud_dropped_traces_total counter\n"
                      "vembra_cloud_dropped_traces_total 41\n")) << on;
  for (const char* line : {"\nvembra_cloud_enabled 1\n", "\nvembra_cloud_pending_traces 12\n",
                           "\nvembra_cloud_buffered_files 3\n",
                           "\nvembra_cloud_buffered_bytes 5000000000\n"}) {
    EXPECT_TRUE(has(on, line)) << line;
  }
  cloud->status.BufferedFiles = 0;
  on = scrape(*api);
  EXPECT_TRUE(has(on, "\nvembra_cloud_buffered_files 0\n"));  // not cached like the database block
}

}  // namespace
}  // namespace api
