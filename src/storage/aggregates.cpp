// Per-minute aggregates, retention by age and by size, and the trace count.
#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <optional>

#include "base/percentile.h"
#include "storage/route_rollup.h"
#include "storage/storage.h"

namespace storage {

base::Status Storage::Aggregate1m(int64_t bucket) {
  const int64_t end = bucket + 60;
  std::lock_guard lock(mu_);
  if (auto s = checkOpen(); !s) return s;
  if (auto s = db_.ExecArgs(
          "INSERT OR REPLACE INTO aggregates_1m (bucket, host, request_count, error_count, "
          "avg_duration_ms, p95_duration_ms, max_duration_ms, total_db_queries, n1_count) "
          "SELECT ?, host, COUNT(*) as request_count, "
          "SUM(CASE WHEN error_count > 0 THEN 1 ELSE 0 END) as error_count, "
          "AVG(duration_ms) as avg_duration_ms, 0 as p95_duration_ms, "
          "MAX(duration_ms) as max_duration_ms, SUM(db_count) as total_db_queries, "
          "SUM(CASE WHEN n_plus_one = 1 THEN 1 ELSE 0 END) as n1_count "
          "FROM traces WHERE timestamp >= ? AND timestamp < ? GROUP BY host",
          {bucket, bucket, end});
      !s) {
    return s;
  }

  std::vector<std::string> hosts;
  {
    auto st = db_.Prepare("SELECT DISTINCT host FROM traces WHERE timestamp >= ? AND timestamp < ?");
    if (!st) return st.Err();
    if (auto s = st->BindAll({bucket, end}); !s) return s;
    for (;;) {
      auto row = st->Step();
      if (!row) return row.Err();
      if (!*row) break;
      hosts.push_back(st->Text(0));  // a NULL host reads as ""
    }
  }

  // The percentile of each host; a failure here leaves that row's p95 at 0.
  auto count = db_.Prepare(
      "SELECT COUNT(*) FROM traces WHERE timestamp >= ? AND timestamp < ? AND host = ?");
  auto pick = db_.Prepare(
      "SELECT duration_ms FROM traces WHERE timestamp >= ? AND timestamp < ? AND host = ? "
      "ORDER BY duration_ms ASC LIMIT 1 OFFSET ?");
  auto update = db_.Prepare("UPDATE aggregates_1m SET p95_duration_ms = ? WHERE bucket = ? AND host = ?");
  if (!count || !pick || !update) return base::OkStatus();
  for (const std::string& host : hosts) {
    int64_t n = 0;
    if (count->BindAll({bucket, end, host})) {
      if (auto row = count->Step(); row && *row) n = count->Int(0);
    }
    count->Reset();
    if (n == 0) continue;
    double p95 = 0;
    if (pick->BindAll({bucket, end, host, static_cast<int64_t>(base::P95Index(static_cast<size_t>(n)))})) {
      if (auto row = pick->Step(); row && *row) p95 = pick->Double(0);
    }
    pick->Reset();
    if (update->BindAll({p95, bucket, host})) (void)update->Run();
    update->Reset();
  }
  return base::OkStatus();
}

base::Result<std::vector<storage::Aggregate1m>> Storage::GetAggregates1m(int64_t from, int64_t to,
                                                                const std::string& host,
                                                                const HostRestriction& allowed) {
  std::string sql =
      "SELECT bucket, host, request_count, error_count, avg_duration_ms, p95_duration_ms, "
      "max_duration_ms, total_db_queries, n1_count FROM aggregates_1m "
      "WHERE bucket >= ? AND bucket < ?";
  std::vector<SqlValue> args{from, to};
  if (!host.empty()) {
    sql += " AND host = ?";
    args.emplace_back(host);
  }
  allowed.AppendSql("host", &sql, &args);
  sql += " ORDER BY bucket ASC";

  std::vector<storage::Aggregate1m> out;
  auto s = WithReadConnection([&](Db& db) {
    return EachRow(db, sql, args, [&](const Stmt& st) {
      storage::Aggregate1m a;
      RowReader r(st);
      r.Int(&a.Bucket)
          .Text(&a.Host)
          .Int(&a.RequestCount)
          .Int(&a.ErrorCount)
          .Double(&a.AvgDurationMs)
          .Double(&a.P95DurationMs)
          .Double(&a.MaxDurationMs)
          .Int(&a.TotalDBQueries)
          .Int(&a.N1Count);
      if (r.Ok()) out.push_back(std::move(a));
    });
  });
  if (!s) return s.Err();
  return out;
}

namespace {

// Runs one age purge (a fixed DELETE with the cutoff as its only value) and returns the rows
// it removed.
base::Result<int64_t> deleteBefore(Db& db, const char* sql, int64_t cutoff) {
  if (auto s = db.ExecArgs(sql, {cutoff}); !s) return s.Err();
  return db.Changes();
}

// How the oldest rows of a group are found: the table, its row key and the order by age.
struct GroupTable {
  const char* table;
  const char* key;
  const char* oldest_first;
};

constexpr GroupTable kGroupTables[kTableGroups] = {
    {"traces", "id", "timestamp ASC, id ASC"},
    {"slow_queries", "id", "last_seen ASC, id ASC"},
    {"aggregates_1m", "rowid", "bucket ASC"},
    {"alerts", "id", "created_at ASC, id ASC"},
    {"ingest_batches", "id_hash", "received_at ASC, id_hash ASC"},
    // Whole minutes at a time: the table has no row number, and a minute's rows go together.
    {"route_stats_1m", "bucket", "bucket ASC"},
};

// Deletes the oldest rows of a group; its one value is how many.
std::string deleteOldestSQL(const GroupTable& g) {
  return fmt::format("DELETE FROM {0} WHERE {1} IN (SELECT {1} FROM {0} ORDER BY {2} LIMIT ?)",
                     g.table, g.key, g.oldest_first);
}

// The group a table belongs to; nullopt for SQLite's own tables.
std::optional<TableGroup> groupOf(std::string_view table) {
  if (table == "traces" || table == "queries" || table == "http_calls" || table == "marks" ||
      table == "errors") {
    return TableGroup::kTraces;
  }
  if (table == "slow_queries") return TableGroup::kSlowQueries;
  if (table == "aggregates_1m") return TableGroup::kAggregates;
  if (table == "alerts") return TableGroup::kAlerts;
  if (table == "ingest_batches") return TableGroup::kBatchIds;
  if (table == "route_stats_1m" || table == "route_stats_1h" || table == "route_rollup") {
    return TableGroup::kRoutes;
  }
  return std::nullopt;
}

// The truncating checkpoint's wait for readers, while trace writes queue behind it.
constexpr int kReclaimBusyTimeoutMs = 200;

int64_t fileSize(const std::string& path) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<int64_t>(st.st_size);
}

// A Duration holds under 300 years, so the subtraction cannot overflow; a negative age would
// put the cutoff in the future and delete everything.
int64_t cutoffOf(int64_t now, base::Duration max_age) {
  const int64_t age = std::chrono::duration_cast<std::chrono::seconds>(max_age).count();
  return now - std::max<int64_t>(age, 0);
}

}  // namespace

