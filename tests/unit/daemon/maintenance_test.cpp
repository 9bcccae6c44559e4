// Retention and the size cap as the daemon's maintenance runs them, on a real database.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/clock.h"
#include "daemon/daemon.h"
#include "log_capture.h"
#include "temp_dir.h"

namespace collector {

class MaintenanceTest : public ::testing::Test {
 protected:
  static constexpr int64_t kNow = 1765000000;
  base::FakeClock clock_{kNow};

  void SetUp() override { openStore("traces.db"); }
  void openStore(const std::string& name) {
    storage::StorageOptions opts;
    opts.clock = &clock_;
    auto st = storage::OpenStorage(dir_.File(name), opts);
    ASSERT_TRUE(st.Ok()) << st.Err().Message();
    store_ = std::move(*st);
  }

  std::unique_ptr<Daemon> daemon(int64_t days, int64_t max_mb) {
    config::DaemonConfig c;
    c.DBPath = dir_.File("traces.db");
    c.SHMPath = dir_.File("no-ring");
    c.FlushInterval = std::chrono::hours(1);
    c.AggInterval = std::chrono::hours(1);
    c.PollIntervalMs = 5;
    c.RetentionDays = days;
    c.RetentionMaxMB = max_mb;
    c.Quiet = true;
    auto d = std::make_unique<Daemon>(c);
    d->store_ = store_;
    return d;
  }
  static void retention(Daemon& d) { d.runRetention(); }
  static void sizeCap(Daemon& d) { d.enforceSizeCap(); }

  void addTrace(const std::string& id, int64_t ts, size_t uri_bytes = 1) {
    intake::Trace t;
    t.ID = id;
    t.Ts = ts;
    t.Host = "h";
    t.URI = std::string(uri_bytes, '/');
    t.DurationMs = 1;
    t.Queries = {{"SELECT a FROM t", 1, 0, 0, 0, {}}};
    ASSERT_TRUE(store_->StoreTrace(t).Ok());
  }
  // Twenty traces (each with a URI of uri_bytes), then n rows of another table, made by
  // insert(db, i), in one transaction; the database then holds more than min_bytes.
  void fill(int n, const std::function<base::Status(storage::Db&, int)>& insert,
            int64_t min_bytes, size_t uri_bytes = 1) {
    for (int i = 0; i < 20; i++) addTrace("t" + std::to_string(i), kNow - i, uri_bytes);
    ASSERT_TRUE(store_
                    ->WithConnection([&](storage::Db& db) -> base::Status {
                      auto tx = storage::Transaction::Begin(db);
                      if (!tx) return tx.Err();
                      for (int i = 0; i < n; i++) {
                        if (auto s = insert(db, i); !s) return s;
                      }
                      return tx->Commit();
                    })
                    .Ok());
    auto before = store_->MeasureSize();
    ASSERT_TRUE(before.Ok());
    ASSERT_GT(before->UsedBytes, min_bytes);
  }
  // Runs the daemon's size cap of 2 MB; the file and its log are then within it, and every
  // trace is kept.
  void capAt2MB(Daemon& d, const testsupport::LogCapture& log) {
    sizeCap(d);
    auto after = store_->MeasureSize();
    ASSERT_TRUE(after.Ok());
    EXPECT_LE(after->FileBytes + after->WALBytes, 2 * 1048576) << log.Text();
    EXPECT_EQ(*store_->GetTraceCount(), 20) << log.Text();
    EXPECT_NE(log.Text().find("over the 2 MB cap, purged"), std::string::npos) << log.Text();
    EXPECT_EQ(log.Text().find("oldest traces"), std::string::npos) << log.Text();
  }
  int64_t count(const std::string& sql) {
    return store_->WithConnection([&](storage::Db& db) { return db.QueryInt(sql).Value(); });
  }

