// Loading the traces of an analysis from a real database: the window, the 1000-trace cap, the
// host filters, child rows and the totals; and the realistic fixture through all nine rules.
#include <gtest/gtest.h>

#include "base/clock.h"
#include "diagnostics/diagnostics.h"
#include "fixture.h"
#include "temp_dir.h"

namespace diagnostics {
namespace {

using testfixture::kNow;

// Loads analysis contexts from a temporary database whose clock stands at kNow, so window edges
// are exact to the second. Each test opens its own store, writes traces through the storage
// interface and reads them back with LoadTracesForDiag to compare counts, totals and child rows;
// the first test then hands the context to the engine. Members are destroyed in reverse order, so
// the storage goes while the clock it was given still exists.
struct Store {
  testsupport::TempDir dir;
  base::FakeClock clock{kNow};
  std::unique_ptr<storage::Storage> store;
  Store() {
    storage::StorageOptions o;
    o.clock = &clock;
    auto s = storage::OpenStorage(dir.File("traces.db"), o);
    if (!s) {
      // gtest's ASSERT macros return from the function with a value, which a constructor does not
      // allow, so the failure is recorded this way and store stays null.
      ADD_FAILURE() << s.Err().Message();
      return;
    }
    store = std::move(*s);
  }
};

intake::Trace plain(int64_t ts, std::string host, double ms = 100) {
  intake::Trace t;
  t.Ts = ts;
  t.ID = "t" + std::to_string(ts);
  t.Host = std::move(host);
  t.Method = "GET";
  t.URI = "/";
  t.Status = 200;
  t.DurationMs = ms;
  t.Level = "normal";
  return t;
}

TEST(LoadTracesForDiag, FixtureThroughAllNineRules) {
  Store s;
  ASSERT_TRUE(testfixture::StoreFixture(*s.store));
  auto ctx = LoadTracesForDiag(*s.store, "example.com", 60);
  ASSERT_TRUE(ctx.Ok()) << ctx.Err().Message();
  EXPECT_EQ(ctx->TotalReqs, 60);
  EXPECT_EQ(ctx->ErrorCount, 2);
  EXPECT_EQ(ctx->N1Count, 8);
  EXPECT_EQ(ctx->MaxDuration, 5000);
  // The sixty sorted durations end in 2400, 2400, 4200, 5000; index 0.95 × 60 = 57, counted from
  // zero, holds 2400.
  EXPECT_EQ(ctx->P95Duration, 2400);
  EXPECT_EQ(ctx->Traces.front().ID, 60);  // newest first
  // Summary traces keep no child rows; the others carry theirs, queries in offset order.
  for (const TraceRecord& t : ctx->Traces) {
    if (t.Level == "summary") {
      EXPECT_TRUE(t.Queries.empty());
    } else {
      ASSERT_FALSE(t.Queries.empty()) << t.URI;
      EXPECT_EQ(t.Queries[0].Fingerprint.empty(), false);
    }
    if (t.URI == "/checkout") {
      ASSERT_EQ(t.Errors.size(), 1u);
      EXPECT_EQ(t.Errors[0].Message, "upstream timed out");
    }
    if (t.URI == "/checkout/pay") {
      ASSERT_EQ(t.HTTPCalls.size(), 1u);
      EXPECT_EQ(t.HTTPCalls[0].Status, 200);
    }
  }

  DiagReport r = NewDiagEngine().Analyze(*ctx);
  std::vector<std::string> rules;
  for (const DiagFinding& f : r.Findings) rules.push_back(f.Rule + ":" + f.Severity);
  // The exact list also pins the order of ties: external API, memory, slow responses and autoload
  // each score 15 as warnings. Slow queries are critical here because the third search takes 650 +
  // 2 × 200 = 1050 ms, over the rule's limit of 1000.
  EXPECT_EQ(rules, (std::vector<std::string>{
                       "php_version_check:critical", "slow_queries:critical", "n1_queries:warning",
                       "high_error_rate:warning", "slow_external_api:warning", "high_memory:warning",
                       "slow_responses:warning", "wp_autoload_bloat:warning", "missing_opcache:info"}));
  EXPECT_EQ(r.HealthScore, 18);
  EXPECT_EQ(r.Summary,
            "example.com: 2 critical issue(s), 6 warning(s), 1 optimization(s) found in 60 requests. "
            "Health score: 18/100.");
}

TEST(LoadTracesForDiag, WindowCapAndFilters) {
  Store s;
  std::vector<intake::Trace> batch;
  // Duration grows with the timestamp, so the statistics below reveal which traces the cap
  // dropped.
  for (int i = 0; i < 1200; i++) batch.push_back(plain(kNow - 1200 + i, "a.example.com", i));
  batch.push_back(plain(kNow - 3601, "a.example.com"));  // just outside the hour
  batch.push_back(plain(kNow - 3600, "SHOP.Example.com:8080"));
  // Same second, and so the same ID, as the a.example.com trace with i = 1190. The checks below
  // need both, so an ID shared by two hosts must not merge them.
  batch.push_back(plain(kNow - 10, "other.net"));
  ASSERT_TRUE(s.store->StoreBatch(batch).Ok());

  // The window is in minutes and its start counts as inside: at 60 the trace 3600 s old loads, at
  // 59 (3540 s) it does not. An empty allowed list restricts nothing.
  const struct {
    std::string name, domain;
    int64_t window;
    std::vector<std::string> allowed;
    int64_t want;
  } cases[] = {
      {"only the newest 1000", "", 60, {}, 1000},
      {"substring, ignoring case", "example.com", 60, {}, 1000},
      {"a port stays part of the host", "shop.example", 60, {}, 1},
      {"start of the window is inside", "shop", 60, {}, 1},
      {"just outside", "shop", 59, {}, 0},
      {"no LIKE wildcards in the filter", "o_her", 60, {}, 0},
      {"the filter's text taken literally", "r.net", 60, {}, 1},
      {"window 0 keeps only this second", "", 0, {}, 0},
      {"negative window", "", -5, {}, 0},
      {"huge window", "other", INT64_MAX, {}, 1},
      {"huge negative window", "", INT64_MIN, {}, 0},
      {"restricted: a short filter stays inside the allowed hosts", "e", 60, {"other.net"}, 1},
      {"restricted: nothing in common", "example", 60, {"other.net"}, 0},
      {"restricted: a sub-domain and its port", "shop", 60, {"example.com"}, 1},
      {"restricted: only whole labels", "", 60, {"net"}, 1},
      {"restricted: a contained name admits nothing", "", 60, {"ther.net"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ctx = LoadTracesForDiag(*s.store, c.domain, c.window, storage::HostRestriction{c.allowed});
    ASSERT_TRUE(ctx.Ok()) << ctx.Err().Message();
    EXPECT_EQ(ctx->TotalReqs, c.want);
    EXPECT_EQ(ctx->Domain, c.domain);
  }
  auto all = LoadTracesForDiag(*s.store, "a.example", 60);
  ASSERT_TRUE(all.Ok());
  // The oldest 200 of the 1200 are left out: durations 200..1199 remain.
  EXPECT_EQ(all->MaxDuration, 1199);
  EXPECT_EQ(all->AvgDuration, 699.5);
  // Index 950 of the thousand sorted durations: 200 + 950.
  EXPECT_EQ(all->P95Duration, 1150);

  // A failing query is the error.
  ASSERT_TRUE(s.store->Close().Ok());
  EXPECT_FALSE(LoadTracesForDiag(*s.store, "", 60).Ok());
}

}  // namespace
}  // namespace diagnostics