base::Result<int64_t> Storage::deleteTraceChunk(std::string_view ids_sql,
                                                const std::vector<SqlValue>& args) {
  std::lock_guard lock(mu_);
  if (auto s = checkOpen(); !s) return s.Err();
  // Child rows go first, found through their trace_id indexes, in one transaction with the
  // traces themselves; the write lock taken at BEGIN keeps the chosen ids the same for all five.
  auto tx = Transaction::Begin(db_);
  if (!tx) return tx.Err();
  // The minutes in memory up to the newest trace deleted are forgotten with them.
  int64_t newest = 0;
  if (recent_.Kept()) {
    auto n = db_.QueryInt(
        fmt::format("SELECT COALESCE(MAX(timestamp), 0) FROM traces WHERE id IN ({})", ids_sql),
        args);
    if (!n) return n.Err();
    newest = *n;
  }
  for (const char* table : {"queries", "http_calls", "marks", "errors"}) {
    if (auto s = db_.ExecArgs(fmt::format("DELETE FROM {} WHERE trace_id IN ({})", table, ids_sql),
                              args);
        !s) {
      return s.Err();
    }
  }
  if (auto s = db_.ExecArgs(fmt::format("DELETE FROM traces WHERE id IN ({})", ids_sql), args);
      !s) {
    return s.Err();
  }
  const int64_t deleted = db_.Changes();
  if (auto s = tx->Commit(); !s) return s.Err();
  if (deleted > 0 && recent_.Kept()) recent_.ForgetUpTo(newest);
  return deleted;
}

base::Result<int64_t> Storage::PurgeOld(base::Duration max_age) {
  const int64_t cutoff = cutoffOf(NowUnix(), max_age);
  // In chunks, each its own transaction, so trace writes of other tasks get the connection in
  // between instead of waiting for a purge of hours of traffic.
  int64_t total = 0;
  for (;;) {
    auto n = deleteTraceChunk("SELECT id FROM traces WHERE timestamp < ?1 LIMIT ?2",
                              {cutoff, purge_chunk_});
    if (!n) return n.Err();
    total += *n;
    if (*n < purge_chunk_) return total;
  }
}

