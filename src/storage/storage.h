// The trace store: one SQLite database with its schema, the trace writes, per-minute
// aggregates and retention, and the read queries behind the API, the alerts and the tools.
#pragma once

#include <array>
#include <map>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/duration.h"
#include "base/error.h"
#include "intake/trace.h"
#include "storage/host_restriction.h"
#include "storage/owner.h"
#include "storage/recent_minutes.h"
#include "storage/routes.h"
#include "storage/sqlite.h"

namespace storage {

// One row of aggregates_1m: one host's requests in the minute [Bucket, Bucket + 60).
struct Aggregate1m {
  int64_t Bucket = 0;
  std::string Host;
  int64_t RequestCount = 0;
  int64_t ErrorCount = 0;  // requests with at least one PHP error
  double AvgDurationMs = 0;
  double P95DurationMs = 0;
  double MaxDurationMs = 0;
  int64_t TotalDBQueries = 0;
  int64_t N1Count = 0;
};

// Running totals of one query fingerprint on one host.
struct SlowQuery {
  std::string Fingerprint;
  std::string SampleSQL;  // the slowest execution seen
  std::string Host;
  double TotalMs = 0;
  int64_t ExecCount = 0;
  double AvgMs = 0;
  double MaxMs = 0;
  int64_t LastSeen = 0;
};

struct UserStats {
  uint32_t UID = 0;
  std::string Username;
  int64_t Requests = 0;
  double AvgMs = 0;
  double MaxMs = 0;
  int64_t ErrorCount = 0;  // status 500 and above
  int64_t N1Count = 0;
  int64_t TotalQueries = 0;
  int64_t DomainCount = 0;
  std::string Domains;  // comma-separated, no defined order; empty when none
};

// One host of the domain list.
struct DomainRow {
  std::string Host;
  int64_t Requests = 0;
  double AvgMs = 0;
  double MaxMs = 0;
  int64_t Errors = 0;  // status 500 and above
  int64_t N1 = 0;
  int64_t Queries = 0;
  std::string App;  // the greatest app name of its traces; empty when none
};

struct DomainStat {
  std::string Host;
  int64_t Requests = 0;
  double AvgMs = 0;
  double MaxMs = 0;
  int64_t Errors = 0;  // status 500 and above
};

struct ComponentAgg {
  std::string Name;
  double TotalMs = 0;
  double AvgMs = 0;
  double MaxMs = 0;
  int64_t TotalCalls = 0;
  int64_t TraceCount = 0;
  double AvgPct = 0;
  std::string Category;  // plugin, theme, vendor, wp-core, core, other
};

// The traces a window answer reads: those from cutoff on whose host the restriction admits and,
// when domain is not empty, contains it (ASCII case ignored; "%" and "_" taken literally).
struct WindowScope {
  int64_t cutoff = 0;  // Unix seconds
  HostRestriction restriction;
  std::string domain;
  bool Passes(std::string_view host) const;
};

struct OverviewTotals {
  int64_t Requests = 0;
  double AvgMs = 0;
  double MaxMs = 0;
  double P95Ms = 0;  // the duration at offset floor(0.05 x Requests) from the slowest
  int64_t Errors = 0;  // status 500 and above
  int64_t N1 = 0;
  int64_t Queries = 0;
  int64_t HTTPCalls = 0;
  int64_t Domains = 0;  // distinct hosts
  std::map<std::string, int64_t> Levels;  // unknown levels counted as "other"
};

// One bucket of a time series; t is its start (a multiple of the bucket width).
struct SeriesPoint {
  int64_t T = 0;
  int64_t Requests = 0;
  double AvgMs = 0;
  double MaxMs = 0;
  int64_t Errors = 0;  // status 500 and above
  int64_t N1 = 0;
  int64_t Queries = 0;
  int64_t HTTPCalls = 0;
  double P95Ms = 0;  // the duration at index floor(0.95 x n) of the bucket's ascending list
};
struct Series {
  std::vector<SeriesPoint> Points;  // oldest first
  bool WithP95 = false;             // whether the percentile read succeeded
};

struct AlertEvent {
  int64_t ID = 0;
  std::string RuleName;
  std::string Severity;
  std::string Metric;
  double CurrentValue = 0;
  double ThresholdValue = 0;
  std::string Domain;
  std::string Message;
  int64_t CreatedAt = 0;
  bool Acknowledged = false;
  std::optional<int64_t> AckAt;
};

// The database's footprint on disk.
struct DBSize {
  int64_t UsedBytes = 0;  // pages in use
  int64_t FreeBytes = 0;  // free pages inside the main file, reused by later writes
  int64_t FileBytes = 0;  // the main file on disk
  int64_t WALBytes = 0;   // the write-ahead log on disk (0 when there is none)
  // Free pages can be handed back to the file system (the database was created with
  // incremental auto-vacuum); otherwise they stay in the file for reuse.
  bool CanShrink = false;
};

// How long a statement waits for another process's lock before failing as busy.
inline constexpr int kBusyTimeoutMs = 5000;
// SQLite copies the write-ahead log back into the database (a passive checkpoint) once it holds
// this many pages; readers that keep an older snapshot can stop it from ever starting over.
inline constexpr int kAutoCheckpointPages = 1000;
// The default bound on the write-ahead log: 8 times that threshold at the usual 4 KiB pages.
inline constexpr int64_t kDefaultWALMaxBytes = 32 * 1024 * 1024;

// The groups of tables that retention deletes from, each with its indexes.
enum class TableGroup {
  kTraces,       // traces with their queries, HTTP calls, marks and errors
  kSlowQueries,  // by last_seen
  kAggregates,   // aggregates_1m, by bucket
  kAlerts,       // by created_at
  kBatchIds,     // ingest_batches, by received_at
  kRoutes,       // route_stats_1m, by bucket, with its hourly rollup
};
inline constexpr int kTableGroups = 6;

// How far back the window answers are kept in memory, unless told otherwise: the dashboard's
// default window of an hour, and the minute its cutoff falls in.
inline constexpr int64_t kDefaultRecentMinutes = 61;

// How many ingest batch ids the store keeps at most, unless told otherwise.
inline constexpr int64_t kDefaultMaxBatchIds = 200000;

// How the database's commits are synced to disk ("storage.synchronous").
enum class SyncMode {
  kNormal,  // a commit survives the collector's crash; the last ones may be lost with power
  kFull,    // every commit is synced before it returns: it survives a power loss too
};

// "full" is kFull; anything else the default, kNormal.
inline SyncMode ParseSyncMode(std::string_view text) {
  return text == "full" ? SyncMode::kFull : SyncMode::kNormal;
}

struct StorageOptions {
  // The password file of the uid-to-name resolver.
  std::string passwd_path = UserResolver::kDefaultPath;
  // The time of windows, purges and acknowledgements (wall time) and of the owner caches'
  // time-to-live (monotonic time); null: the real clock. Must outlive the store.
  const base::Clock* clock = nullptr;
  // Traces deleted per transaction by the purges; other writers get the connection between
  // chunks.
  int64_t purge_chunk = 1000;
  // How long a statement waits for another process's write lock before failing as busy
  // (kUnavailable); 0 or less: kBusyTimeoutMs.
  int busy_timeout_ms = kBusyTimeoutMs;
  // The write-ahead log is kept below this many bytes (0 or less: kDefaultWALMaxBytes; at
  // least 1 MiB is used): once a commit leaves it over half of that, the store waits for the
  // reads older than the commit to end and truncates the log (wal_bound.cpp).
  int64_t wal_max_bytes = kDefaultWALMaxBytes;
  SyncMode synchronous = SyncMode::kNormal;
  // Routes one host may have in one minute before the rest of its minute is counted under its
  // "other" route; 0 or less: kDefaultRouteLimit.
  int64_t route_limit = kDefaultRouteLimit;
  // false: no route rows are written (the write benchmark's baseline).
  bool route_rows = true;
  // Window answers reaching back at most this many minutes are read from per-minute summaries
  // kept in memory (recent_minutes.h); longer windows read the traces. 0: always the traces.
  int64_t recent_minutes = kDefaultRecentMinutes;
};

// A statement deadline for the reads the calling thread makes while it lives (the API keeps one
// per request): a statement of WithReadConnection still running when it passes is interrupted
// and fails ("interrupted"), and Passed() turns true. The innermost of nested deadlines applies.
// A limit of zero or less sets none.
class ReadDeadline {
 public:
  explicit ReadDeadline(std::chrono::steady_clock::duration limit);
  ~ReadDeadline();
  ReadDeadline(const ReadDeadline&) = delete;
  ReadDeadline& operator=(const ReadDeadline&) = delete;

