// A few read-only connections to the store's file, handed out one caller at a time. In WAL
// mode a reader sees the last committed state and neither waits for nor blocks the writer.
#include <sqlite3.h>

#include <condition_variable>

#include "storage/storage.h"

namespace storage {

struct Storage::ReadPool {
  std::mutex mu;
  std::condition_variable freed;
  std::vector<Db> conns;
  std::vector<size_t> idle;  // indexes into conns
};

namespace {

constexpr int kReadBusyTimeoutMs = 5000;

base::Result<Db> openReader(const std::string& path) {
  auto db = Db::Open(path);
  if (!db) return db.Err();
  if (sqlite3_busy_timeout(db->Raw(), kReadBusyTimeoutMs) != SQLITE_OK) return db->LastError();
  if (auto s = db->Exec("PRAGMA query_only=1;"); !s) return s.Err();
  return db;
}

}  // namespace

base::Status Storage::OpenReadPool(const std::string& path, int n) {
  if (n <= 0) return base::OkStatus();
  auto pool = std::make_shared<ReadPool>();
  for (int i = 0; i < n; i++) {
    auto db = openReader(path);
    if (!db) return base::Wrap("open read connection", db.Err());
    pool->conns.push_back(std::move(*db));
    pool->idle.push_back(static_cast<size_t>(i));
  }
  read_pool_ = std::move(pool);
  return base::OkStatus();
}

void Storage::runRead(const std::function<void(Db&)>& fn) {
  // Never wait for the write connection here: that wait is what the pool exists to avoid. When
  // it is busy the store is open (or closing, and the pool's own connections stay valid).
  bool closed = false;
  if (std::unique_lock lock(mu_, std::try_to_lock); lock.owns_lock()) closed = !db_.IsOpen();
  ReadPool* pool = read_pool_.get();
  if (pool == nullptr || closed) {
    // Reports "database is closed" through fn's own statements once the store is closed.
    WithConnection([&](Db& db) { fn(db); });
    return;
  }
  size_t idx = 0;
  {
    std::unique_lock lock(pool->mu);
    pool->freed.wait(lock, [&] { return !pool->idle.empty(); });
    idx = pool->idle.back();
    pool->idle.pop_back();
  }
  struct Release {
    ReadPool* pool;
    size_t idx;
    ~Release() {
      {
        std::lock_guard lock(pool->mu);
        pool->idle.push_back(idx);
      }
      pool->freed.notify_one();
    }
  } release{pool, idx};
  fn(pool->conns[idx]);
}

}  // namespace storage
