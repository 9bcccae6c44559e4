// Trace write throughput: Storage::StoreBatch (one transaction per batch, a savepoint per
// trace) against the former commit shape (StoreTrace, a transaction per trace), each with and
// without the dropped queries(sql_fingerprint) index, and bare loops over the SQLite C API that
// write the same rows in either shape. Prints traces per CPU second and per wall second of
// each and the ratios between them.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "intake/trace_json.h"
#include "scratch_dir.h"
#include "sim/trace_gen.h"
#include "intake/fingerprint.h"
#include "storage/route_rollup.h"
#include "storage/storage.h"

namespace {

constexpr size_t kBatch = 50;  // the daemon's batch size

// Generated traces that carry 10 to 50 queries, as busy CMS pages do.
const std::vector<intake::Trace>& traces() {
  static const std::vector<intake::Trace> list = [] {
    std::vector<intake::Trace> out;
    sim::TraceGenerator gen(42);
    while (out.size() < 2000) {
      intake::Trace t = gen.Next(1700000000);
      if (t.Queries.size() >= 10 && t.Queries.size() <= 50) out.push_back(std::move(t));
    }
    return out;
  }();
  return list;
}

// The same traces cut into the daemon's batches, made once outside the timed loops.
const std::vector<std::vector<intake::Trace>>& batches() {
  static const std::vector<std::vector<intake::Trace>> list = [] {
    std::vector<std::vector<intake::Trace>> out;
    const auto& all = traces();
    for (size_t i = 0; i + kBatch <= all.size(); i += kBatch) {
      out.emplace_back(all.begin() + static_cast<ptrdiff_t>(i),
                       all.begin() + static_cast<ptrdiff_t>(i + kBatch));
    }
    return out;
  }();
  return list;
}

void setCounters(benchmark::State& state, size_t traces_written) {
  state.SetItemsProcessed(static_cast<int64_t>(traces_written));
  double queries = 0;
  for (const auto& t : traces()) queries += static_cast<double>(t.Queries.size());
  state.counters["queries_per_trace"] = queries / static_cast<double>(traces().size());
}

// The store's writes of one batch: shape 0 is StoreBatch (one transaction per batch, a
// savepoint per trace); shape 1 is the former commit shape, StoreTrace for each trace in its
// own transaction. fingerprint_index: with the queries(sql_fingerprint) index the store used
// to create. window_index false: without the covering index of the overview and domain list,
// to show what it costs each write. route_rows false: without the per-minute route rows, to show
// what they cost. late: the traces' hour is already rolled up, so each batch adds its route rows
// to the hour's rows too, as traces that come late do.
void storeBench(benchmark::State& state, bool per_trace, bool fingerprint_index,
                bool window_index = true, bool route_rows = true, bool late = false) {
  ScratchDir dir;
  storage::StorageOptions opts;
  opts.route_rows = route_rows;
  auto store = storage::OpenStorage(dir.File("traces.db"), opts);
  if (!store) {
    state.SkipWithError(store.Err().Message().c_str());
    return;
  }
  if (fingerprint_index) {
    auto s = (*store)->WithConnection([](storage::Db& db) {
      return db.Exec("CREATE INDEX idx_queries_fingerprint ON queries(sql_fingerprint)");
    });
    if (!s) state.SkipWithError(s.Err().Message().c_str());
  }
  if (!window_index) {
    auto s = (*store)->WithConnection(
        [](storage::Db& db) { return db.Exec("DROP INDEX idx_traces_window"); });
    if (!s) state.SkipWithError(s.Err().Message().c_str());
  }
  if (late) {
    auto s = (*store)->WithConnection([](storage::Db& db) {
      return db.ExecArgs("INSERT INTO route_rollup (bucket) VALUES (?)",
                         {storage::RouteHourOf(traces().front().Ts)});
    });
    if (!s) state.SkipWithError(s.Err().Message().c_str());
  }
  const auto& all = batches();
  size_t next = 0, written = 0;
  for (auto _ : state) {
    if (per_trace) {
      for (const intake::Trace& t : all[next]) {
        if (!(*store)->StoreTrace(t)) state.SkipWithError("a trace failed to store");
      }
    } else {
      auto stored = (*store)->StoreBatch(all[next]);
      if (!stored || *stored != static_cast<int>(kBatch)) {
        state.SkipWithError("a trace failed to store");
      }
    }
    next = (next + 1) % all.size();
    written += kBatch;
  }
  setCounters(state, written);
}

void BM_StoreBatch(benchmark::State& state) { storeBench(state, false, false); }
void BM_StoreTraceEach(benchmark::State& state) { storeBench(state, true, false); }
void BM_StoreBatchFingerprintIndex(benchmark::State& state) { storeBench(state, false, true); }
void BM_StoreTraceEachFingerprintIndex(benchmark::State& state) { storeBench(state, true, true); }
void BM_StoreBatchNoWindowIndex(benchmark::State& state) {
  storeBench(state, false, false, false);
}
void BM_StoreBatchNoRouteRows(benchmark::State& state) {
  storeBench(state, false, false, true, false);
}
void BM_StoreBatchLate(benchmark::State& state) { storeBench(state, false, false, true, true, true); }

// The same statements and row values as the store, written straight against the C API.
class BareWriter {
 public:
  explicit BareWriter(const std::string& path) {
    // The store creates the schema; the bare loop reuses it.
    { auto st = storage::OpenStorage(path); }
    sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    sqlite3_busy_timeout(db_, 5000);
    sqlite3_exec(db_, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL", nullptr, nullptr,
                 nullptr);
    prep(&trace_,
         "INSERT INTO traces (vembra_id, timestamp, uid, pid, host, method, uri, "
         "uri_fingerprint, status, duration_ms, cpu_user_ms, cpu_sys_ms, memory_peak_mb, "
         "db_count, db_ms, http_count, http_ms, file_count, file_ms, redis_count, redis_ms, wp, "
         "n_plus_one, trace_level, mark_count, error_count, components_json, username, "
         "php_version, profiled, app) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
         "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    prep(&query_,
         "INSERT INTO queries (trace_id, sql_text, sql_fingerprint, duration_ms, offset_ms, "
         "affected_rows, source, backtrace) VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
    prep(&slow_,
         "INSERT INTO slow_queries (fingerprint, sample_sql, host, total_ms, exec_count, avg_ms, "
         "max_ms, last_seen) VALUES (?, ?, ?, ?, 1, ?, ?, ?) ON CONFLICT(fingerprint, host) DO "
         "UPDATE SET total_ms = total_ms + excluded.total_ms, exec_count = exec_count + 1, "
         "avg_ms = (total_ms + excluded.total_ms) / (exec_count + 1), max_ms = MAX(max_ms, "
         "excluded.max_ms), last_seen = excluded.last_seen, sample_sql = CASE WHEN "
         "excluded.max_ms > max_ms THEN excluded.sample_sql ELSE sample_sql END");
    prep(&http_,
         "INSERT INTO http_calls (trace_id, url, duration_ms, offset_ms, status, backtrace) "
         "VALUES (?, ?, ?, ?, ?, ?)");
    prep(&mark_, "INSERT INTO marks (trace_id, name, offset_ms) VALUES (?, ?, ?)");
    prep(&error_,
         "INSERT INTO errors (trace_id, error_type, message, offset_ms) VALUES (?, ?, ?, ?)");
  }
  ~BareWriter() {
    for (sqlite3_stmt* s : {trace_, query_, slow_, http_, mark_, error_}) sqlite3_finalize(s);
    sqlite3_close_v2(db_);
  }

  void exec(const char* sql) { sqlite3_exec(db_, sql, nullptr, nullptr, nullptr); }

  // One trace with the same derived values as the store; false when a statement failed.
  bool write(const intake::Trace& t) {
    std::string comps = "[]";
    if (!t.Components.empty()) {
      comps.clear();
      intake::AppendComponentsJSON(comps, t.Components);
    }
    const std::string username = "uid:" + std::to_string(t.UID);
    int i = 0;
    text(trace_, ++i, t.ID);
    sqlite3_bind_int64(trace_, ++i, t.Ts);
    sqlite3_bind_int64(trace_, ++i, t.UID);
    sqlite3_bind_int64(trace_, ++i, t.PID);
    text(trace_, ++i, t.Host);
    text(trace_, ++i, t.Method);
    text(trace_, ++i, t.URI);
    text(trace_, ++i, t.URIFp.empty() ? t.URI : t.URIFp);
    sqlite3_bind_int64(trace_, ++i, t.Status);
    sqlite3_bind_double(trace_, ++i, t.DurationMs);
    sqlite3_bind_double(trace_, ++i, t.CPUUserMs);
    sqlite3_bind_double(trace_, ++i, t.CPUSysMs);
    sqlite3_bind_double(trace_, ++i, t.MemoryMB);
    sqlite3_bind_int64(trace_, ++i, t.DBCount.value_or(0));
    sqlite3_bind_double(trace_, ++i, t.DBMs);
    sqlite3_bind_int64(trace_, ++i, t.HTTPCount.value_or(0));
    sqlite3_bind_double(trace_, ++i, t.HTTPMs);
    sqlite3_bind_int64(trace_, ++i, t.FileCount.value_or(0));
    sqlite3_bind_double(trace_, ++i, t.FileMs);
    sqlite3_bind_int64(trace_, ++i, t.RedisCount.value_or(0));
    sqlite3_bind_double(trace_, ++i, t.RedisMs);
    sqlite3_bind_int64(trace_, ++i, t.WP);
    sqlite3_bind_int64(trace_, ++i, t.N1);
    text(trace_, ++i, t.Level);
    sqlite3_bind_int64(trace_, ++i, static_cast<int64_t>(t.Marks.size()));
    sqlite3_bind_int64(trace_, ++i, static_cast<int64_t>(t.Errors.size()));
    text(trace_, ++i, comps);
    text(trace_, ++i, username);
    text(trace_, ++i, t.PhpVer);
    sqlite3_bind_int64(trace_, ++i, t.Profiled);
    text(trace_, ++i, t.App == "-" ? std::string() : t.App);
    if (!run(trace_)) return false;
    const int64_t id = sqlite3_last_insert_rowid(db_);

    std::string fp, bt;
    for (const intake::Query& q : t.Queries) {
      fp = intake::FingerprintSQL(q.SQL);
      bt.clear();
      if (!q.BT.empty()) intake::AppendFramesJSON(bt, q.BT);
      sqlite3_bind_int64(query_, 1, id);
      text(query_, 2, q.SQL);
      text(query_, 3, fp);
      sqlite3_bind_double(query_, 4, q.Ms);
      sqlite3_bind_double(query_, 5, q.T);
      sqlite3_bind_int64(query_, 6, q.Rows);
      text(query_, 7, q.Source == 1 ? "pdo" : "mysqli");
      text(query_, 8, bt);
      if (!run(query_)) return false;
      text(slow_, 1, fp);
      text(slow_, 2, q.SQL);
      text(slow_, 3, t.Host);
      sqlite3_bind_double(slow_, 4, q.Ms);
      sqlite3_bind_double(slow_, 5, q.Ms);
      sqlite3_bind_double(slow_, 6, q.Ms);
      sqlite3_bind_int64(slow_, 7, t.Ts);
      if (!run(slow_)) return false;
    }
    for (const intake::HTTP& h : t.HTTPCalls) {
      bt.clear();
      if (!h.BT.empty()) intake::AppendFramesJSON(bt, h.BT);
      sqlite3_bind_int64(http_, 1, id);
      text(http_, 2, h.URL);
      sqlite3_bind_double(http_, 3, h.Ms);
      sqlite3_bind_double(http_, 4, h.T);
      sqlite3_bind_int64(http_, 5, h.Status);
      text(http_, 6, bt);
      if (!run(http_)) return false;
    }
    for (const intake::Mark& m : t.Marks) {
      sqlite3_bind_int64(mark_, 1, id);
      text(mark_, 2, m.Name);
      sqlite3_bind_double(mark_, 3, m.T);
      if (!run(mark_)) return false;
    }
    for (const intake::Error& e : t.Errors) {
      sqlite3_bind_int64(error_, 1, id);
      text(error_, 2, e.Type);
      text(error_, 3, e.Msg);
      sqlite3_bind_double(error_, 4, e.T);
      if (!run(error_)) return false;
    }
    return true;
  }

 private:
  void prep(sqlite3_stmt** st, const char* sql) {
    if (sqlite3_prepare_v2(db_, sql, -1, st, nullptr) != SQLITE_OK) std::abort();
  }
  static void text(sqlite3_stmt* st, int i, std::string_view v) {
    sqlite3_bind_text64(st, i, v.data(), v.size(), SQLITE_STATIC, SQLITE_UTF8);
  }
  static bool run(sqlite3_stmt* st) {
    const int rc = sqlite3_step(st);
    sqlite3_reset(st);
    return rc == SQLITE_DONE;
  }

  sqlite3* db_ = nullptr;
  sqlite3_stmt *trace_ = nullptr, *query_ = nullptr, *slow_ = nullptr, *http_ = nullptr,
               *mark_ = nullptr, *error_ = nullptr;
};

void BM_BareSQLite(benchmark::State& state) {
  ScratchDir dir;
  BareWriter w(dir.File("traces.db"));
  const auto& all = batches();
  size_t next = 0, written = 0;
  for (auto _ : state) {
    for (const intake::Trace& t : all[next]) {
      w.exec("BEGIN IMMEDIATE");
      if (!w.write(t)) state.SkipWithError("write failed");
      w.exec("COMMIT");
    }
    next = (next + 1) % all.size();
    written += kBatch;
  }
  setCounters(state, written);
}

void bareBatchTxn(benchmark::State& state, bool temp_store_memory) {
  ScratchDir dir;
  BareWriter w(dir.File("traces.db"));
  if (temp_store_memory) w.exec("PRAGMA temp_store=MEMORY");
  const auto& all = batches();
  size_t next = 0, written = 0;
  for (auto _ : state) {
    w.exec("BEGIN IMMEDIATE");
    for (const intake::Trace& t : all[next]) {
      w.exec("SAVEPOINT trace");
      if (w.write(t)) {
        w.exec("RELEASE trace");
      } else {
        w.exec("ROLLBACK TO trace");
        w.exec("RELEASE trace");
      }
    }
    w.exec("COMMIT");
    next = (next + 1) % all.size();
    written += kBatch;
  }
  setCounters(state, written);
}

void BM_BareSQLiteBatchTxn(benchmark::State& state) { bareBatchTxn(state, false); }
// Only differs from BM_BareSQLiteBatchTxn when the process-wide setting did not take
// (VEMBRA_BENCH_JOURNAL=temp_store): the connection's own way to keep journals in memory.
void BM_BareSQLiteBatchTxnTempStore(benchmark::State& state) { bareBatchTxn(state, true); }

BENCHMARK(BM_StoreBatch)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_StoreTraceEach)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_StoreBatchFingerprintIndex)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_StoreTraceEachFingerprintIndex)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_StoreBatchNoWindowIndex)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_StoreBatchNoRouteRows)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_StoreBatchLate)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_BareSQLite)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_BareSQLiteBatchTxn)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_BareSQLiteBatchTxnTempStore)->Unit(benchmark::kMillisecond)->MinTime(2);