  // Whether a read was interrupted by this deadline.
  bool Passed() const { return passed_; }
  // The deadline of the calling thread; null when none.
  static ReadDeadline* Current();

 private:
  friend class Storage;
  static int check(void* self);  // SQLite's progress handler: 1 stops the statement

  std::chrono::steady_clock::time_point at_;
  bool passed_ = false;
  ReadDeadline* outer_ = nullptr;
};

// A position kept in the database's positions table: how far a reader has got in something
// read in order (a ring's byte position, the traces' row order). generation tells successive
// instances of what is read apart (a ring file's inode); within one generation a saved
// position never moves back.
struct Position {
  int64_t position = 0;
  int64_t generation = 0;
};
struct NamedPosition {
  std::string name;
  Position at;
};

// What StoreBatch does besides writing the traces.
struct BatchNotes {
  // Saved in the batch's own transaction: committed exactly when its traces are.
  std::vector<NamedPosition> positions;
  // When set, receives the row id of each trace of the batch, in order (0 for one not stored).
  std::vector<int64_t>* ids = nullptr;
};

// A stored trace read back, with its row id.
struct StoredTrace {
  int64_t id = 0;
  intake::Trace trace;
};
struct StoredTraces {
  std::vector<StoredTrace> traces;  // oldest first
  int64_t left = 0;                 // traces of the range after these (beyond the limit)
};

// The category of a component name: "plugin", "theme", "vendor", "wp-core", "core", "other".
std::string ComponentCategory(std::string_view name);

// The lock of the store's connection, which remembers since when it is held: a statement that
// hangs can be told from one that waits its turn (the daemon's service watchdog looks).
class connectionLock {
 public:
  void lock() {
    m_.lock();
    since_.store(now());
  }
  bool try_lock() {
    if (!m_.try_lock()) return false;
    since_.store(now());
    return true;
  }
  void unlock() {
    since_.store(0);
    m_.unlock();
  }
  // How long the current holder has held the lock; zero when it is free.
  std::chrono::steady_clock::duration HeldFor() const {
    const int64_t since = since_.load();
    if (since == 0) return {};
    return std::chrono::steady_clock::duration(now() - since);
  }

