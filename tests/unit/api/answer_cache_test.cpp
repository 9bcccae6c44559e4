// Shared answers of the overview and domain list: reused for a second and only for the same
// request under the same restriction, and with the same numbers as the statements give over
// the older indexes.
#include <gtest/gtest.h>

#include <ctime>
#include <future>
#include <stdexcept>
#include <thread>

#include "api/answer_cache.h"
#include "api/api.h"
#include "api/token.h"
#include "base/clock.h"
#include "base/json_writer.h"
#include "sim/trace_gen.h"
#include "temp_dir.h"

namespace api {
namespace {

Response body(std::string text) {
  Response r;
  r.body = std::move(text);
  return r;
}

TEST(AnswerCache, FreshForASecondThenTheLastAnswerWhileTheNextIsComputed) {
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  AnswerCache cache([&] { return now; });
  int computed = 0;
  auto answer = [&](std::string text) {
    return [&computed, text] {
      computed++;
      return body(text);
    };
  };
  EXPECT_EQ(cache.Get("a", answer("1")).body, "1");
  now += AnswerCache::kFresh - std::chrono::milliseconds(1);
  EXPECT_EQ(cache.Get("a", answer("2")).body, "1");
  EXPECT_EQ(cache.Get("b", answer("3")).body, "3");
  EXPECT_EQ(computed, 2);
  now += std::chrono::milliseconds(1);
  EXPECT_EQ(cache.Get("a", answer("4")).body, "4");
  EXPECT_EQ(computed, 3);

  // While the next answer of a stale key is computed, others get the last one at once.
  now += AnswerCache::kFresh;
  std::promise<void> started, release;
  std::thread refresher([&] {
    EXPECT_EQ(cache.Get("a",
                        [&] {
                          started.set_value();
                          release.get_future().wait();
                          return body("5");
                        })
                  .body,
              "5");
  });
  started.get_future().wait();
  EXPECT_EQ(cache.Get("a", answer("6")).body, "4");
  release.set_value();
  refresher.join();
  EXPECT_EQ(cache.Get("a", answer("7")).body, "5");
  EXPECT_EQ(computed, 3);

  // A failed computation is not kept.
  EXPECT_THROW(cache.Get("c", []() -> Response { throw std::runtime_error("boom"); }),
               std::runtime_error);
  EXPECT_EQ(cache.Get("c", answer("8")).body, "8");
}

constexpr int64_t kNow = 1765790400;
const std::string kSecret = "s3cret";

std::string bearer(const std::string& role, const std::vector<std::string>& domains) {
  auto t = GenerateToken(kSecret, "u", role, domains, ::time(nullptr) + 3600, 0);
  EXPECT_TRUE(t.Ok());
  return "Bearer " + *t;
}

std::string get(API& api, const std::string& target, const std::string& auth) {
  Request r;
  r.method = "GET";
  r.version = "HTTP/1.1";
  r.remote_addr = "127.0.0.1:5000";
  r.target = target;
  auto q = target.find('?');
  r.path = target.substr(0, q);
  if (q != std::string::npos) r.query = ParseQuery(target.substr(q + 1));
  r.headers = {{"Authorization", auth}};
  Response resp = api.Serve(r);
  EXPECT_EQ(resp.status, 200) << target << ": " << resp.body;
  return resp.body;
}

struct Fixture {
  testsupport::TempDir dir;
  std::unique_ptr<storage::Storage> store;
  std::unique_ptr<API> api;
  sim::TraceGenerator gen{5};

  std::chrono::steady_clock::time_point now =
      std::chrono::steady_clock::time_point{} + std::chrono::hours(1);

  base::FakeClock storeClock{kNow};

