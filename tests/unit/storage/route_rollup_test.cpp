// The hourly rollup of the route rows: any window, read through the rolled-up hours and the
// minutes around them, gives what the minute rows alone give, also after late traces of a
// rolled-up hour, with the restriction, and after either purge.
#include "storage/route_rollup.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>

#include "storage/routes.h"
#include "test_util.h"

namespace storage {
namespace {

using testutil::FuncClock;
using testutil::TempDir;

constexpr int64_t kT0 = 100 * kRouteHour;  // the first hour of the fixture
constexpr int64_t kMinute = 60;
constexpr int64_t kNoStart = std::numeric_limits<int64_t>::min();
constexpr int64_t kNoEnd = std::numeric_limits<int64_t>::max();

std::string rollupLine(const std::string& head, const RouteCounts& c) {
  // Durations are whole milliseconds, so sums are exact whatever order they are added in.
  return head + " " + std::to_string(c.requests) + " " + std::to_string(c.errors) + " " +
         std::to_string(c.total_ms) + " " + std::to_string(c.db_ms) + " " +
         std::to_string(c.max_ms) + " " + testing::PrintToString(c.latency.Encode());
}

std::vector<std::string> windowLines(Db& db, int64_t from, int64_t to,
                                     const HostRestriction& allowed, std::string_view domain) {
  auto routes = ReadRoutes(db, from, to, allowed, domain);
  EXPECT_TRUE(routes.Ok()) << routes.Err().Message();
  std::vector<std::string> out;
  if (!routes) return out;
  for (const auto& [k, c] : *routes)
    out.push_back(rollupLine(k.host + " " + k.method + " " + k.route, c));
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> seriesLines(Db& db, const RouteKey& key, int64_t from, int64_t to,
                                     int64_t bucket_sec) {
  auto points = ReadRouteSeries(db, key, from, to, bucket_sec);
  EXPECT_TRUE(points.Ok()) << points.Err().Message();
  std::vector<std::string> out;
  if (!points) return out;
  for (const auto& [b, c] : *points) out.push_back(rollupLine(std::to_string(b), c));
  return out;
}

struct RollupWindow {
  const char* what;
  int64_t from, to;
};

// Hours 0 to 4 of the fixture are rolled up; hour 5 is the current one.
const RollupWindow kRollupWindows[] = {
    {"whole hours", kT0, kT0 + 5 * kRouteHour},
    {"ragged both ends", kT0 + 17 * kMinute, kT0 + 4 * kRouteHour + 3 * kMinute},
    {"one rolled-up hour", kT0 + kRouteHour, kT0 + 2 * kRouteHour},
    {"inside one hour", kT0 + kRouteHour + kMinute, kT0 + 2 * kRouteHour - kMinute},
    {"into the current hour", kT0 + 3 * kRouteHour + 59 * kMinute, kT0 + 5 * kRouteHour + 1800},
    {"open end, as the API asks", kT0 + 2 * kRouteHour + 30 * kMinute, kNoEnd},
    {"everything", kNoStart, kNoEnd},
    {"empty", kT0 + 2 * kRouteHour, kT0 + 2 * kRouteHour},
};

const RouteKey kRollupSeriesKeys[] = {
    {"a.example.com", "GET", "/p0"},
    {"a.example.com", "*", "other"},
    {"b.example.org", "POST", "/p1"},
};

// Every window of the table, read as the store reads it and from the minute rows alone (the
// rollup's hours unlisted in a transaction that is rolled back): they must agree.
void expectRollupInvisible(const std::string& path, const std::string& stage) {
  auto opened = Db::Open(path);
  ASSERT_TRUE(opened.Ok());
  Db db = std::move(*opened);
  const HostRestriction only_org{{"example.org"}};
  struct Reads {
    std::vector<std::vector<std::string>> lines;
  };
  auto readAll = [&] {
    Reads r;
    for (const RollupWindow& w : kRollupWindows) {
      r.lines.push_back(windowLines(db, w.from, w.to, {}, ""));
      r.lines.push_back(windowLines(db, w.from, w.to, only_org, ""));
      r.lines.push_back(windowLines(db, w.from, w.to, {}, "A.EXAMPLE"));
      for (const RouteKey& key : kRollupSeriesKeys) {
        for (int64_t bucket : {int64_t{0}, kMinute, 15 * kMinute, kRouteHour, 2 * kRouteHour}) {
          r.lines.push_back(seriesLines(db, key, w.from, w.to, bucket));
        }
      }
    }
    return r;
  };
  const Reads with_rollup = readAll();
  ASSERT_TRUE(db.Exec("BEGIN; DELETE FROM route_rollup;").Ok());
  const Reads minutes_only = readAll();
  ASSERT_TRUE(db.Exec("ROLLBACK").Ok());
  size_t i = 0;
  for (const RollupWindow& w : kRollupWindows) {
    for (const char* read : {"all", "restricted", "domain"}) {
      EXPECT_EQ(with_rollup.lines[i], minutes_only.lines[i])
          << stage << ", " << w.what << ", " << read;
      i++;
    }
    // The restriction holds through the hour rows too.
    for (const std::string& line : with_rollup.lines[i - 2]) {
      EXPECT_EQ(line.rfind("b.example.org ", 0), 0u) << stage << ", " << w.what << ": " << line;
    }
    for (const RouteKey& key : kRollupSeriesKeys) {
      for (const char* bucket : {"0", "60", "900", "3600", "7200"}) {
        EXPECT_EQ(with_rollup.lines[i], minutes_only.lines[i])
            << stage << ", " << w.what << ", series of " << key.route << " by " << bucket;
        i++;
      }
    }
  }
}

TEST(RouteRollup, AnyWindowReadsAsTheMinuteRowsAlone) {
  TempDir dir;
  const std::string path = dir.file("t.db");
  int64_t now = kT0 + 5 * kRouteHour + 20 * kMinute;  // hour 4 ended 20 minutes ago
  FuncClock clock([&] { return now; });
  StorageOptions opts;
  opts.clock = &clock;
  opts.route_limit = 4;  // so that busy minutes have an "other" route
  auto opened = OpenStorage(path, opts);
  ASSERT_TRUE(opened.Ok()) << opened.Err().Message();
  Storage& st = **opened;

  std::mt19937_64 rng(11);
  int id = 0;
  auto trace = [&](int64_t ts) {
    const bool org = rng() % 3 == 0;
    intake::Trace t =
        testutil::makeTrace("t" + std::to_string(id++), ts, org ? "b.example.org" : "a.example.com",
                            static_cast<double>(1 + rng() % 3000));
    t.Method = rng() % 4 == 0 ? "POST" : "GET";
    t.URI = "/p" + std::to_string(rng() % 7);
    t.Status = rng() % 10 == 0 ? 503 : 200;
    t.DBMs = static_cast<double>(rng() % 50);
    return t;
  };
  // Hours 0 to 5, a few transactions each; minutes 10 to 19 of every hour stay empty.
  for (int64_t hour = 0; hour < 6; hour++) {
    for (int batch = 0; batch < 3; batch++) {
      std::vector<intake::Trace> traces;
      for (int i = 0; i < 40; i++) {
        int64_t minute = static_cast<int64_t>(rng() % 50);
        if (minute >= 10) minute += 10;
        traces.push_back(
            trace(kT0 + hour * kRouteHour + minute * kMinute + static_cast<int64_t>(rng() % 60)));
      }
      ASSERT_EQ(*st.StoreBatch(traces), 40);
    }
  }
  auto rolled = st.RollUpRoutes();
  ASSERT_TRUE(rolled.Ok()) << rolled.Err().Message();
  EXPECT_EQ(*rolled, 5);  // not the current hour
  EXPECT_EQ(*st.RollUpRoutes(), 0);
  expectRollupInvisible(path, "rolled up");

  // Late traces of rolled-up hours: routes the hour has, routes it has not, minutes that had
  // no row, minutes at the limit, and a minute before everything rolled up.
  std::vector<intake::Trace> late;
  for (int i = 0; i < 30; i++) late.push_back(trace(kT0 + kRouteHour + (i % 20) * kMinute + 7));
  late.push_back(trace(kT0 - 2 * kRouteHour));
  late.back().URI = "/early";
  ASSERT_EQ(*st.StoreBatch(late), 31);
  ASSERT_TRUE(st.StoreTrace(trace(kT0 + 3 * kRouteHour + 15 * kMinute)).Ok());
  EXPECT_EQ(*st.RollUpRoutes(), 0);  // the early hour comes before the last one rolled up
  expectRollupInvisible(path, "late traces");

  // Later the current hour is rolled up too.
  now += kRouteHour;
  EXPECT_EQ(*st.RollUpRoutes(), 1);
  expectRollupInvisible(path, "next hour");

  // Retention deletes minutes up to the middle of hour 1: the rollup of hours 0 and 1 goes,
  // the rest of hour 1 is read from its minutes.
  now = kT0 + kRouteHour + 30 * kMinute + 86400;
  auto purged = st.PurgeOldAggregates(std::chrono::hours(24));
  ASSERT_TRUE(purged.Ok()) << purged.Err().Message();
  auto count = [&](const char* sql) -> int64_t {
    auto db = Db::Open(path);
    if (!db) return -1;
    auto n = db->QueryInt(sql);
    return n ? *n : -1;
  };
  EXPECT_EQ(count("SELECT MIN(bucket) FROM route_rollup"), kT0 + 2 * kRouteHour);
  EXPECT_EQ(count("SELECT MIN(bucket) FROM route_stats_1h"), kT0 + 2 * kRouteHour);
  expectRollupInvisible(path, "retention");

  // The size cap deletes the oldest minutes, into hour 3.
  const int64_t before = count(
      "SELECT COUNT(*) FROM route_stats_1m WHERE bucket < 100 * 3600 + "
      "3 * 3600 + 30 * 60");
  const int64_t all = count("SELECT COUNT(*) FROM route_stats_1m");
  ASSERT_GT(before, 0);
  auto cut = st.PurgeOldestRows(TableGroup::kRoutes,
                                static_cast<double>(before) / static_cast<double>(all));
  ASSERT_TRUE(cut.Ok()) << cut.Err().Message();
  EXPECT_GE(count("SELECT MIN(bucket) FROM route_rollup"), kT0 + 3 * kRouteHour);
  expectRollupInvisible(path, "size cap");
}

TEST(RouteRollup, WindowsAreCutIntoRolledUpHoursAndMinutes) {
  TempDir dir;
  auto opened = OpenStorage(dir.file("t.db"));
  ASSERT_TRUE(opened.Ok()) << opened.Err().Message();
  auto db = Db::Open(dir.file("t.db"));
  ASSERT_TRUE(db.Ok());
  // Hours 1, 2 and 4 are rolled up.
  for (int64_t h : {1, 2, 4}) {
    ASSERT_TRUE(
        db->ExecArgs("INSERT INTO route_rollup (bucket) VALUES (?)", {kT0 + h * kRouteHour}).Ok());
  }
  auto spans = [&](int64_t from, int64_t to) {
    std::string out;
    auto planned = PlanRouteSpans(*db, from, to);
    EXPECT_TRUE(planned.Ok());
    if (!planned) return out;
    for (const RouteSpan& s : *planned) {
      auto rel = [](int64_t t) {
        if (t == kNoStart) return std::string("-inf");
        if (t == kNoEnd) return std::string("inf");
        return std::to_string((t - kT0) / kMinute);
      };
      out += std::string(s.hours ? "h" : "m") + "[" + rel(s.from) + "," + rel(s.to) + ") ";
    }
    return out;
  };
  // In minutes from the fixture's first hour.
  EXPECT_EQ(spans(kT0, kT0 + 6 * kRouteHour),
            "m[0,60) h[60,180) m[180,240) h[240,300) m[300,360) ");
  EXPECT_EQ(spans(kT0 + 61 * kMinute, kNoEnd),
            "m[61,120) h[120,180) m[180,240) h[240,300) m[300,inf) ");
  EXPECT_EQ(spans(kNoStart, kT0 + 4 * kRouteHour + 59 * kMinute),
            "m[-inf,60) h[60,180) m[180,299) ");
  EXPECT_EQ(spans(kT0 + 60 * kMinute, kT0 + 120 * kMinute), "h[60,120) ");
  EXPECT_EQ(spans(kT0 + 61 * kMinute, kT0 + 119 * kMinute), "m[61,119) ");
  EXPECT_EQ(spans(kT0, kT0), "");
  EXPECT_EQ(spans(kNoEnd - kMinute, kNoEnd),
            "m[" + std::to_string((kNoEnd - kMinute - kT0) / kMinute) + ",inf) ");
}

}  // namespace
}  // namespace storage
