// Loading the traces of one analysis: the newest traces of the window with their child rows,
// and the totals the rules share.
#include <algorithm>
#include <limits>

#include "base/percentile.h"
#include "diagnostics/diagnostics.h"

namespace diagnostics {

namespace {

using storage::Db;
using storage::SqlValue;
using storage::Stmt;

// Reads the newest traces of a time window into a DiagContext and computes the totals the rules
// divide by. LoadTracesForDiag assembles the query from the clauses below, reads the trace rows,
// and fills the child lists over the same connection; FillTotals runs once the connection callback
// has returned. An error in the trace query fails the load, while an error in a child query just
// leaves that list empty.
constexpr std::string_view kTracesSQL =
    "SELECT id, vembra_id, host, uri, method, status, duration_ms, db_count, db_ms, http_count, "
    "http_ms, file_count, file_ms, COALESCE(redis_count,0), COALESCE(redis_ms,0), "
    "memory_peak_mb, wp, n_plus_one, trace_level, error_count, "
    "COALESCE(php_version, '') as php_version FROM traces WHERE timestamp >= ?";
constexpr std::string_view kHostClause = " AND host LIKE ?";
// Must be appended last: the limit then counts rows that have already passed the time, domain and
// host restriction filters.
constexpr std::string_view kOrderClause = " ORDER BY timestamp DESC LIMIT 1000";

constexpr std::string_view kQueriesSQL =
    "SELECT sql_text, sql_fingerprint, duration_ms, offset_ms FROM queries WHERE trace_id = ? "
    "ORDER BY offset_ms";
constexpr std::string_view kHTTPSQL =
    "SELECT url, duration_ms, status FROM http_calls WHERE trace_id = ? ORDER BY offset_ms";
constexpr std::string_view kErrorsSQL =
    "SELECT error_type, message FROM errors WHERE trace_id = ? ORDER BY id";

// now - minutes * 60 without overflowing for absurd windows.
int64_t windowStart(int64_t now, int64_t minutes) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // Checked before the multiplication, which would overflow. A huge window starts at the smallest
  // timestamp and so reaches back without limit; an ordinary one of 60 minutes at now = 10000
  // starts at 10000 - 3600 = 6400.
  if (minutes > kMax / 60) return kMin;
  if (minutes < kMin / 60) return kMax;
  const int64_t span = minutes * 60;
  // Compares against kMin + span, which cannot overflow for a positive span, whereas now - span
  // could.
  if (span > 0 && now < kMin + span) return kMin;
  if (span < 0 && now > kMax + span) return kMax;
  return now - span;
}

bool readTrace(const Stmt& st, TraceRecord* t) {
  // The reads follow the column order of kTracesSQL; a column added or moved there needs the same
  // change here.
  storage::RowReader r(st);
  r.Int(&t->ID).Text(&t->VembraID).Text(&t->Host).Text(&t->URI).Text(&t->Method);
  r.Int(&t->Status).Double(&t->DurationMs).Int(&t->DBCount).Double(&t->DBMs);
  r.Int(&t->HTTPCount).Double(&t->HTTPMs).Int(&t->FileCount).Double(&t->FileMs);
  r.Int(&t->RedisCount).Double(&t->RedisMs).Double(&t->MemoryMB).Int(&t->WP).Int(&t->N1);
  r.Text(&t->Level).Int(&t->ErrorCount).Text(&t->PhpVer);
  return r.Ok();
}

// Runs a prepared child statement for one trace and calls fn for each row. A failure leaves
// what was read so far to the caller, which drops the list.
template <class Fn>
bool eachChild(Stmt& st, int64_t trace_id, Fn&& fn) {
  // One prepared statement serves the whole list of traces, so it is reset on entry and again on
  // the way out after stepping.
  st.Reset();
  if (!st.BindInt(1, trace_id)) return false;
  for (;;) {
    auto row = st.Step();
    if (!row) {
      st.Reset();
      return false;
    }
    if (!*row) break;
    fn(static_cast<const Stmt&>(st));
  }
  st.Reset();
  return true;
}

void loadChildren(Db& db, std::vector<TraceRecord>& traces) {
  // Prepared once, ahead of the loop. If one of the three cannot be prepared, its list stays empty
  // for each trace and the other two are still loaded.
  auto qs = db.Prepare(kQueriesSQL);
  auto hs = db.Prepare(kHTTPSQL);
  auto es = db.Prepare(kErrorsSQL);
  for (TraceRecord& t : traces) {
    if (t.Level == "summary") continue;
    // A row whose value cannot be read still counts: its list entry keeps the defaults.
    if (qs && !eachChild(*qs, t.ID, [&](const Stmt& st) {
          QueryRecord q;
          storage::RowReader(st).Text(&q.SQL).Text(&q.Fingerprint).Double(&q.DurationMs).Double(
              &q.OffsetMs);
          t.Queries.push_back(std::move(q));
        })) {
      // Drops the rows read before the error, so the rules see a complete list or an empty one.
      t.Queries.clear();
    }
    if (hs && !eachChild(*hs, t.ID, [&](const Stmt& st) {
          HTTPRecord h;
          storage::RowReader(st).Text(&h.URL).Double(&h.DurationMs).Int(&h.Status);
          t.HTTPCalls.push_back(std::move(h));
        })) {
      t.HTTPCalls.clear();
    }
    if (es && !eachChild(*es, t.ID, [&](const Stmt& st) {
          ErrorRecord e;
          storage::RowReader(st).Text(&e.Type).Text(&e.Message);
          t.Errors.push_back(std::move(e));
        })) {
      t.Errors.clear();
    }
  }
}

}  // namespace