 private:
  static int64_t now() { return std::chrono::steady_clock::now().time_since_epoch().count() | 1; }
  std::mutex m_;
  std::atomic<int64_t> since_{0};
};

// How long FileNotice reports a database file that was lost under the store.
inline constexpr std::chrono::minutes kFileNoticeFor{5};

// All statements of a process run on one connection, one at a time; every operation may be
// called from any thread.
class SlowQueryTotals;  // slow_query_totals.h

class Storage {
 public:
  ~Storage();
  Storage(const Storage&) = delete;
  Storage& operator=(const Storage&) = delete;

  // ---- writes ----

  // Writes one trace with its children and slow-query totals in one transaction: all or
  // nothing.
  base::Status StoreTrace(const intake::Trace& t);
  // Writes the whole batch in one transaction, each trace under a savepoint of its own.
  // A trace that fails for good (a constraint, a value SQLite refuses) is rolled back to its
  // savepoint, logged as "Warning: failed to store trace <id>: <error>" and skipped; the
  // other traces of the batch are kept. Returns how many were stored; the rest failed for
  // good and were logged.
  // Returns an Error instead when the batch could not be written as a whole. Its kind is
  // kUnavailable when a condition that may pass stopped it (busy or locked by another
  // process, disk full, I/O error, read-only file or directory, cannot open): then nothing of
  // the batch was committed and nothing was logged, and the caller should keep the batch and
  // offer it again later. Any other kind (such as a closed store) also means nothing was
  // committed, but retrying will not help.
  base::Result<int> StoreBatch(const std::vector<intake::Trace>& traces,
                               const BatchNotes& notes = {});

