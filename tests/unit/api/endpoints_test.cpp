// The endpoint answers over fixture traces whose percentiles are known: every route's figures
// against the exact values over the raw traces, one route's series, the "other" route at the
// limit, the slowest requests from the server, and the token's restriction on each of them.
#include <gtest/gtest.h>
#include <simdjson.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>

#include "api/api.h"
#include "api/token.h"
#include "base/clock.h"
#include "temp_dir.h"

namespace api {
namespace {

// Stores generated traces in a temporary database under a fixed clock, asks the API for its
// answers through Serve, and compares the JSON with figures worked out from the same traces in
// memory. Fixture::add keeps each trace for storage and also books it under its expected route, so
// store_all has to run before the first get. Most tests share the one fixture built by traffic()
// and only read it; the route limit test builds its own. Counts must match exactly, while
// percentiles may be off by up to 1 %.
constexpr int64_t kNow = 1800000000;  // a whole minute
constexpr const char* kSecret = "endpoints-test-secret";

// Only the wall time is pinned, so that windows ending now always cover the same traces. Monotonic
// time and waits go to the real clock, since a wait against a frozen one would not reach its
// deadline.
class FixedClock : public base::Clock {
 public:
  WallTime Now() const override { return WallTime(std::chrono::seconds(kNow)); }
  MonoTime Monotonic() const override { return base::RealClock().Monotonic(); }
  bool WaitUntil(std::stop_token st, MonoTime deadline) const override {
    return base::RealClock().WaitUntil(st, deadline);
  }
};

// The value at 0-based position floor(pct n / 100) of the values sorted ascending.
double exact(std::vector<double> v, size_t pct) {
  // The vector is taken by value because sorting would otherwise reorder the caller's data.
  std::sort(v.begin(), v.end());
  // Splitting n into hundreds and a remainder gives floor(pct n / 100) without multiplying the
  // full size: 30 values at 95 give 0 + 2850 / 100 = 28. The list must not be empty, or size() - 1
  // would wrap around.
  return v[std::min(v.size() / 100 * pct + v.size() % 100 * pct / 100, v.size() - 1)];
}

// What the fixture wrote of one route in one window, to compare the answers with.
struct Raw {
  std::vector<double> ms;
  int64_t errors = 0;
  double db_ms = 0;
  double total() const {
    double t = 0;
    for (double v : ms) t += v;
    return t;
  }
};

// Members are destroyed in reverse order, so the API goes before the store it was made from, and
// the store before its clock and directory. Keep them declared in this order.
struct Fixture {
  testsupport::TempDir dir;
  FixedClock clock;
  std::unique_ptr<storage::Storage> store;
  std::unique_ptr<API> api;
  // By "host method route", the current window and the one before.
  std::map<std::string, Raw> now, before;
  // In the order added, which is also the order stored: entry i is expected to get row id i + 1.
  std::vector<intake::Trace> traces;

  explicit Fixture(int64_t route_limit = 0) {
    storage::StorageOptions opts;
    // The storage gets the address of the fixture's own clock, so a fixture must stay where it was
    // built.
    opts.clock = &clock;
    opts.passwd_path = dir.File("no-passwd");
    opts.route_limit = route_limit;
    auto st = storage::OpenStorage(dir.File("t.db"), opts);
    EXPECT_TRUE(st.Ok()) << st.Err().Message();
    store = std::move(*st);
    api = NewAPI(*store, kSecret);
  }

  // The expected route goes only into the key of the raw figures. The trace carries just the URI,
  // so the answers match only if the server derives the same route, such as /product/{id} from
  // /product/17?ref=x.
  void add(const std::string& host, const std::string& method, const std::string& uri,
           const std::string& route, int64_t ts, double ms, int status = 200, int64_t db = 0) {
    intake::Trace t;
    t.ID = "t" + std::to_string(traces.size());
    t.Ts = ts;
    t.Host = host;
    t.Method = method;
    t.URI = uri;
    t.Status = static_cast<uint16_t>(status);
    t.DurationMs = ms;
    // A fixed quarter of the duration makes the database share 25 % for every route, whatever its
    // spread.
    t.DBMs = ms * 0.25;
    t.DBCount = static_cast<uint16_t>(db);
    t.Level = "summary";
    traces.push_back(t);
    // A trace exactly 3600 seconds old belongs to the current window; anything older counts as the
    // hour before.
    Raw& raw = (ts >= kNow - 3600 ? now : before)[host + " " + method + " " + route];
    raw.ms.push_back(ms);
    raw.db_ms += t.DBMs;
    if (status >= 500) raw.errors++;
  }

