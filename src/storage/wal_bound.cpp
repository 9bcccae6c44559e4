// Keeps the write-ahead log bounded while the API reads. SQLite's automatic checkpoint never
// waits: it copies only the pages no open snapshot needs, and the log starts over only at a
// moment when no reader uses it. With reads arriving all the time some snapshot always does,
// and the log grows at the write rate. So once a commit leaves the log over half its bound,
// the writer truncates it itself, waiting for the reads that began before the commit (reads
// that begin later find every page copied back and read the database file, so they do not
// hold it up); nothing is written meanwhile, since the writer holds the store's connection.
// Up to three quarters of the bound the wait is short (kSoftWaitMs); beyond, the writer waits as
// long as for a lock, as nothing else keeps the log bounded while reads run for seconds (the
// daemon reads on into memory meanwhile). After an attempt that a read outlived, the next one
// waits until the writer has written for as long as it waited, not for the next commit: a
// writer that commits many times a second must not spend all its time waiting for reads.
#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>

#include "storage/storage.h"

namespace storage {

namespace {

constexpr int64_t kMinWALMaxBytes = 1024 * 1024;
// From half the bound up to three quarters the writer waits this long for older reads.
constexpr int kSoftWaitMs = 100;

}  // namespace

base::Status Storage::installWALBound(int64_t max_bytes) {
  wal_max_bytes_ = std::max(max_bytes > 0 ? max_bytes : kDefaultWALMaxBytes, kMinWALMaxBytes);
  auto page_size = db_.QueryInt("PRAGMA page_size");
  if (!page_size) return page_size.Err();
  wal_frame_bytes_ = *page_size + 24;  // each frame: a header and one page
  // A log that starts over after a checkpoint is cut back to the bound as well.
  if (auto s = db_.Exec(fmt::format("PRAGMA journal_size_limit={}", wal_max_bytes_)); !s) {
    return s;
  }
  // Replaces SQLite's automatic checkpoint, which boundWAL takes over.
  sqlite3_wal_hook(db_.Raw(), &Storage::onWALCommit, this);
  return base::OkStatus();
}

int Storage::onWALCommit(void* self, sqlite3*, const char*, int frames) {
  static_cast<Storage*>(self)->boundWAL(frames);
  return SQLITE_OK;
}

// Runs right after each commit of the write connection, with mu_ held by the committer.
void Storage::boundWAL(int frames) {
  const int64_t bytes = frames * wal_frame_bytes_;
  const auto now = std::chrono::steady_clock::now();
  if (bytes * 2 < wal_max_bytes_ || now < wal_next_try_) {
    // What SQLite's automatic checkpoint does: copy back what no reader needs, never waiting.
    if (frames >= kAutoCheckpointPages) {
      (void)sqlite3_wal_checkpoint_v2(db_.Raw(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr,
                                      nullptr);
    }
    return;
  }
  const bool hard = bytes * 4 >= wal_max_bytes_ * 3;
  sqlite3_busy_timeout(db_.Raw(), hard ? busy_timeout_ms_ : kSoftWaitMs);
  // Reads of this process that would begin meanwhile wait: each one that starts before every
  // page is copied back takes a snapshot of the log, and a steady stream of them keeps the log
  // from starting over for the whole wait.
  holdReads(true);
  const int rc = sqlite3_wal_checkpoint_v2(db_.Raw(), nullptr, SQLITE_CHECKPOINT_TRUNCATE,
                                           nullptr, nullptr);
  holdReads(false);
  sqlite3_busy_timeout(db_.Raw(), busy_timeout_ms_);
  if (rc == SQLITE_OK) {
    wal_truncated_.fetch_add(1, std::memory_order_relaxed);
  } else {
    // It copied back what it could, so the next attempt has less to do.
    wal_missed_.fetch_add(1, std::memory_order_relaxed);
    const auto end = std::chrono::steady_clock::now();
    wal_next_try_ = end + (end - now);
  }
}

}  // namespace storage
