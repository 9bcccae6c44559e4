// The trace store: one SQLite database with its schema, the trace writes, per-minute
// aggregates and retention, and the read queries behind the API, the alerts and the tools.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <string>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "intake/trace.h"
#include "storage/owner.h"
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

struct StorageOptions {
  // The password file of the uid-to-name resolver.
  std::string passwd_path = UserResolver::kDefaultPath;
  // Current Unix time in seconds for windows, purges and acknowledgements; empty: the system
  // clock.
  std::function<int64_t()> unix_clock;
  // Time source of the owner caches; empty: the steady clock.
  Clock cache_clock;
  // Traces deleted per transaction by the purges; other writers get the connection between
  // chunks.
  int64_t purge_chunk = 1000;
};

// The category of a component name: "plugin", "theme", "vendor", "wp-core", "core", "other".
std::string ComponentCategory(std::string_view name);
// Stable sort, largest first, by the key ("pct", "calls", "max_ms", "traces", "total_ms"; any
// other key: average time).
void sortComponents(std::vector<ComponentAgg>& list, std::string_view key);

// All statements of a process run on one connection, one at a time; every operation may be
// called from any thread.
class Storage {
 public:
  ~Storage();
  Storage(const Storage&) = delete;
  Storage& operator=(const Storage&) = delete;

  // ---- writes ----

  // Writes one trace with its children and slow-query totals in one transaction: all or
  // nothing.
  base::Status StoreTrace(const intake::Trace& t);
  // Writes each trace in its own transaction; a failing trace is logged and skipped. Returns
  // how many were stored.
  int StoreBatch(const std::vector<intake::Trace>& traces);

  // Gives the store a domain-owner resolver over the panel data path (empty: the default).
  void InitDomainResolver(const std::string& path);
  std::shared_ptr<UserResolver> Users() const { return users_; }
  // Null until InitDomainResolver.
  std::shared_ptr<DomainResolver> Domains() const;

  // Finalizes the statements and closes the database; later calls fail with "storage is
  // closed". Safe to call twice.
  base::Status Close();

  // ---- aggregates and retention ----

  // Folds the traces of [bucket, bucket + 60) into one aggregates_1m row per host.
  base::Status Aggregate1m(int64_t bucket);
  base::Result<std::vector<storage::Aggregate1m>> GetAggregates1m(int64_t from, int64_t to,
                                                                  const std::string& host);
  // Deletes traces older than max_age, with their queries, HTTP calls, marks and errors, in
  // chunks of purge_chunk traces per transaction. Returns the number of traces deleted.
  base::Result<int64_t> PurgeOld(base::Duration max_age);
  base::Result<int64_t> PurgeOldAggregates(base::Duration max_age);
  // Bytes of the database pages in use (free pages left by deletions not counted).
  base::Result<int64_t> DBSizeBytes();
  // Deletes the oldest fraction of the traces (at least one) with their child rows, in chunks
  // like PurgeOld.
  base::Result<int64_t> PurgeOldestFraction(double fraction);
  base::Result<int64_t> GetTraceCount();

  // ---- read queries and alerts ----

  base::Result<std::vector<SlowQuery>> GetSlowQueries(int64_t limit);
  // Per-uid statistics (uid >= 500) over the last window_minutes, sorted by sort_key ("avg",
  // "avg_ms", "max", "max_ms", "reqs", "requests", "errors", "queries"; otherwise average).
  base::Result<std::vector<UserStats>> GetUserStats(int64_t window_minutes, int64_t limit,
                                                    std::string_view sort_key);
  // One uid's statistics and its 20 slowest hosts. Fails when the uid has no trace in the
  // window.
  base::Result<std::pair<UserStats, std::vector<DomainStat>>> GetUserDetail(
      uint32_t uid, int64_t window_minutes);
  // Component timings over the profiled traces of the window. extra_condition is appended to
  // the WHERE clause as is: it must be a fixed fragment of the caller's code (such as
  // " AND (host = ? OR host = ?)") whose values all come in extra_args, never text from a
  // request. Returns the list and the number of profiled traces read.
  base::Result<std::pair<std::vector<ComponentAgg>, int64_t>> GetComponentStats(
      int64_t window_minutes, const std::string& host, std::string_view extra_condition,
      const std::vector<SqlValue>& extra_args, int64_t limit, std::string_view sort_key);

  base::Result<int64_t> StoreAlert(const AlertEvent& e);
  base::Result<std::vector<AlertEvent>> GetAlerts(int64_t limit, bool include_acknowledged,
                                                  const std::string& severity);
  base::Status AcknowledgeAlert(int64_t id);
  base::Result<int64_t> GetActiveAlertCount();
  // Unix seconds of the newest alert of the rule for the domain, 0 when none.
  base::Result<int64_t> GetLastAlertTime(const std::string& rule_name, const std::string& domain);

  // ---- shared access ----

  // Current Unix time in seconds as the store sees it (injectable for tests).
  int64_t NowUnix() const;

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
  Storage() = default;
  base::Status prepareStatements();
  // Deletes the traces chosen by "id IN (<ids_sql>)" and their child rows in one transaction;
  // returns the number of traces deleted. ids_sql is a fixed fragment whose values are args.
  base::Result<int64_t> deleteTraceChunk(std::string_view ids_sql,
                                         const std::vector<SqlValue>& args);
  base::Status checkOpen() const;

  mutable std::mutex mu_;  // the connection and the statements below
  Db db_;
  Stmt insert_trace_, insert_query_, insert_http_call_, insert_mark_, insert_error_;
  Stmt upsert_slow_query_;
  std::function<int64_t()> unix_clock_;
  int64_t purge_chunk_ = 1000;

  std::shared_ptr<UserResolver> users_;
  Clock cache_clock_;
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
  // WithConnection; fn must not write.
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
  std::shared_ptr<ReadPool> read_pool_;  // shared_ptr: complete only in read_pool.cpp
};

// Opens or creates the database at path (creating its directory), brings the schema up to
// date and prepares the insert statements. Errors: "create dir %s: ...", "open db: ...",
// "create schema: ...", "migrations: ...", "prepare statements: ...".
base::Result<std::unique_ptr<Storage>> OpenStorage(const std::string& path,
                                                   StorageOptions opts = {});

}  // namespace storage
