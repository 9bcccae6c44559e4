// Positions saved with the batches they cover, row ids handed back, and stored traces read
// back in row order.
#include <gtest/gtest.h>

#include "test_util.h"

namespace storage {
namespace {

using testutil::makeTrace;
using testutil::TestStore;

// A position goes with its batch: committed with it, and not at all when the batch is not.
TEST(Positions, CommittedExactlyWithTheirBatch) {
  TestStore s;
  std::vector<int64_t> ids;
  const std::vector<intake::Trace> batch{makeTrace("a", 1, "h", 1), makeTrace("b", 1, "h", 1)};
  auto stored = s->StoreBatch(batch, {{{"ring:/dev/shm/x", {4096, 7}}}, &ids});
  ASSERT_TRUE(stored.Ok()) << stored.Err().Message();
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM traces WHERE vembra_id = 'a' AND id = " +
                    std::to_string(ids[0])),
            1);
  EXPECT_EQ(ids[1], ids[0] + 1);
  auto at = s->LoadPosition("ring:/dev/shm/x");
  ASSERT_TRUE(at.Ok() && at->has_value());
  EXPECT_EQ((*at)->position, 4096);
  EXPECT_EQ((*at)->generation, 7);

  // Locked by another process: neither the traces nor the position.
  Db locker = s.raw();
  ASSERT_TRUE(locker.Exec("BEGIN IMMEDIATE;").Ok());
  auto refused = s->StoreBatch({makeTrace("c", 1, "h", 1)}, {{{"ring:/dev/shm/x", {8192, 7}}}});
  ASSERT_FALSE(refused.Ok());
  ASSERT_TRUE(locker.Exec("ROLLBACK;").Ok());
  EXPECT_EQ(s->LoadPosition("ring:/dev/shm/x").Value()->position, 4096);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM traces"), 2);

  EXPECT_FALSE(s->LoadPosition("ring:/dev/shm/none").Value().has_value());
}

// Within a generation a position never moves back (batches may commit out of order); a new
// generation (a ring made anew) starts wherever it is.
TEST(Positions, NeverBackWithinAGeneration) {
  TestStore s;
  const struct {
    Position save;
    Position want;
  } steps[] = {
      {{100, 1}, {100, 1}},
      {{50, 1}, {100, 1}},
      {{150, 1}, {150, 1}},
      {{10, 2}, {10, 2}},
      {{5, 2}, {10, 2}},
  };
  for (const auto& st : steps) {
    ASSERT_TRUE(s->SavePosition("p", st.save).Ok());
    auto got = s->LoadPosition("p").Value();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->position, st.want.position);
    EXPECT_EQ(got->generation, st.want.generation);
  }
}

TEST(StoredTraces, ReadBackInRowOrderWithTheirChildren) {
  TestStore s;
  std::vector<intake::Trace> batch;
  for (int i = 0; i < 5; i++) {
    intake::Trace t = makeTrace("t" + std::to_string(i), 1700000000 + i, "shop.example", 10 + i);
    t.Method = "POST";
    t.Status = 503;
    t.DBCount = 2;
    t.PhpVer = "8.3.1";
    t.Queries = {{"SELECT " + std::to_string(i), 4, 1, 3, 1, {{"a.php", 7}, {"b.php", 9}}}};
    t.HTTPCalls = {{"http://x/" + std::to_string(i), 2, 201, 3, {}}};
    t.Marks = {{"m", 1.5}};
    t.Errors = {{"E_WARNING", "w" + std::to_string(i), 2}};
    batch.push_back(t);
  }
  std::vector<int64_t> ids;
  ASSERT_TRUE(s->StoreBatch(batch, {{}, &ids}).Ok());
  EXPECT_EQ(s->NewestTraceID().Value(), ids.back());

  auto all = s->ReadStoredTraces(ids[0], ids.back(), 100);
  ASSERT_TRUE(all.Ok()) << all.Err().Message();
  ASSERT_EQ(all->traces.size(), 4u);  // after the first
  EXPECT_EQ(all->left, 0);
  for (size_t i = 0; i < 4; i++) {
    const StoredTrace& got = all->traces[i];
    const intake::Trace& want = batch[i + 1];
    SCOPED_TRACE(want.ID);
    EXPECT_EQ(got.id, ids[i + 1]);
    EXPECT_EQ(got.trace.ID, want.ID);
    EXPECT_EQ(got.trace.Ts, want.Ts);
    EXPECT_EQ(got.trace.Method, "POST");
    EXPECT_EQ(got.trace.Status, 503);
    EXPECT_EQ(got.trace.DBCount, std::optional<uint16_t>(2));
    EXPECT_EQ(got.trace.PhpVer, "8.3.1");
    ASSERT_EQ(got.trace.Queries.size(), 1u);
    EXPECT_EQ(got.trace.Queries[0].SQL, want.Queries[0].SQL);
    EXPECT_EQ(got.trace.Queries[0].Source, 1);
    EXPECT_EQ(got.trace.Queries[0].Rows, 3u);
    EXPECT_EQ(got.trace.Queries[0].BT, want.Queries[0].BT);
    EXPECT_EQ(got.trace.HTTPCalls, want.HTTPCalls);
    EXPECT_EQ(got.trace.Marks, want.Marks);
    EXPECT_EQ(got.trace.Errors, want.Errors);
  }

  // Over the limit: the oldest, and how many are left after them.
  auto page = s->ReadStoredTraces(0, ids.back(), 2);
  ASSERT_TRUE(page.Ok());
  ASSERT_EQ(page->traces.size(), 2u);
  EXPECT_EQ(page->traces[0].id, ids[0]);
  EXPECT_EQ(page->traces[1].id, ids[1]);
  EXPECT_EQ(page->left, 3);
  EXPECT_TRUE(s->ReadStoredTraces(ids.back(), ids.back() + 10, 5).Value().traces.empty());
}

}  // namespace
}  // namespace storage