  // The count must equal the number of traces, so none was dropped. Storing them in one batch into
  // an empty store is what makes the row ids predictable.
  void store_all() {
    auto n = store->StoreBatch(traces);
    ASSERT_TRUE(n.Ok());
    ASSERT_EQ(*n, static_cast<int>(traces.size()));
  }

  // Without domains the token is an admin's and sees everything; with domains it is a user's,
  // limited to them. Path and query are split here because Serve takes a request that is already
  // parsed.
  Response get(const std::string& target, const std::vector<std::string>& domains = {}) {
    Request r;
    r.method = "GET";
    r.target = target;
    r.remote_addr = "127.0.0.1:40000";
    r.headers = {{"Host", "localhost"}};
    const size_t q = target.find('?');
    r.path = target.substr(0, q);
    if (q != std::string::npos) r.query = ParseQuery(target.substr(q + 1));
    auto token = GenerateToken(kSecret, "t", domains.empty() ? "admin" : "user", domains, 0, 0);
    EXPECT_TRUE(token.Ok());
    r.headers.emplace_back("Authorization", "Bearer " + *token);
    return api->Serve(r);
  }
};

// Two shops' routes over two hours: the product route has a known spread of durations, twice
// the traffic and about twice the time of the hour before; the feed is new this hour.
Fixture& traffic() {
  // Built on the first call and shared by later tests, so a test that added traces would change
  // the figures the others expect.
  static Fixture* f = [] {
    auto* fx = new Fixture();
    // The fixed seed gives the same durations on every run. The median is 120 ms, and the long
    // tail keeps p50, p95 and p99 well apart.
    std::mt19937_64 rng(11);
    std::lognormal_distribution<double> spread(std::log(120.0), 0.8);
    for (int i = 0; i < 1000; i++) {
      // Runs from kNow - 3600, the very edge of the window, to kNow - 4, so all 1000 fall into the
      // current hour.
      const int64_t ts = kNow - 3600 + i * 3600 / 1000;
      // Every fiftieth request fails, 20 of 1000 or 2 %. Query counts cycle through 0 to 39 and so
      // repeat, which makes ties for the sort by queries.
      fx->add("shop.example.com", "GET", "/product/" + std::to_string(rng() % 5000) + "?ref=x",
              "/product/{id}", ts, spread(rng), i % 50 == 7 ? 503 : 200, i % 40);
    }
    // The last of these lies at kNow - 7200 + 3493, still before the current hour. Half as many
    // requests at half the duration make the rate change exactly 100 % and p95 roughly double.
    for (int i = 0; i < 500; i++) {
      fx->add("shop.example.com", "GET", "/product/" + std::to_string(i), "/product/{id}",
              kNow - 7200 + i * 7, spread(rng) / 2);
    }
    for (int i = 0; i < 30; i++) {
      fx->add("shop.example.com", "POST", "/cart/", "/cart/", kNow - 1800 + i * 60, 40.0 + i);
    }
    // These end at kNow - 581, so a five-minute window misses the feed altogether.
    for (int i = 0; i < 20; i++) {
      fx->add("blog.example.org", "GET", "/feed/", "/feed/", kNow - 600 + i, 5.0 + i, 200);
    }
    fx->store_all();
    return fx;
  }();
  return *f;
}

// The returned element points into the parser's memory, so the next parse with the same parser
// invalidates it. Finish with one answer before parsing another.
simdjson::dom::element parse(simdjson::dom::parser& p, const Response& r) {
  EXPECT_EQ(r.status, 200) << r.body;
  auto doc = p.parse(r.body);
  EXPECT_EQ(doc.error(), simdjson::SUCCESS) << r.body;
  return doc.value_unsafe();
}

// The tolerance is relative, plus a tiny absolute part without which a wanted 0, such as the error
// rate of a route without errors, would leave no room for rounding.
void expectWithin(double got, double want, double rel, const std::string& what) {
  EXPECT_LE(std::abs(got - want), std::abs(want) * rel + 1e-9)
      << what << ": got " << got << ", want " << want;
}

TEST(EndpointsApi, EveryRouteAgainstTheRawTraces) {
  Fixture& f = traffic();
  simdjson::dom::parser p;
  auto doc = parse(p, f.get("/api/v1/endpoints"));
  EXPECT_EQ(int64_t(doc["count"]), 3);
  EXPECT_EQ(int64_t(doc["window_minutes"]), 60);
  EXPECT_EQ(std::string_view(doc["sort_by"]), "impact");

  // The impact of a route is its share of this sum, the time of all routes in the current window.
  double all_ms = 0;
  for (const auto& [key, raw] : f.now) all_ms += raw.total();
  // Compared as a list, so the order of the fields is checked along with their names.
  const std::vector<std::string_view> keys = {
      "host",           "method",       "route",      "requests",       "rpm",
      "error_rate_pct", "p50_ms",       "p95_ms",     "p99_ms",         "avg_ms",
      "max_ms",         "db_share_pct", "impact_pct", "p95_change_pct", "rpm_change_pct"};
  std::vector<std::string> order;
  for (auto item : doc["endpoints"].get_array()) {
    std::vector<std::string_view> got_keys;
    for (auto field : item.get_object()) got_keys.push_back(field.key);
    EXPECT_EQ(got_keys, keys);
    const std::string key = std::string(std::string_view(item["host"])) + " " +
                            std::string(std::string_view(item["method"])) + " " +
                            std::string(std::string_view(item["route"]));
    order.push_back(key);
    ASSERT_TRUE(f.now.count(key)) << key;
    const Raw& raw = f.now.at(key);
    const auto n = static_cast<double>(raw.ms.size());
    EXPECT_EQ(int64_t(item["requests"]), static_cast<int64_t>(raw.ms.size())) << key;
    expectWithin(double(item["rpm"]), n / 60, 1e-12, key + " rpm");
    expectWithin(double(item["error_rate_pct"]), static_cast<double>(raw.errors) / n * 100, 1e-12,
                 key + " errors");
    // The stated error of the latency ladder: under 1 % of the exact value.
    expectWithin(double(item["p50_ms"]), exact(raw.ms, 50), 0.01, key + " p50");
    expectWithin(double(item["p95_ms"]), exact(raw.ms, 95), 0.01, key + " p95");
    expectWithin(double(item["p99_ms"]), exact(raw.ms, 99), 0.01, key + " p99");
    expectWithin(double(item["avg_ms"]), raw.total() / n, 1e-12, key + " avg");
    // The maximum has to be the exact value, not one rounded like the percentiles.
    EXPECT_EQ(double(item["max_ms"]), *std::max_element(raw.ms.begin(), raw.ms.end())) << key;
    expectWithin(double(item["db_share_pct"]), 25, 1e-9, key + " db share");
    expectWithin(double(item["impact_pct"]), raw.total() / all_ms * 100, 1e-9, key + " impact");

    // A route with no traffic in the hour before has nothing to be compared with, so its changes
    // are null rather than 0.
    auto prev = f.before.find(key);
    if (prev == f.before.end()) {
      EXPECT_TRUE(item["p95_change_pct"].is_null()) << key;
      EXPECT_TRUE(item["rpm_change_pct"].is_null()) << key;
      continue;
    }
    // If p95 doubled, the ratio of 2 can be off by about 2 % of itself when both ends are off by 1
    // %. That is 4 points of change, and 2.1 * 2 = 4.2 allows for it.
    const double p95 = exact(raw.ms, 95), p95_before = exact(prev->second.ms, 95);
    // Both ends within 1 %: the change within about 2 % of the previous p95.
    EXPECT_NEAR(double(item["p95_change_pct"]), (p95 - p95_before) / p95_before * 100,
                2.1 * p95 / p95_before)
        << key;
    EXPECT_DOUBLE_EQ(double(item["rpm_change_pct"]), 100) << key;  // 1000 against 500
  }
  // Impact first: the product route takes most of the time, the feed least.
  EXPECT_EQ(order, (std::vector<std::string>{"shop.example.com GET /product/{id}",
                                             "shop.example.com POST /cart/",
                                             "blog.example.org GET /feed/"}));
}

TEST(EndpointsApi, SortPagesAndFilters) {
  Fixture& f = traffic();
  // An unknown sort falls back to impact, and the answer names the one used. The domain filter
  // ignores case and takes in subdomains, so EXAMPLE.ORG finds blog.example.org.
  struct Case {
    std::string query;
    std::string sort_by;
    std::vector<std::string> routes;
  } cases[] = {
      {"sort=requests", "requests", {"/product/{id}", "/cart/", "/feed/"}},
      {"sort=p95", "p95", {"/product/{id}", "/cart/", "/feed/"}},
      {"sort=p99&limit=1&offset=1", "p99", {"/cart/"}},
      {"sort=errors&limit=1", "errors", {"/product/{id}"}},
      {"sort=bogus&domain=EXAMPLE.ORG", "impact", {"/feed/"}},
      {"domain=nowhere", "impact", {}},
      {"window=5", "impact", {"/product/{id}", "/cart/"}},
      {"offset=5", "impact", {}},
  };
  for (const Case& c : cases) {
    simdjson::dom::parser p;
    const Response r = f.get("/api/v1/endpoints?" + c.query);
    auto doc = parse(p, r);
    std::vector<std::string> routes;
    for (auto item : doc["endpoints"].get_array()) {
      routes.emplace_back(std::string_view(item["route"]));
    }
    EXPECT_EQ(routes, c.routes) << c.query;
    EXPECT_EQ(std::string_view(doc["sort_by"]), c.sort_by) << c.query;
    // The count is that of the rows on this page, so limit=1 gives 1 however many routes there
    // are.
    EXPECT_EQ(int64_t(doc["count"]), static_cast<int64_t>(c.routes.size())) << c.query;
    // An empty result has to be written as an empty array, not as null.
    if (c.routes.empty()) {
      EXPECT_NE(r.body.find("\"endpoints\":[]"), std::string::npos) << r.body;
    }
  }
}

TEST(EndpointsApi, SeriesOfOneRoute) {
  Fixture& f = traffic();
  const std::string route = "host=shop.example.com&method=GET&route=%2Fproduct%2F%7Bid%7D";
  simdjson::dom::parser p;
  auto doc = parse(p, f.get("/api/v1/endpoints/series?window=60&bucket=600&" + route));
  EXPECT_EQ(int64_t(doc["bucket_sec"]), 600);
  EXPECT_EQ(int64_t(doc["window_min"]), 60);
  // The raw traces of each ten minutes, to compare every point with.
  std::map<int64_t, std::vector<double>> buckets;
  std::map<int64_t, int64_t> errors;
  for (const intake::Trace& t : f.traces) {
    // Host and method are enough to pick the route, since the shop has no other GET route in the
    // fixture.
    if (t.Host != "shop.example.com" || t.Method != "GET" || t.Ts < kNow - 3600) continue;
    // Integer division rounds down to the start of the bucket: kNow is a multiple of 600, so kNow
    // - 4 goes to kNow - 600. The hour splits into six full buckets.
    buckets[t.Ts / 600 * 600].push_back(t.DurationMs);
    if (t.Status >= 500) errors[t.Ts / 600 * 600]++;
  }
  size_t i = 0;
  auto it = buckets.begin();
  for (auto point : doc["points"].get_array()) {
    // The map is ordered by time, so the points must come oldest first. Stopping here keeps an
    // extra point from reading past the end, and the check after the loop catches missing ones.
    ASSERT_NE(it, buckets.end());
    std::vector<std::string_view> keys;
    for (auto field : point.get_object()) keys.push_back(field.key);
    EXPECT_EQ(keys, (std::vector<std::string_view>{"bucket", "count", "errors", "p50_ms", "p95_ms",
                                                   "p99_ms"}));
    const std::string what = "point " + std::to_string(i++);
    EXPECT_EQ(int64_t(point["bucket"]), it->first) << what;
    EXPECT_EQ(int64_t(point["count"]), static_cast<int64_t>(it->second.size())) << what;
    EXPECT_EQ(int64_t(point["errors"]), errors[it->first]) << what;
    expectWithin(double(point["p50_ms"]), exact(it->second, 50), 0.01, what + " p50");
    expectWithin(double(point["p95_ms"]), exact(it->second, 95), 0.01, what + " p95");
    expectWithin(double(point["p99_ms"]), exact(it->second, 99), 0.01, what + " p99");
    ++it;
  }
  EXPECT_EQ(it, buckets.end());

  // Bucket widths: automatic as for the time series, otherwise whole minutes.
  for (auto [query, want] :
       std::vector<std::pair<std::string, int64_t>>{{"window=60", 300},
                                                    {"window=15&bucket=0", 60},
                                                    {"window=1440", 900},
                                                    {"bucket=90", 120},
                                                    {"bucket=-5&window=2000", 3600}}) {
    // A width of 0 or less means automatic, which grows with the window: 300 seconds for an hour,
    // 3600 for 2000 minutes. Others round up to whole minutes, so 90 becomes 120.
    auto d = parse(p, f.get("/api/v1/endpoints/series?" + route + "&" + query));
    EXPECT_EQ(int64_t(d["bucket_sec"]), want) << query;
  }
  const Response missing = f.get("/api/v1/endpoints/series?host=shop.example.com&method=GET");
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.body, "{\"error\":\"host, method and route are required\"}\n");
  // A route nobody requested is not an error: the answer is an empty list of points.
  auto none = f.get("/api/v1/endpoints/series?host=shop.example.com&method=GET&route=%2Fnone");
  EXPECT_NE(none.body.find("\"points\":[]"), std::string::npos) << none.body;
}

TEST(EndpointsApi, TheTokensDomainsLimitEveryAnswer) {
  Fixture& f = traffic();
  const std::vector<std::string> blog = {"example.org"};
  simdjson::dom::parser p;
  // The window takes in both hours, so the shop's older traffic would show up here as well if the
  // restriction let it through.
  auto list = parse(p, f.get("/api/v1/endpoints?window=120", blog));
  EXPECT_EQ(int64_t(list["count"]), 1);
  EXPECT_EQ(std::string_view(list["endpoints"].at(0)["host"]), "blog.example.org");
  // A domain filter cannot widen it.
  EXPECT_EQ(int64_t(parse(p, f.get("/api/v1/endpoints?domain=shop", blog))["count"]), 0);

  // A list silently leaves out other domains, but this request names its host, so it is refused
  // with 403 rather than answered with no points.
  const Response shop =
      f.get("/api/v1/endpoints/series?host=shop.example.com&method=GET&route=%2Fproduct%2F%7Bid%7D",
            blog);
  EXPECT_EQ(shop.status, 403);
  EXPECT_EQ(shop.body, "{\"error\":\"domain not in your allowed list\"}\n");
  auto own = parse(
      p, f.get("/api/v1/endpoints/series?host=blog.example.org&method=GET&route=%2Ffeed%2F", blog));
  EXPECT_EQ(int64_t(own["points"].at(0)["count"]), 20);

  for (const char* target :
       {"/api/v1/traces?sort=duration&limit=100", "/api/v1/traces?sort=queries",
        "/api/v1/traces?host=shop.example.com&method=GET&route=%2Fproduct%2F%7Bid%7D"}) {
    auto traces = parse(p, f.get(target, blog));
    int64_t n = 0;
    // The trace list may be null when nothing matches, unlike the endpoint list, so it is tested
    // before being read as an array.
    if (!traces["traces"].is_null()) {
      for (auto t : traces["traces"].get_array()) {
        EXPECT_EQ(std::string_view(t["host"]), "blog.example.org") << target;
        n++;
      }
    }
    // The token sees the 20 feed requests and nothing else; asking for the shop's route gives no
    // rows.
    EXPECT_EQ(n, std::string_view(target).find("route=") == std::string_view::npos ? 20 : 0)
        << target;
  }
}

TEST(EndpointsApi, RoutesOverTheLimitAreListedAsOther) {
  // With room for two routes, /a and /b keep their own rows. The requests for /c and /d are added
  // up under method "*" and route "other".
  Fixture f(2);
  for (const char* uri : {"/a", "/b", "/c", "/d"}) {
    f.add("shop.example.com", "GET", uri, uri, kNow - 120, 10);
  }
  f.store_all();
  simdjson::dom::parser p;
  auto doc = parse(p, f.get("/api/v1/endpoints?sort=requests"));
  std::vector<std::string> rows;
  for (auto item : doc["endpoints"].get_array()) {
    rows.push_back(std::string(std::string_view(item["method"])) + " " +
                   std::string(std::string_view(item["route"])) + " " +
                   std::to_string(int64_t(item["requests"])));
  }
  EXPECT_EQ(rows, (std::vector<std::string>{"* other 2", "GET /a 1", "GET /b 1"}));
  // The collected row can be asked for by the same "*" and "other" that the list shows.
  auto other =
      parse(p, f.get("/api/v1/endpoints/series?host=shop.example.com&method=*&route=other"));
  EXPECT_EQ(int64_t(other["points"].at(0)["count"]), 2);
}

TEST(TracesApi, SlowestAndBusiestOfTheWindowOrOfOneRoute) {
  Fixture& f = traffic();
  // Works out the wanted order from the fixture's own traces, as pairs of the sort value and the
  // row id.
  auto slowest = [&](bool one_route, bool by_queries) {
    std::vector<std::pair<double, int64_t>> v;  // duration or query count, id
    for (size_t i = 0; i < f.traces.size(); i++) {
      const intake::Trace& t = f.traces[i];
      if (t.Ts < kNow - 3600) continue;
      if (one_route && (t.Host != "shop.example.com" || t.Method != "GET")) continue;
      v.emplace_back(by_queries ? static_cast<double>(t.DBCount.value_or(0)) : t.DurationMs,
                     static_cast<int64_t>(i + 1));
    }
    // Equal values put the higher id first. For queries this decides every row checked: 25 traces
    // share the top count of 39, so the order starts with ids 1000, 960 and 920.
    std::sort(v.begin(), v.end(), [](auto a, auto b) {
      return a.first != b.first ? a.first > b.first : a.second > b.second;
    });
    return v;
  };
  struct Case {
    std::string query;
    bool one_route, by_queries;
    size_t offset;
  } cases[] = {
      {"sort=duration&limit=7", false, false, 0},
      {"sort=duration&limit=7&offset=3", false, false, 3},
      {"sort=queries&limit=7", false, true, 0},
      {"sort=duration&limit=7&host=shop.example.com&method=GET&route=%2Fproduct%2F%7Bid%7D", true,
       false, 0},
      {"sort=queries&limit=7&host=shop.example.com&method=GET&route=%2Fproduct%2F%7Bid%7D", true,
       true, 0},
  };
  for (const Case& c : cases) {
    const auto want = slowest(c.one_route, c.by_queries);
    simdjson::dom::parser p;
    auto doc = parse(p, f.get("/api/v1/traces?" + c.query));
    // Starts at the offset, so each row is compared with its place in the full order and not in
    // the page.
    size_t i = c.offset;
    for (auto t : doc["traces"].get_array()) {
      ASSERT_LT(i, want.size());
      EXPECT_EQ(int64_t(t["id"]), want[i].second) << c.query << " row " << i;
      i++;
    }
    // Exactly seven rows must have been seen, otherwise a short or empty answer would pass the
    // loop unnoticed.
    EXPECT_EQ(i, c.offset + 7) << c.query;
  }
  // Newest first stays the default, now also for one route.
  simdjson::dom::parser p;
  auto newest =
      parse(p, f.get("/api/v1/traces?limit=3&host=blog.example.org&method=GET&route=%2Ffeed%2F"));
  std::vector<int64_t> ts;
  for (auto t : newest["traces"].get_array()) ts.push_back(int64_t(t["timestamp"]));
  // The last feed request came at kNow - 600 + 19, and the others precede it by one second each.
  EXPECT_EQ(ts, (std::vector<int64_t>{kNow - 581, kNow - 582, kNow - 583}));

  // A route is only identified together with its host and method, so leaving one out is an error
  // and not a wider search.
  const Response bad = f.get("/api/v1/traces?route=%2Ffeed%2F&host=blog.example.org");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "{\"error\":\"route needs host and method\"}\n");
}

}  // namespace
}  // namespace api