  Fixture() {
    storage::StorageOptions opts;
    opts.clock = &storeClock;
    auto s = storage::OpenStorage(dir.File("t.db"), opts);
    EXPECT_TRUE(s.Ok());
    store = std::move(*s);
    EXPECT_TRUE(store->OpenReadPool(dir.File("t.db"), 2).Ok());
    api = NewAPI(*store, kSecret);
    api->SetClock([this] { return now; });
  }
  void add(const std::string& host, double ms, int64_t ts) {
    intake::Trace t = gen.Next(ts);
    t.Host = host;
    t.DurationMs = ms;
    auto stored = store->StoreBatch({t});
    ASSERT_TRUE(stored.Ok()) << stored.Err().Message();
    ASSERT_EQ(*stored, 1);
  }
};

TEST(AnswerCache, AnswersKeyedByTheRestrictionAndRenewedAfterASecond) {
  Fixture f;
  const std::string admin = bearer("admin", {});
  const std::string shop = bearer("user", {"shop.example"});
  f.add("shop.example", 10, kNow - 30);
  f.add("blog.example", 20, kNow - 20);

  for (const char* target : {"/api/v1/overview", "/api/v1/domains"}) {
    SCOPED_TRACE(target);
    const bool overview = std::string(target) == "/api/v1/overview";
    auto total = [&](int n) {
      return overview ? "\"total_requests\":" + std::to_string(n) + ","
                      : "\"count\":" + std::to_string(n) + "}";
    };
    EXPECT_NE(get(*f.api, target, admin).find(total(2)), std::string::npos);
    // Same request, same second: another restriction is another answer.
    EXPECT_NE(get(*f.api, target, shop).find(total(1)), std::string::npos);
    EXPECT_NE(get(*f.api, target, admin).find(total(2)), std::string::npos);
    // A trace stored meanwhile shows once the answer is a second old.
    f.add(overview ? "blog.example" : "news.example", 30, kNow - 10);
    EXPECT_NE(get(*f.api, target, admin).find(total(2)), std::string::npos);
    f.now += AnswerCache::kFresh;
    EXPECT_NE(get(*f.api, target, admin).find(total(3)), std::string::npos);
    EXPECT_NE(get(*f.api, target, shop).find(total(1)), std::string::npos);
  }
}

// Averages are sums divided by counts, and a floating-point sum depends on the order of its
// terms: the window index must visit the rows in the order the timestamp and host indexes did.
TEST(AnswerCache, AveragesMatchTheTimestampAndHostOrder) {
  Fixture f;
  const std::string admin = bearer("admin", {});
  const char* hosts[] = {"a.example", "b.example", "c.example"};
  for (int i = 0; i < 600; i++) {
    // Magnitudes far apart, and a dozen traces of mixed hosts and durations in each second, so
    // that any other order of summing gives another last digit.
    double ms = (i % 7 == 0) ? 123456789.123 + i : 0.1 * (i % 13) + 1e-3 * i;
    f.add(hosts[(i * 7) % 3], ms, kNow - 3000 + (i * 37) % 50);
  }
  auto avg = [&](const std::string& sql) {
    std::vector<double> out;
    f.store->WithConnection([&](storage::Db& db) {
      (void)storage::EachRow(db, sql, {kNow - 3600}, [&](const storage::Stmt& s) {
        out.push_back(s.Double(0));
      });
      return 0;
    });
    return out;
  };
  auto old_overall = avg("SELECT AVG(duration_ms) FROM traces INDEXED BY idx_traces_timestamp "
                         "WHERE timestamp >= ?");
  auto by_value = avg("SELECT AVG(d) FROM (SELECT duration_ms AS d FROM traces WHERE "
                      "timestamp >= ? ORDER BY duration_ms)");
  ASSERT_EQ(old_overall.size(), 1u);
  ASSERT_NE(old_overall, by_value) << "the fixture does not depend on the order of summing";
  std::string overview = get(*f.api, "/api/v1/overview", admin);
  EXPECT_NE(overview.find("\"avg_duration_ms\":" + base::FormatJSONFloat(old_overall[0]) + ","),
            std::string::npos)
      << overview;

  auto old_hosts = avg("SELECT AVG(duration_ms) FROM traces INDEXED BY idx_traces_host_ts "
                       "WHERE timestamp >= ? AND host != '' GROUP BY host ORDER BY host");
  ASSERT_EQ(old_hosts.size(), 3u);
  std::string domains = get(*f.api, "/api/v1/domains", admin);
  for (size_t h = 0; h < 3; h++) {
    EXPECT_NE(domains.find(std::string("\"host\":\"") + hosts[h] + "\",\"requests\":200," +
                           "\"avg_duration_ms\":" + base::FormatJSONFloat(old_hosts[h]) + ","),
              std::string::npos)
        << hosts[h] << " in " << domains;
  }
}

}  // namespace
}  // namespace api