  testsupport::TempDir dir_;
  std::shared_ptr<storage::Storage> store_;
};

// Settings that bypassed the configuration's checks: beyond a century or beyond any disk they
// mean no limit. Taken literally, 106752 days overflowed into a cutoff in the future and a cap
// of 2^43 MiB into a negative one, and either deleted every trace.
TEST_F(MaintenanceTest, LimitsAtTheOverflowEdgesDeleteNothing) {
  struct Case {
    int64_t days, max_mb;
    int64_t left;
  } cases[] = {
      {106752, 0, 2},
      {999999, 0, 2},
      {INT64_MAX, 0, 2},
      {36500, 0, 2},  // 100 years keep a trace of 10 years
      {3650, 0, 1},   // 10 years do not
      {0, int64_t{1} << 43, 2},
      {0, INT64_MAX, 2},
      {0, -1, 2},
  };
  int n = 0;
  for (const Case& tc : cases) {
    openStore("edge" + std::to_string(n++) + ".db");
    addTrace("new", kNow);
    addTrace("old", kNow - 3651 * 86400);
    auto d = daemon(tc.days, tc.max_mb);
    retention(*d);
    EXPECT_EQ(*store_->GetTraceCount(), tc.left) << tc.days << " days, " << tc.max_mb << " MB";
    EXPECT_EQ(count("SELECT COUNT(*) FROM traces WHERE vembra_id = 'new'"), 1);
  }
}

// Slow-query totals of ever new statements, not traces, fill this database: the cap deletes
// the slow-query rows seen longest ago and leaves the traces, and the file follows.
TEST_F(MaintenanceTest, SizeCapConvergesWhenSlowQueriesFillTheDatabase) {
  const std::string sample(3000, 's');
  fill(
      2000,
      [&](storage::Db& db, int i) {
        return db.ExecArgs(
            "INSERT INTO slow_queries (fingerprint, sample_sql, host, last_seen) "
            "VALUES (?, ?, 'h', ?)",
            {"fp" + std::to_string(i), sample, int64_t{kNow - 2000 + i}});
      },
      6 * 1048576);
  testsupport::LogCapture log;
  auto d = daemon(0, 2);
  capAt2MB(*d, log);
  const int64_t left = count("SELECT COUNT(*) FROM slow_queries");
  EXPECT_GT(left, 100);
  EXPECT_LT(left, 2000);
  // The newest totals are the ones kept (one more row is the traces' own statement).
  EXPECT_EQ(count("SELECT MAX(last_seen) FROM slow_queries"), kNow - 1);
  EXPECT_EQ(count("SELECT MIN(last_seen) FROM slow_queries"), kNow - (left - 1));
  EXPECT_NE(log.Text().find("oldest slow query rows"), std::string::npos) << log.Text();

  // Under the cap a further run deletes nothing.
  sizeCap(*d);
  EXPECT_EQ(count("SELECT COUNT(*) FROM slow_queries"), left);
}

// One agent posting empty batches by the ten thousand fills the database with batch ids: the
// cap forgets the oldest ids and keeps every trace, whether the ids take most of the database or
// the traces do (largest first would then have deleted traces to make room for ids).
TEST_F(MaintenanceTest, SizeCapForgetsBatchIdsBeforeAnyTrace) {
  // With the write-ahead log's allowance, both databases are over the cap of 2 MB.
  const struct {
    int ids;
    size_t uri_bytes;
    int64_t used;
  } cases[] = {{30000, 1, 3 * 1048576}, {4000, 25000, 1536 * 1024}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.ids << " ids, URIs of " << c.uri_bytes << " bytes");
    openStore("ids" + std::to_string(n++) + ".db");
    fill(
        c.ids,
        [&](storage::Db& db, int i) {
          return db.ExecArgs("INSERT INTO ingest_batches (id_hash, received_at) VALUES (?, ?)",
                             {fmt::format("{:064x}", static_cast<uint32_t>(i) * 2654435761u),
                              int64_t{kNow - c.ids + i}});
        },
        c.used, c.uri_bytes);
    if (auto g = store_->GroupBytes(); g.Ok() && c.uri_bytes > 1) {
      ASSERT_GT((*g)[static_cast<size_t>(storage::TableGroup::kTraces)],
                (*g)[static_cast<size_t>(storage::TableGroup::kBatchIds)]);
    }
    testsupport::LogCapture log;
    auto d = daemon(0, 2);
    capAt2MB(*d, log);
    const int64_t left = count("SELECT COUNT(*) FROM ingest_batches");
    EXPECT_LT(left, c.ids);
    // The newest ids are the ones kept, and every one forgotten is counted.
    if (left > 0) {
      EXPECT_EQ(count("SELECT MAX(received_at) FROM ingest_batches"), kNow - 1);
    }
    EXPECT_EQ(store_->BatchIdsDropped(), c.ids - left);
    EXPECT_NE(log.Text().find("oldest batch ids"), std::string::npos) << log.Text();
  }
}

}  // namespace collector
