// Folding a transaction's query executions into one slow_queries upsert per pair.
#include "storage/slow_query_totals.h"

#include <sqlite3.h>

#include <cstring>
#include <functional>

#include "base/log.h"

namespace storage {

namespace {

// vembra_add_in_order(x, blob of doubles): x + d0 + d1 + ..., left to right.
void addInOrder(sqlite3_context* ctx, int, sqlite3_value** argv) {
  double sum = sqlite3_value_double(argv[0]);
  const auto* bytes = static_cast<const unsigned char*>(sqlite3_value_blob(argv[1]));
  const int n = sqlite3_value_bytes(argv[1]) / static_cast<int>(sizeof(double));
  for (int i = 0; i < n; i++) {
    double d = 0;
    std::memcpy(&d, bytes + static_cast<size_t>(i) * sizeof(double), sizeof d);
    sum += d;
  }
  sqlite3_result_double(ctx, sum);
}

}  // namespace

// ?1 fingerprint, ?2 sample text, ?3 host, ?4 total of the executions, ?5 their count,
// ?6 their average, ?7 their maximum, ?8 the last one's trace time, ?9 every execution's time.
// On the update side every unqualified column is the stored value before the update.
const char* const SlowQueryTotals::kUpsert =
    "INSERT INTO slow_queries (fingerprint, sample_sql, host, total_ms, exec_count, avg_ms, "
    "max_ms, last_seen) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) "
    "ON CONFLICT(fingerprint, host) DO UPDATE SET "
    "total_ms = vembra_add_in_order(total_ms, ?9), "
    "exec_count = exec_count + excluded.exec_count, "
    "avg_ms = vembra_add_in_order(total_ms, ?9) / (exec_count + excluded.exec_count), "
    "max_ms = MAX(max_ms, excluded.max_ms), "
    "last_seen = excluded.last_seen, "
    "sample_sql = CASE WHEN excluded.max_ms > max_ms THEN excluded.sample_sql ELSE sample_sql END";

base::Status SlowQueryTotals::RegisterFunctions(Db& db) {
  const int rc = sqlite3_create_function_v2(db.Raw(), "vembra_add_in_order", 2,
                                            SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                                            &addInOrder, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return db.LastError();
  return base::OkStatus();
}

size_t SlowQueryTotals::KeyHash::operator()(const Key& k) const {
  const size_t a = std::hash<std::string_view>()(k.fingerprint);
  return a ^ (std::hash<std::string_view>()(k.host) + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
}

void SlowQueryTotals::Add(const intake::Trace& t, const std::vector<std::string>& fingerprints) {
  for (size_t i = 0; i < t.Queries.size(); i++) {
    const intake::Query& q = t.Queries[i];
    const Key key{fingerprints[i], t.Host};
    auto [it, added] = index_.try_emplace(key, pairs_.size());
    if (added) {
      pairs_.push_back({key.fingerprint, key.host, q.SQL, q.Ms, t.Ts, {q.Ms}});
      continue;
    }
    Pair& p = pairs_[it->second];
    // Strictly slower only, as the per-execution CASE on the stored maximum.
    if (q.Ms > p.max) p.max = q.Ms, p.sample = q.SQL;
    p.last_seen = t.Ts;
    p.ms.push_back(q.Ms);
  }
}

base::Status SlowQueryTotals::Write(Db& db, Stmt& upsert, const base::Status& upsert_error) {
  for (const Pair& p : pairs_) {
    base::Status s = upsert_error;
    if (s) {
      double total = p.ms.front();
      for (size_t i = 1; i < p.ms.size(); i++) total += p.ms[i];
      const auto count = static_cast<int64_t>(p.ms.size());
      // p.ms stays put until the statement is reset.
      s = upsert.BindBlob(9, p.ms.data(), p.ms.size() * sizeof(double));
      if (s) s = upsert.BindText(1, p.fingerprint);
      if (s) s = upsert.BindText(2, p.sample);
      if (s) s = upsert.BindText(3, p.host);
      if (s) s = upsert.BindDouble(4, total);
      if (s) s = upsert.BindInt(5, count);
      if (s) s = upsert.BindDouble(6, total / static_cast<double>(count));
      if (s) s = upsert.BindDouble(7, p.max);
      if (s) s = upsert.BindInt(8, p.last_seen);
      if (s) {
        s = upsert.Run();
      } else {
        upsert.Reset();
      }
    }
    if (s) continue;
    base::Log("Warning: slow_queries upsert failed: {}", s.Err().Message());
    // Some failures (disk full, I/O) end the whole transaction, and going on would write
    // outside it; a transient one is the batch's to retry.
    if (db.InAutocommit() || base::KindOf(s.Err()) == base::ErrorKind::kUnavailable) {
      return base::Wrap("upsert slow query", s.Err());
    }
  }
  return base::OkStatus();
}

}  // namespace storage
