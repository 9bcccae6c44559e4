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
  bool closed = false;       // the connections are closed: read on the main connection
  bool held = false;         // holdReads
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

thread_local ReadDeadline* current_deadline = nullptr;

// How many virtual-machine steps run between two looks at the clock.
constexpr int kDeadlineSteps = 1000;

}  // namespace

ReadDeadline::ReadDeadline(std::chrono::steady_clock::duration limit)
    : at_(limit > std::chrono::steady_clock::duration::zero()
              ? std::chrono::steady_clock::now() + limit
              : std::chrono::steady_clock::time_point::max()),
      outer_(current_deadline) {
  current_deadline = this;
}

ReadDeadline::~ReadDeadline() { current_deadline = outer_; }

ReadDeadline* ReadDeadline::Current() { return current_deadline; }

int ReadDeadline::check(void* self) {
  auto* d = static_cast<ReadDeadline*>(self);
  if (std::chrono::steady_clock::now() <= d->at_) return 0;
  d->passed_ = true;
  return 1;
}

base::Status Storage::OpenReadPool(const std::string& /*path: the store's own*/, int n) {
  return openReadPool(n);
}

base::Status Storage::openReadPool(int n) {
  if (n <= 0) return base::OkStatus();
  auto pool = std::make_shared<ReadPool>();
  for (int i = 0; i < n; i++) {
    auto db = openReader(path_);
    if (!db) return base::Wrap("open read connection", db.Err());
    pool->conns.push_back(std::move(*db));
    pool->idle.push_back(static_cast<size_t>(i));
  }
  std::lock_guard lock(pool_mu_);
  read_pool_ = std::move(pool);
  return base::OkStatus();
}

int Storage::closeReadPoolLocked() {
  std::shared_ptr<ReadPool> pool;
  {
    std::lock_guard lock(pool_mu_);
    pool.swap(read_pool_);
  }
  if (!pool) return 0;
  std::unique_lock lock(pool->mu);
  pool->closed = true;
  pool->freed.wait(lock, [&] { return pool->idle.size() == pool->conns.size(); });
  for (Db& db : pool->conns) (void)db.Close();
  pool->freed.notify_all();
  return static_cast<int>(pool->conns.size());
}

void Storage::holdReads(bool held) {
  std::shared_ptr<ReadPool> pool;
  {
    std::lock_guard lock(pool_mu_);
    pool = read_pool_;
  }
  if (!pool) return;
  {
    std::lock_guard lock(pool->mu);
    pool->held = held;
  }
  if (!held) pool->freed.notify_all();
}

void Storage::runRead(const std::function<void(Db&)>& fn_without_deadline) {
  ReadDeadline* deadline = ReadDeadline::Current();
  const auto fn = [&](Db& db) {
    if (deadline == nullptr || db.Raw() == nullptr) return fn_without_deadline(db);
    // Removed on every way out: the connection goes back to the pool.
    struct Watch {
      sqlite3* db;
      ~Watch() { sqlite3_progress_handler(db, 0, nullptr, nullptr); }
    } watch{db.Raw()};
    sqlite3_progress_handler(watch.db, kDeadlineSteps, &ReadDeadline::check, deadline);
    fn_without_deadline(db);
  };
  // Never wait for the write connection here: that wait is what the pool exists to avoid. When
  // it is busy the store is open (or closing, and the pool's own connections stay valid).
  bool closed = false;
  if (std::unique_lock lock(mu_, std::try_to_lock); lock.owns_lock()) closed = !db_.IsOpen();
  std::shared_ptr<ReadPool> held;
  {
    std::lock_guard lock(pool_mu_);
    held = read_pool_;
  }
  ReadPool* pool = held.get();
  size_t idx = 0;
  if (pool != nullptr && !closed) {
    std::unique_lock lock(pool->mu);
    pool->freed.wait(lock, [&] { return (!pool->idle.empty() && !pool->held) || pool->closed; });
    if (pool->closed) {
      pool = nullptr;  // the file is being opened again
    } else {
      idx = pool->idle.back();
      pool->idle.pop_back();
    }
  }
  if (pool == nullptr || closed) {
    // Reports "database is closed" through fn's own statements once the store is closed.
    WithConnection([&](Db& db) { fn(db); });
    return;
  }
  struct Release {
    ReadPool* pool;
    size_t idx;
    ~Release() {
      {
        std::lock_guard lock(pool->mu);
        pool->idle.push_back(idx);
      }
      pool->freed.notify_all();  // a reader, or the store closing the pool
    }
  } release{pool, idx};
  fn(pool->conns[idx]);
}

}  // namespace storage