  // One agent's batch for StoreIngest: its traces and the digest of its batch id (empty when
  // the agent gave none).
  struct IngestPart {
    const std::vector<intake::Trace>* traces = nullptr;
    std::string key;
  };
  struct IngestOutcome {
    int stored = 0;          // traces of the part committed
    bool duplicate = false;  // its key was already recorded: nothing of it was written
    std::vector<int64_t> ids;  // row id of each trace of the part (0: not stored)
  };
  // Writes several agents' batches in one transaction, as StoreBatch does with one: a part
  // whose key is recorded in ingest_batches is skipped as a duplicate (also when an earlier
  // part of the same call has the key); the key of every other part is recorded with the
  // store's time in the same transaction as its traces. One outcome per part, in order; an
  // error as StoreBatch's means nothing of any part was committed.
  base::Result<std::vector<IngestOutcome>> StoreIngest(const std::vector<IngestPart>& parts);
  // Saves a position in a transaction of its own (the larger one within a generation).
  base::Status SavePosition(const std::string& name, Position at);
  // The saved position of name; nullopt when none was ever saved.
  base::Result<std::optional<Position>> LoadPosition(const std::string& name);
  // The highest row id of traces (0 when there is none).
  base::Result<int64_t> NewestTraceID();
  // The stored traces with after < id <= up_to, the oldest limit of them in row order, with
  // their queries, HTTP calls, marks and errors: what the tables keep of them
  // (not the component timings or fields the tables have no column for). On a read
  // connection.
  base::Result<StoredTraces> ReadStoredTraces(int64_t after, int64_t up_to, int64_t limit);

  // Forgets batch keys recorded more than max_age ago; returns how many.
  base::Result<int64_t> PurgeIngestBatches(base::Duration max_age);
  // The most batch keys StoreIngest keeps: past it, the oldest are forgotten in the same
  // transaction (n <= 0: kDefaultMaxBatchIds). Set before ingest starts.
  void SetMaxBatchIds(int64_t n);
  // Batch keys forgotten before their day was over, by that limit or by a size-cap purge.
  int64_t BatchIdsDropped() const { return batch_ids_dropped_.load(); }

  // Gives the store a domain-owner resolver over the panel data path (empty: the default).
  void InitDomainResolver(const std::string& path);
  std::shared_ptr<UserResolver> Users() const { return users_; }
  // Null until InitDomainResolver.
  std::shared_ptr<DomainResolver> Domains() const;

  // Finalizes the statements and closes the database; later calls fail with "storage is
  // closed". Safe to call twice.
  base::Status Close();

  // Makes sure the path the store was opened with still names the open file. A file deleted or
  // replaced under the store (its inode no longer the path's) is logged once and the path is
  // opened again: a new, empty database when the file was deleted. The writes check on their
  // own; the daemon also calls this now and then, so that an idle store notices. An error
  // (kUnavailable) when the path cannot be opened again; the next call tries again.
  base::Status CheckFile();
  // What happened to the file, while a loss is recent (kFileNoticeFor) or the path could not be
  // opened again; nullopt otherwise.
  std::optional<std::string> FileNotice() const;
  // How long the operation now running on the connection has held it; zero when none runs.
  std::chrono::steady_clock::duration BusyFor() const { return mu_.HeldFor(); }

