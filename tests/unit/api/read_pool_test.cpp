// The store's read connections: they see committed data only, cannot write, and keep reading
// while the write connection is held inside a transaction (which is what keeps a long read
// from stalling the writes, and a long write from stalling the reads).
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "sim/trace_gen.h"
#include "storage/storage.h"
#include "temp_dir.h"

namespace storage {
namespace {

int64_t countTraces(Db& db) {
  auto n = db.QueryInt("SELECT COUNT(*) FROM traces");
  return n ? *n : -1;
}

TEST(ReadPool, ReadsBesideAnOpenWriteTransaction) {
  testsupport::TempDir dir;
  const std::string path = dir.File("t.db");
  auto store = OpenStorage(path);
  ASSERT_TRUE(store.Ok()) << store.Err().Message();
  sim::TraceGenerator gen(1);
  std::vector<intake::Trace> batch;
  for (int i = 0; i < 10; i++) batch.push_back(gen.Next(1765790400));
  auto stored = (*store)->StoreBatch(batch);
  ASSERT_TRUE(stored.Ok()) << stored.Err().Message();
  ASSERT_EQ(*stored, 10);
  // Without a pool, reads use the main connection.
  EXPECT_EQ((*store)->WithReadConnection(countTraces), 10);
  ASSERT_TRUE((*store)->OpenReadPool(path, 2).Ok());
  EXPECT_EQ((*store)->WithReadConnection(countTraces), 10);

  std::promise<void> writing, read_done;
  auto read_done_f = read_done.get_future();
  std::thread writer([&] {
    (*store)->WithConnection([&](Db& db) {
      EXPECT_TRUE(db.Exec("BEGIN IMMEDIATE; DELETE FROM traces;").Ok());
      writing.set_value();
      // Hold the write connection until the reader has finished.
      read_done_f.wait();
      EXPECT_TRUE(db.Exec("COMMIT;").Ok());
      return 0;
    });
  });
  writing.get_future().wait();
  EXPECT_EQ((*store)->WithReadConnection(countTraces), 10);  // the uncommitted delete is unseen
  read_done.set_value();
  writer.join();
  EXPECT_EQ((*store)->WithReadConnection(countTraces), 0);

  auto write = (*store)->WithReadConnection(
      [](Db& db) { return db.Exec("DELETE FROM slow_queries;"); });
  ASSERT_FALSE(write.Ok());
  EXPECT_NE(write.Err().Message().find("readonly"), std::string::npos) << write.Err().Message();

  // After Close the reads fail like every other call instead of reading a closed store.
  ASSERT_TRUE((*store)->Close().Ok());
  EXPECT_EQ((*store)->WithReadConnection(countTraces), -1);
}

}  // namespace
}  // namespace storage