// Keeps each benchmark's traces per CPU second and per wall second to print the ratios at the
// end (from the medians when repetitions are used).
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type == Run::RT_Aggregate) medians_ = true;
      if (r.run_type == Run::RT_Aggregate ? r.aggregate_name != "median" : medians_) continue;
      // Times are per iteration (one batch) in milliseconds.
      const double cpu = r.GetAdjustedCPUTime(), wall = r.GetAdjustedRealTime();
      if (cpu > 0) cpu_[r.run_name.function_name] = kBatch * 1000.0 / cpu;
      if (wall > 0) wall_[r.run_name.function_name] = kBatch * 1000.0 / wall;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\n%-36s %14s %14s\n", "traces/s", "per CPU second", "per wall second");
    for (const auto& [name, rate] : cpu_) {
      std::printf("%-36s %14.0f %14.0f\n", name.c_str(), rate, wall_[name]);
    }
    ratio("StoreBatch / StoreTrace each (new / former commit shape)", "BM_StoreBatch",
          "BM_StoreTraceEach");
    ratio("StoreBatch without / with idx_queries_fingerprint", "BM_StoreBatch",
          "BM_StoreBatchFingerprintIndex");
    ratio("StoreBatch with / without idx_traces_window", "BM_StoreBatch",
          "BM_StoreBatchNoWindowIndex");
    ratio("StoreBatch with / without route rows (goal >= 0.95)", "BM_StoreBatch",
          "BM_StoreBatchNoRouteRows");
    ratio("StoreBatch / former shape with the index (all changes)", "BM_StoreBatch",
          "BM_StoreTraceEachFingerprintIndex");
    ratio("Bare loop: batch with savepoints / per-trace transactions", "BM_BareSQLiteBatchTxn",
          "BM_BareSQLite");
    ratio("StoreBatch / bare batch loop (target >= 0.8)", "BM_StoreBatch",
          "BM_BareSQLiteBatchTxn");
    ratio("Bare batch loop: temp_store=MEMORY / as configured", "BM_BareSQLiteBatchTxnTempStore",
          "BM_BareSQLiteBatchTxn");
  }

 private:
  void ratio(const char* what, const std::string& a, const std::string& b) {
    if (cpu_[a] <= 0 || cpu_[b] <= 0) return;
    std::printf("%s: %.2fx per CPU second, %.2fx per wall second\n", what, cpu_[a] / cpu_[b],
                wall_[a] / wall_[b]);
  }

  std::map<std::string, double> cpu_, wall_;
  bool medians_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  // VEMBRA_BENCH_JOURNAL=temp_store: SQLite is initialised before the store's first open, so
  // the process-wide in-memory statement journal cannot be configured and the store falls back
  // to temp_store=MEMORY on its connections; the bare loops then keep SQLite's default, which
  // spills each savepoint's journal to a temporary file beyond 64 KiB.
  if (const char* j = std::getenv("VEMBRA_BENCH_JOURNAL"); j != nullptr &&
                                                          std::string_view(j) == "temp_store") {
    sqlite3_initialize();
  }
  std::printf("statement journals in memory process-wide: %s\n",
              storage::ApplyProcessSettings() ? "yes" : "no (temp_store=MEMORY per store)");
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