  // ---- aggregates and retention ----

  // Folds the traces of [bucket, bucket + 60) into one aggregates_1m row per host.
  base::Status Aggregate1m(int64_t bucket);
  // The rows of [from, to) of one host (exact; every host when empty) that allowed admits.
  base::Result<std::vector<storage::Aggregate1m>> GetAggregates1m(
      int64_t from, int64_t to, const std::string& host, const HostRestriction& allowed = {});
  // Deletes traces older than max_age, with their queries, HTTP calls, marks and errors, in
  // chunks of purge_chunk traces per transaction. Returns the number of traces deleted.
  base::Result<int64_t> PurgeOld(base::Duration max_age);
  // Deletes aggregates_1m and route_stats_1m rows of minutes older than max_age, and the
  // hourly rollup of the hours that had any of them.
  base::Result<int64_t> PurgeOldAggregates(base::Duration max_age);
  // Rolls up the route rows of every hour that has ended since the last one rolled up
  // (route_rollup.h), an hour per transaction. Returns how many hours were rolled up.
  base::Result<int> RollUpRoutes();
  // Deletes slow-query totals last seen, and alerts created, before now - max_age.
  base::Result<int64_t> PurgeOldSlowQueries(base::Duration max_age);
  base::Result<int64_t> PurgeOldAlerts(base::Duration max_age);
  // Bytes of the database pages in use (free pages left by deletions not counted).
  base::Result<int64_t> DBSizeBytes();
  // The pages in use and free, and the sizes of the main file and its write-ahead log.
  base::Result<DBSize> MeasureSize();
  // Bytes of the pages each TableGroup takes, indexed by the group's value. Reads every page
  // of the database, so it is meant for a size cap that has been exceeded, not for polling.
  base::Result<std::array<int64_t, kTableGroups>> GroupBytes();
  // Deletes the oldest fraction of the traces (at least one) with their child rows, in chunks
  // like PurgeOld.
  base::Result<int64_t> PurgeOldestFraction(double fraction);
  // The same for any group: the oldest fraction of its rows (at least one when it has any).
  base::Result<int64_t> PurgeOldestRows(TableGroup group, double fraction);
  // Gives space freed by deletions back to the file system: moves up to max_bytes of free
  // pages out of the main file (all of them when max_bytes <= 0; only databases created with
  // incremental auto-vacuum can, older ones keep free pages for reuse), then checkpoints the
  // write-ahead log so the file shrinks; with truncate_wal the log is truncated as well. A
  // reader of another process can hold the log back; that is not an error.
  base::Status ReclaimSpace(int64_t max_bytes = 0, bool truncate_wal = true);
  base::Result<int64_t> GetTraceCount();

  // ---- read queries and alerts ----

  // The window answers of the API, over the traces of scope: totals with the p95 and the level
  // counts; a series of buckets of bucket seconds (bucket > 0); the PHP versions with their
  // request counts, most requests first (the domain filter is not applied). Read from the
  // summaries in memory when they cover the window, from the traces otherwise; both give the
  // same values (window_reads.cpp).
  base::Result<OverviewTotals> GetOverview(const WindowScope& scope);
  base::Result<Series> GetSeries(const WindowScope& scope, int64_t bucket);
  base::Result<std::vector<std::pair<std::string, int64_t>>> GetPhpVersions(
      const WindowScope& scope);
  // The hosts (not the empty one) of the traces from cutoff on that allowed admits, slowest
  // average first.
  base::Result<std::vector<DomainRow>> GetDomainList(int64_t cutoff,
                                                     const HostRestriction& allowed);
  // Traces the summaries in memory hold now.
  int64_t RecentTraces() const { return recent_.HeldTraces(); }