base::Result<int64_t> Storage::PurgeOldAggregates(base::Duration max_age) {
  const int64_t cutoff = cutoffOf(NowUnix(), max_age);
  std::lock_guard lock(mu_);
  if (auto s = checkOpen(); !s) return s.Err();
  auto tx = Transaction::Begin(db_);
  if (!tx) return tx.Err();
  auto aggregates = deleteBefore(db_, "DELETE FROM aggregates_1m WHERE bucket < ?", cutoff);
  if (!aggregates) return aggregates.Err();
  auto routes = deleteBefore(db_, "DELETE FROM route_stats_1m WHERE bucket < ?", cutoff);
  if (!routes) return routes.Err();
  if (auto s = TrimRouteRollup(db_); !s) return s.Err();
  if (auto s = tx->Commit(); !s) return s.Err();
  return *aggregates + *routes;
}

base::Result<int64_t> Storage::PurgeOldSlowQueries(base::Duration max_age) {
  const int64_t cutoff = cutoffOf(NowUnix(), max_age);
  std::lock_guard lock(mu_);
  if (auto s = checkOpen(); !s) return s.Err();
  return deleteBefore(db_, "DELETE FROM slow_queries WHERE last_seen < ?", cutoff);
}

base::Result<int64_t> Storage::PurgeOldAlerts(base::Duration max_age) {
  const int64_t cutoff = cutoffOf(NowUnix(), max_age);
  std::lock_guard lock(mu_);
  if (auto s = checkOpen(); !s) return s.Err();
  return deleteBefore(db_, "DELETE FROM alerts WHERE created_at < ?", cutoff);
}

base::Result<int64_t> Storage::PurgeIngestBatches(base::Duration max_age) {
  const int64_t cutoff = cutoffOf(NowUnix(), max_age);
  std::lock_guard lock(mu_);
  if (auto s = checkOpen(); !s) return s.Err();
  batch_ids_ = -1;  // counted again: other processes may have added some too
  return deleteBefore(db_, "DELETE FROM ingest_batches WHERE received_at < ?", cutoff);
}

base::Result<DBSize> Storage::MeasureSize() {
  std::lock_guard lock(mu_);
  if (auto s = checkOpen(); !s) return s.Err();
  auto pages = db_.QueryInt("PRAGMA page_count");
  if (!pages) return pages.Err();
  auto free_pages = db_.QueryInt("PRAGMA freelist_count");
  if (!free_pages) return free_pages.Err();
  auto page_size = db_.QueryInt("PRAGMA page_size");
  if (!page_size) return page_size.Err();
  auto vacuum = db_.QueryInt("PRAGMA auto_vacuum");
  if (!vacuum) return vacuum.Err();
  const char* name = sqlite3_db_filename(db_.Raw(), "main");
  const std::string path = name != nullptr ? name : "";
  DBSize out;
  out.UsedBytes = (*pages - *free_pages) * *page_size;
  out.FreeBytes = *free_pages * *page_size;
  out.FileBytes = fileSize(path);
  out.WALBytes = path.empty() ? 0 : fileSize(path + "-wal");
  out.CanShrink = *vacuum == 2;
  return out;
}

base::Result<std::array<int64_t, kTableGroups>> Storage::GroupBytes() {
  std::lock_guard lock(mu_);
  if (auto s = checkOpen(); !s) return s.Err();
  auto st = db_.Prepare(
      "SELECT s.tbl_name, SUM(d.pgsize) FROM dbstat d JOIN sqlite_schema s ON s.name = d.name "
      "GROUP BY s.tbl_name");
  if (!st) return st.Err();
  std::array<int64_t, kTableGroups> out{};
  for (;;) {
    auto row = st->Step();
    if (!row) return row.Err();
    if (!*row) break;
    if (auto g = groupOf(st->Text(0))) out[static_cast<size_t>(*g)] += st->Int(1);
  }
  return out;
}

base::Result<int64_t> Storage::PurgeOldestRows(TableGroup group, double fraction) {
  if (group == TableGroup::kTraces) return PurgeOldestFraction(fraction);
  const GroupTable& g = kGroupTables[static_cast<int>(group)];
  int64_t k = 0;
  {
    std::lock_guard lock(mu_);
    if (auto s = checkOpen(); !s) return s.Err();
    auto n = db_.QueryInt(fmt::format("SELECT count(*) FROM {}", g.table));
    if (!n) return n.Err();
    if (*n == 0) return int64_t{0};
    k = static_cast<int64_t>(static_cast<double>(*n) * std::clamp(fraction, 0.0, 1.0));
    if (k <= 0) k = 1;
  }
  // In chunks like the trace purges, so writers get the connection in between.
  const std::string sql = deleteOldestSQL(g);
  int64_t total = 0;
  while (total < k) {
    std::lock_guard lock(mu_);
    if (auto s = checkOpen(); !s) return s.Err();
    auto tx = Transaction::Begin(db_);
    if (!tx) return tx.Err();
    if (auto s = db_.ExecArgs(sql, {std::min(k - total, purge_chunk_)}); !s) return s.Err();
    const int64_t n = db_.Changes();
    if (group == TableGroup::kRoutes) {
      if (auto s = TrimRouteRollup(db_); !s) return s.Err();
    }
    if (auto s = tx->Commit(); !s) return s.Err();
    if (n == 0) break;
    total += n;
    if (group == TableGroup::kBatchIds) {
      batch_ids_ = -1;
      batch_ids_dropped_.fetch_add(n);
    }
  }
  return total;
}