void FillTotals(DiagContext& ctx) {
  // Expects the other totals in ctx at their defaults: the counters and sums below are added to,
  // not reset.
  ctx.TotalReqs = static_cast<int64_t>(ctx.Traces.size());
  std::vector<double> durations;
  durations.reserve(ctx.Traces.size());
  double sum = 0;
  for (const TraceRecord& t : ctx.Traces) {
    ctx.MaxDuration = std::max(ctx.MaxDuration, t.DurationMs);
    if (t.Status > 499) ctx.ErrorCount++;
    if (t.N1 == 1) ctx.N1Count++;
    ctx.TotalDB += t.DBCount;
    ctx.TotalHTTP += t.HTTPCount;
    sum += t.DurationMs;
    durations.push_back(t.DurationMs);
  }
  // Without traces the average and the percentile stay 0 and the division is skipped.
  if (ctx.TotalReqs > 0) {
    ctx.AvgDuration = sum / static_cast<double>(ctx.TotalReqs);
    // P95OfSorted relies on ascending input.
    std::sort(durations.begin(), durations.end());
    ctx.P95Duration = base::P95OfSorted(durations);
  }
}

base::Result<DiagContext> LoadTracesForDiag(storage::Storage& store, const std::string& domain,
                                            int64_t window_minutes,
                                            const storage::HostRestriction& allowed) {
  DiagContext ctx;
  ctx.Domain = domain;
  const int64_t since = windowStart(store.NowUnix(), window_minutes);
  std::string sql(kTracesSQL);
  // The values must stand in the order of the placeholders: the start time, then the domain
  // pattern, then whatever AppendSql adds.
  std::vector<SqlValue> args{since};
  if (!domain.empty()) {
    sql += kHostClause;
    args.emplace_back("%" + domain + "%");
  }
  allowed.AppendSql("host", &sql, &args);
  sql += kOrderClause;

  base::Status s = store.WithReadConnection([&](Db& db) -> base::Status {
    auto st = db.Prepare(sql);
    if (!st) return st.Err();
    if (auto b = st->BindAll(args); !b) return b;
    for (;;) {
      auto row = st->Step();
      if (!row) return row.Err();
      if (!*row) break;
      TraceRecord t;
      // An unreadable row is skipped, so it is missing from TotalReqs as well.
      if (readTrace(*st, &t)) ctx.Traces.push_back(std::move(t));
    }
    // The trace statement is finished before the child statements run on the same connection.
    st->Finalize();
    loadChildren(db, ctx.Traces);
    return base::OkStatus();
  });
  if (!s) return s.Err();
  FillTotals(ctx);
  return ctx;
}

}  // namespace diagnostics