  base::Result<std::vector<SlowQuery>> GetSlowQueries(int64_t limit);
  // Per-uid statistics (uid >= 500) over the last window_minutes, sorted by sort_key ("avg",
  // "avg_ms", "max", "max_ms", "reqs", "requests", "errors", "queries"; otherwise average).
  base::Result<std::vector<UserStats>> GetUserStats(int64_t window_minutes, int64_t limit,
                                                    std::string_view sort_key);
  // One uid's statistics and its 20 slowest hosts. Fails when the uid has no trace in the
  // window.
  base::Result<std::pair<UserStats, std::vector<DomainStat>>> GetUserDetail(
      uint32_t uid, int64_t window_minutes);
  // Component timings over the profiled traces of the window whose host passes allowed and,
  // when host is not empty, contains host. Returns the list and the number of profiled traces
  // read.
  base::Result<std::pair<std::vector<ComponentAgg>, int64_t>> GetComponentStats(
      int64_t window_minutes, const std::string& host, const HostRestriction& allowed,
      int64_t limit, std::string_view sort_key);

  base::Result<int64_t> StoreAlert(const AlertEvent& e);
  // The newest alerts first; acknowledged ones only when asked, of one severity when given, of
  // the hosts allowed sees (matched against the alert's domain).
  base::Result<std::vector<AlertEvent>> GetAlerts(int64_t limit, bool include_acknowledged,
                                                  const std::string& severity,
                                                  const HostRestriction& allowed = {});
  base::Status AcknowledgeAlert(int64_t id);
  base::Result<int64_t> GetActiveAlertCount(const HostRestriction& allowed = {});
  // Unix seconds of the newest alert of the rule for the domain, 0 when none.
  base::Result<int64_t> GetLastAlertTime(const std::string& rule_name, const std::string& domain);

  // ---- shared access ----

  // Current Unix time in seconds on the store's clock.
  int64_t NowUnix() const { return clock_->NowUnix(); }

  // Runs fn(Db&) with the connection to itself; for statements of other modules over the same
  // tables. fn must read every result set to its end (statements it prepares are finalized
  // when they go out of scope) and must not call back into this Storage.
  template <class Fn>
  auto WithConnection(Fn&& fn) -> decltype(fn(std::declval<Db&>())) {
    std::lock_guard lock(mu_);
    return fn(db_);
  }

 private:
  friend base::Result<std::unique_ptr<Storage>> OpenStorage(const std::string& path,
                                                            StorageOptions opts);
  friend base::Result<std::unique_ptr<Storage>> OpenStorageReadOnly(const std::string& path,
                                                                    StorageOptions opts);
  Storage() = default;
  struct Derived;
  static Derived derive(const intake::Trace& t, UserResolver* users);

  base::Status prepareStatements();
  // Finalizes every statement prepared on db_, so that the connection can close. Under mu_.
  void finalizeStatementsLocked();
  // Opens the connection at path_ and brings the schema up to date; notes the file's identity.
  base::Status openLocked();
  // The check of CheckFile, under mu_.
  base::Status checkFileLocked();
  // Writes one trace and its child rows inside the caller's transaction or savepoint; on
  // failure the caller rolls back what was written.
  // *id receives the trace's row id.
  base::Status writeTrace(const intake::Trace& t, const Derived& d, int64_t* id);
  // What a write transaction folds from the traces it keeps, written once just before it
  // commits (storage.cpp).
  struct BatchFolds;
  // The savepoint loop of StoreBatch over traces inside the caller's transaction: adds to
  // *stored the traces kept, folds each into folds, and appends to ids (when given) each
  // trace's row id or 0; an error means the transaction must be rolled back.
  base::Status writeTraces(const std::vector<intake::Trace>& traces,
                           const std::vector<Derived>& derived, BatchFolds& folds, int* stored,
                           std::vector<int64_t>* ids);
  // Folds one trace kept for good (its savepoint released) into folds.
  void foldTrace(BatchFolds& folds, const intake::Trace& t, const Derived& d);
  // Writes the folds inside the transaction; an error means it must be rolled back.
  base::Status writeFolds(BatchFolds& folds);
  base::Status writeSlowQueries(SlowQueryTotals& totals);
  // Writes the route rows of the caller's transaction just before its commit. They are
  // statistics: a failure that would not pass by retrying is logged and leaves the traces to be
  // committed without them; an error means the transaction must be rolled back.
  base::Status writeRoutes(const RouteFold& routes);
  base::Status savePositionsLocked(const std::vector<NamedPosition>& positions);
  // Deletes the traces chosen by "id IN (<ids_sql>)" and their child rows in one transaction;
  // returns the number of traces deleted. ids_sql is a fixed fragment whose values are args.
  base::Result<int64_t> deleteTraceChunk(std::string_view ids_sql,
                                         const std::vector<SqlValue>& args);
  base::Status checkOpen() const;