base::Result<int64_t> Storage::trimBatchIds(int64_t added) {
  if (added == 0) return int64_t{0};
  if (batch_ids_ < 0) {
    auto n = db_.QueryInt("SELECT COUNT(*) FROM ingest_batches");
    if (!n) return n.Err();
    batch_ids_ = *n;
  } else {
    batch_ids_ += added;
  }
  if (batch_ids_ <= max_batch_ids_) return int64_t{0};
  const std::string sql =
      deleteOldestSQL(kGroupTables[static_cast<size_t>(TableGroup::kBatchIds)]);
  if (auto s = db_.ExecArgs(sql, {batch_ids_ - max_batch_ids_}); !s) {
    return s.Err();
  }
  const int64_t gone = db_.Changes();
  batch_ids_ -= gone;
  return gone;
}

base::Status Storage::ReclaimSpace(int64_t max_bytes, bool truncate_wal) {
  std::lock_guard lock(mu_);
  if (auto s = checkOpen(); !s) return s;
  auto mode = db_.QueryInt("PRAGMA auto_vacuum");
  if (!mode) return mode.Err();
  if (*mode == 2) {  // incremental
    auto page_size = db_.QueryInt("PRAGMA page_size");
    if (!page_size) return page_size.Err();
    // Each page moved is written to the log once more, so only as many as asked for.
    const int64_t pages = max_bytes > 0 ? (max_bytes + *page_size - 1) / *page_size : 0;
    if (auto s = db_.Exec(fmt::format("PRAGMA incremental_vacuum({})", pages)); !s) return s;
  }
  // A reader of another process makes the truncating checkpoint wait for it; wait briefly,
  // since trace writes queue behind this connection meanwhile. The log is truncated at a
  // later attempt, or kept below journal_size_limit when it is next reset.
  sqlite3_busy_timeout(db_.Raw(), kReclaimBusyTimeoutMs);
  auto s = db_.Exec(truncate_wal ? "PRAGMA wal_checkpoint(TRUNCATE)" : "PRAGMA wal_checkpoint(PASSIVE)");
  sqlite3_busy_timeout(db_.Raw(), busy_timeout_ms_);
  if (!s && base::KindOf(s.Err()) != base::ErrorKind::kUnavailable) return s;
  return base::OkStatus();
}

base::Result<int64_t> Storage::DBSizeBytes() {
  std::lock_guard lock(mu_);
  if (auto s = checkOpen(); !s) return s.Err();
  auto pages = db_.QueryInt("PRAGMA page_count");
  if (!pages) return pages.Err();
  auto free_pages = db_.QueryInt("PRAGMA freelist_count");
  if (!free_pages) return free_pages.Err();
  auto page_size = db_.QueryInt("PRAGMA page_size");
  if (!page_size) return page_size.Err();
  // Deleted rows leave free pages that SQLite reuses but never returns to the file system;
  // counting only the pages in use lets a size-cap purge see its own effect.
  return (*pages - *free_pages) * *page_size;
}

base::Result<int64_t> Storage::PurgeOldestFraction(double fraction) {
  int64_t k = 0;
  {
    std::lock_guard lock(mu_);
    if (auto s = checkOpen(); !s) return s.Err();
    auto n = db_.QueryInt("SELECT count(*) FROM traces");
    if (!n) return n.Err();
    if (*n == 0) return int64_t{0};
    k = static_cast<int64_t>(static_cast<double>(*n) * fraction);
    if (k <= 0) k = 1;
  }
  int64_t total = 0;
  while (total < k) {
    auto n = deleteTraceChunk("SELECT id FROM traces ORDER BY timestamp ASC, id ASC LIMIT ?1",
                              {std::min(k - total, purge_chunk_)});
    if (!n) return n.Err();
    if (*n == 0) break;
    total += *n;
  }
  return total;
}

base::Result<int64_t> Storage::GetTraceCount() {
  return WithReadConnection([](Db& db) { return db.QueryInt("SELECT COUNT(*) FROM traces"); });
}

}  // namespace storage
