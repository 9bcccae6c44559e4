// Keeps the write-ahead log bounded while the API reads. SQLite's automatic checkpoint never
// waits: it copies only the pages no open snapshot needs, and the log starts over only at a
// moment when no reader uses it. With reads arriving all the time some snapshot always does,
// and the log grows at the write rate. So once a commit leaves the log over half its bound,
// the writer truncates it itself, waiting briefly (kWaitMs) for the reads that began before the
// commit while new reads wait; nothing is written meanwhile, since the writer holds the store's
// connection. Reads that end within the wait keep the log within its bound. A read that runs
// for seconds (a window of days, a huge list) lets the log grow by what is written while it
// runs, until the read's deadline at most: neither the writer nor the other reads wait for it
// longer than kWaitMs, and after each miss the next attempt comes later, up to kMaxBackoff.
#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>

#include "storage/storage.h"

namespace storage {

namespace {

constexpr int64_t kMinWALMaxBytes = 1024 * 1024;
// How long the writer waits for older reads to end, holding new ones back meanwhile.
constexpr int kWaitMs = 100;
// The longest pause between attempts after reads outlived them.
constexpr std::chrono::seconds kMaxBackoff{5};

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
  sqlite3_busy_timeout(db_.Raw(), kWaitMs);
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
    wal_backoff_ = {};
    return;
  }
  // A read outlived the wait. It copied back what it could, so the next attempt has less to
  // do; it comes after twice the last pause, up to kMaxBackoff, so that a read running for
  // seconds holds up the others only for kWaitMs now and then.
  wal_missed_.fetch_add(1, std::memory_order_relaxed);
  const auto end = std::chrono::steady_clock::now();
  wal_backoff_ = std::min<std::chrono::steady_clock::duration>(
      std::max<std::chrono::steady_clock::duration>(wal_backoff_ * 2, end - now), kMaxBackoff);
  wal_next_try_ = end + wal_backoff_;
}

}  // namespace storage