  mutable connectionLock mu_;  // the connection and the statements below
  Db db_;
  std::string path_;
  StorageOptions opts_;
  uint64_t dev_ = 0, ino_ = 0;  // the open file's identity
  bool fileLost_ = false;       // the path no longer names the open file; reopening failed
  mutable std::mutex notice_mu_;  // guards the three below
  std::string notice_;
  base::Clock::MonoTime noticeAt_{};
  bool reopenFailing_ = false;
  Stmt insert_trace_, insert_query_, insert_http_call_, insert_mark_, insert_error_;
  Stmt upsert_slow_query_;
  Stmt savepoint_, release_, rollback_to_;  // the per-trace savepoint of a batch
  RouteStatements route_stmts_;
  int64_t route_limit_ = kDefaultRouteLimit;
  bool route_rows_ = true;
  const base::Clock* clock_ = &base::RealClock();
  int64_t purge_chunk_ = 1000;
  int busy_timeout_ms_ = kBusyTimeoutMs;
  // The batch keys' limit, and their number when known (-1: count them first); both under mu_.
  int64_t max_batch_ids_ = kDefaultMaxBatchIds;
  int64_t batch_ids_ = -1;
  std::atomic<int64_t> batch_ids_dropped_{0};
  // Keeps the batch keys within max_batch_ids_ after `added` new ones, inside the caller's
  // transaction; returns how many old ones went. Under mu_.
  base::Result<int64_t> trimBatchIds(int64_t added);

  // ---- the summaries of the recent minutes (window_reads.cpp) ----
  // Runs fn over the summaries of the traces of [cutoff, now] whose host passes: the minutes held
  // in memory (filled from the database first where missing) and the window's first, partial
  // minute read from the database. false, without calling fn, when memory does not cover the
  // window.
  base::Result<bool> withRecent(int64_t cutoff,
                                const std::function<bool(std::string_view)>& host_passes,
                                const std::function<void(const std::vector<MinuteHost>&)>& fn);
  // After a commit of this connection, under mu_: the traces it kept go to the summaries, and
  // a commit of another process seen since the last look makes them start over.
  void noteCommitLocked(const std::vector<TraceFacts>& kept);
  // Empties the summaries when another connection committed since the last look. Under mu_.
  base::Status lookForOtherWritersLocked();
  static TraceFacts factsOf(const intake::Trace& t, const Derived& d);
  // GetUserStats, GetUserDetail and GetComponentStats from the summaries; false when they do
  // not cover the window.
  base::Result<bool> recentUserStats(int64_t cutoff, int64_t limit, std::string_view sort_key,
                                     std::vector<UserStats>* out);
  base::Result<bool> recentUserDetail(int64_t cutoff, int64_t window_minutes, uint32_t uid,
                                      UserStats* user, std::vector<DomainStat>* domains);
  base::Result<bool> recentComponentStats(int64_t cutoff, const std::string& host,
                                          const HostRestriction& allowed,
                                          std::vector<ComponentAgg>* out, int64_t* profiled);
  RecentMinutes recent_{0};
  int64_t data_version_ = -1;  // PRAGMA data_version of db_ at the last look; under mu_

