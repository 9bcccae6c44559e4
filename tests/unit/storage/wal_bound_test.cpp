#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <atomic>
#include <thread>

#include "test_util.h"

namespace storage {
namespace {

using testutil::makeTrace;
using testutil::TempDir;

int64_t fileSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

// Readers of the pool that always leave one snapshot open would keep the log from ever
// starting over; the bound holds them back long enough to truncate it.
TEST(WALBound, HoldsUnderReadsThatNeverPause) {
  TempDir dir;
  const std::string path = dir.file("traces.db");
  constexpr int64_t kBound = 1 << 20;
  StorageOptions opts;
  opts.passwd_path = dir.file("none");
  opts.wal_max_bytes = kBound;
  auto st = OpenStorage(path, opts);
  ASSERT_TRUE(st.Ok()) << st.Err().Message();
  Storage& store = **st;
  ASSERT_TRUE(store.OpenReadPool(path, 2).Ok());
  ASSERT_TRUE(store.StoreTrace(makeTrace("first", 1, "h", 1)).Ok());

  // Two readers, each keeping a statement open for 20 ms, started half a period apart.
  std::atomic<bool> stop{false};
  std::atomic<int64_t> reads{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; r++) {
    readers.emplace_back([&, r] {
      std::this_thread::sleep_for(std::chrono::milliseconds(10 * r));
      while (!stop) {
        store.WithReadConnection([&](Db& db) {
          auto q = db.Prepare("SELECT id FROM traces");
          if (q.Ok() && q->Step().Ok()) reads++;
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        });
      }
    });
  }
  int64_t largest = 0;
  const std::string big(20000, 'x');
  // About 10 MB/s. Reads that began during a truncation's wait would each take a snapshot of
  // the log and keep it from starting over; a truncation that missed is tried again only after
  // the writer has written for as long as it waited, and the log would pass its bound.
  for (int b = 0; b < 120; b++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::vector<intake::Trace> batch;
    for (int i = 0; i < 5; i++) {
      intake::Trace t = makeTrace(fmt::format("b{}-{}", b, i), 100 + b, "h", 1);
      t.URI = big;
      batch.push_back(t);
    }
    ASSERT_TRUE(store.StoreBatch(batch).Ok());
    largest = std::max(largest, fileSize(path + "-wal"));
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_GT(reads.load(), 10);
  // Some 12 MiB went through the log.
  EXPECT_LE(largest, kBound);
  EXPECT_GT(store.WALBoundStats().truncated, 0);
  EXPECT_EQ(store.WALBoundStats().missed, 0);
}

}  // namespace
}  // namespace storage
