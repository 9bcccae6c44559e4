// The statement deadline of the reads: a statement running past it stops, the connection goes
// back to the pool without it, and every read route answers 503 "query timed out" instead of
// holding a worker and a read connection for as long as the query takes.
#include <gtest/gtest.h>

#include <chrono>

#include "api/api.h"
#include "sim/trace_gen.h"
#include "storage/storage.h"
#include "temp_dir.h"

namespace api {
namespace {

using namespace std::chrono_literals;

// Counts far enough to take minutes unless something stops it.
constexpr std::string_view kEndless =
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 2000000000) "
    "SELECT COUNT(*) FROM c";

class Deadline : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string path = dir_.File("t.db");
    auto store = storage::OpenStorage(path);
    ASSERT_TRUE(store.Ok()) << store.Err().Message();
    store_ = std::move(*store);
    sim::TraceGenerator gen(7);
    std::vector<intake::Trace> batch;
    for (int i = 0; i < 300; i++) batch.push_back(gen.Next(1765790400));
    ASSERT_TRUE(store_->StoreBatch(batch).Ok());
    // One read connection: whatever a deadline leaves on it, the next read meets.
    ASSERT_TRUE(store_->OpenReadPool(path, 1).Ok());
  }
  base::Result<int64_t> read(std::string_view sql) {
    return store_->WithReadConnection([&](storage::Db& db) { return db.QueryInt(sql); });
  }

  testsupport::TempDir dir_;
  std::unique_ptr<storage::Storage> store_;
};

TEST_F(Deadline, StopsTheStatementAndLeavesTheConnectionClean) {
  {
    const storage::ReadDeadline deadline(50ms);
    const auto start = std::chrono::steady_clock::now();
    auto n = read(kEndless);
    ASSERT_FALSE(n.Ok());
    EXPECT_EQ(n.Err().Message(), "interrupted");
    EXPECT_TRUE(deadline.Passed());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  }
  // The same connection, no deadline any more.
  EXPECT_EQ(read("SELECT COUNT(*) FROM traces").Value(), 300);
  EXPECT_EQ(storage::ReadDeadline::Current(), nullptr);

  // The innermost deadline applies: none inside a passed one lets a read finish, and the
  // outer one is not marked.
  const storage::ReadDeadline outer(1ns);
  {
    const storage::ReadDeadline none(0ns);
    EXPECT_EQ(read("SELECT COUNT(*) FROM traces t1, traces t2").Value(), 90000);
    EXPECT_FALSE(none.Passed());
  }
  EXPECT_FALSE(outer.Passed());
  EXPECT_FALSE(read("SELECT COUNT(*) FROM traces t1, traces t2").Ok());
  EXPECT_TRUE(outer.Passed());
}

TEST_F(Deadline, ReadRoutesAnswer503) {
  auto api = NewAPI(*store_, "");
  auto get = [&](const std::string& target) {
    Request r;
    r.method = "GET";
    r.target = target;
    const size_t q = target.find('?');
    r.path = target.substr(0, q);
    if (q != std::string::npos) r.query = ParseQuery(target.substr(q + 1));
    return api->Serve(r);
  };
  const std::string routes[] = {
      "/api/v1/overview?window=100000000",
      "/api/v1/traces?window=100000000",
      "/api/v1/domains?window=100000000",
      "/api/v1/domains/example.com/stats?window=100000000",
      "/api/v1/timeseries?window=100000000",
      "/api/v1/components?window=100000000",
      "/api/v1/php-versions?window=100000000",
      "/api/v1/users?window=100000000",
      "/api/v1/diagnostics?window=100000000",
      "/api/v1/queries/frequent?limit=1000",
  };
  // Past as soon as it starts: the first look at the clock stops the statement.
  api->SetQueryTimeout(1ns);
  for (const std::string& target : routes) {
    Response resp = get(target);
    EXPECT_EQ(resp.status, 503) << target << ": " << resp.body;
    EXPECT_EQ(resp.body, "{\"error\":\"query timed out\"}\n") << target;
  }
  // Health never fails; its count is what was read in time.
  EXPECT_EQ(get("/api/v1/health").status, 200);

  api->SetQueryTimeout(0ns);  // no limit
  for (const std::string& target : routes) {
    EXPECT_EQ(get(target).status, 200) << target;
  }
}

}  // namespace
}  // namespace api