  std::shared_ptr<UserResolver> users_;
  mutable std::mutex domains_mu_;
  std::shared_ptr<DomainResolver> domains_;

  // ---- read-only connections for long reads (read_pool.cpp) ----
 public:
  // Opens n more connections to the database file at path that may only read (query_only),
  // so that the API's reads run beside the writes in the write-ahead log instead of queueing
  // behind them on the one connection. n <= 0 opens none. Call once, before the reads start.
  base::Status OpenReadPool(const std::string& path, int n);

  // Runs fn(Db&) on a free read connection, waiting for one; on the main connection (as
  // WithConnection) when no pool was opened or the store is closed. Same contract as
  // WithConnection; fn must not write. The calling thread's ReadDeadline applies to its
  // statements.
  template <class Fn>
  auto WithReadConnection(Fn&& fn) -> decltype(fn(std::declval<Db&>())) {
    using R = decltype(fn(std::declval<Db&>()));
    if constexpr (std::is_void_v<R>) {
      runRead([&](Db& db) { fn(db); });
    } else {
      std::optional<R> out;
      runRead([&](Db& db) { out.emplace(fn(db)); });
      return std::move(*out);
    }
  }

 private:
  struct ReadPool;
  void runRead(const std::function<void(Db&)>& fn);
  // Closes the read connections, once the reads running on them have ended, and returns how
  // many there were; reads meanwhile go to the main connection. Under mu_.
  int closeReadPoolLocked();
  // Opens n read connections to path_ in place of the pool's.
  base::Status openReadPool(int n);
  // While held, the pool hands out no connection: reads that have not begun wait (the bound
  // on the write-ahead log truncates it meanwhile).
  void holdReads(bool held);
  mutable std::mutex pool_mu_;           // guards read_pool_ (the pointer)
  std::shared_ptr<ReadPool> read_pool_;  // shared_ptr: complete only in read_pool.cpp

  // ---- the bound on the write-ahead log (wal_bound.cpp) ----
 public:
  // How often the log was truncated by the bound, and how often it could not be yet (a read
  // older than the commit outlived the wait).
  struct WALBoundCounts {
    int64_t truncated = 0;
    int64_t missed = 0;
  };
  WALBoundCounts WALBoundStats() const {
    return {wal_truncated_.load(std::memory_order_relaxed),
            wal_missed_.load(std::memory_order_relaxed)};
  }

 private:
  base::Status installWALBound(int64_t max_bytes);
  static int onWALCommit(void* self, struct sqlite3* db, const char* name, int frames);
  void boundWAL(int frames);
  int64_t wal_max_bytes_ = kDefaultWALMaxBytes;
  int64_t wal_frame_bytes_ = 4096 + 24;
  std::atomic<int64_t> wal_truncated_{0}, wal_missed_{0};
  // No truncation before this (under mu_): real time, whatever clock_ is.
  std::chrono::steady_clock::time_point wal_next_try_{};
  std::chrono::steady_clock::duration wal_backoff_{};  // the pause after the last miss
};

// Opens or creates the database at path (creating its directory), brings the schema up to
// date and prepares the insert statements. Errors: "create dir %s: ...", "open db: ..." (also
// when the file, its directory or its file system is read-only: the store must be able to
// write; the message then names the file this process cannot write and the command that gives
// it back), "create schema: ...", "migrations: ...", "prepare statements: ...".
base::Result<std::unique_ptr<Storage>> OpenStorage(const std::string& path,
                                                   StorageOptions opts = {});

// Opens an existing database for the read queries only, as the operator tools do: nothing is
// created (no directory, no file, no schema or migration) and nothing is written, so a tool run
// as root leaves the service's files as they were. The write operations fail. A missing file
// fails with kNotFound "<path> does not exist yet (the collector creates it when it first
// starts)"; a file without the trace tables fails with kNotFound as well.
base::Result<std::unique_ptr<Storage>> OpenStorageReadOnly(const std::string& path,
                                                           StorageOptions opts = {});

}  // namespace storage
