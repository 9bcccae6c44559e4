// Read positions kept in the database (how far a ring has been stored, how far an exporter has
// delivered the stored traces), and the stored traces read back in row order for an exporter
// that resumes.
#include <fmt/format.h>
#include <simdjson.h>

#include <algorithm>

#include "storage/storage.h"

namespace storage {

namespace {

// An upsert keyed on name. In the update, bare column names mean the stored row and excluded means
// the new values, and the right-hand sides all see the row as it was before the update. Within one
// generation the position can only grow; a different generation replaces it even with a smaller
// one. With 500 stored in generation 3, saving 400 in generation 3 keeps 500, while saving 400 in
// generation 4 stores 400. The time is refreshed in both cases.
constexpr std::string_view kSavePosition =
    "INSERT INTO positions (name, position, generation, saved_at) VALUES (?, ?, ?, ?) "
    "ON CONFLICT(name) DO UPDATE SET "
    "position = CASE WHEN generation = excluded.generation "
    "THEN MAX(position, excluded.position) ELSE excluded.position END, "
    "generation = excluded.generation, saved_at = excluded.saved_at";

// A backtrace column back into frames; an empty or unreadable text gives none.
std::vector<intake::Frame> framesOf(const std::string& text, simdjson::dom::parser& parser) {
  std::vector<intake::Frame> out;
  if (text.empty()) return out;
  simdjson::dom::array arr;
  // The error code passes down the chain, so a parse failure and valid JSON that is not an array
  // both end here with no frames.
  if (parser.parse(text).get_array().get(arr)) return out;
  for (simdjson::dom::element e : arr) {
    intake::Frame f;
    std::string_view file;
    uint64_t line = 0;
    // A missing key or a value of another type leaves that field at its default. The frame is
    // still added, so the depth and order of the backtrace stay as stored.
    if (!e["f"].get_string().get(file)) f.File = file;
    if (!e["l"].get_uint64().get(line)) f.Line = static_cast<uint32_t>(line);
    out.push_back(std::move(f));
  }
  return out;
}

// Fits a stored 64-bit count into 16 bits by saturating: -3 becomes 0 and 70000 becomes 65535,
// where a bare cast would turn 70000 into 4464. The optional returned here is always set, also for
// 0.
std::optional<uint16_t> count16(int64_t v) {
  return static_cast<uint16_t>(std::clamp<int64_t>(v, 0, UINT16_MAX));
}

}  // namespace

// The caller holds mu_ and has checked that the store is open. The first failure stops the loop
// without undoing the rows already written, so saving several positions as one unit takes a
// transaction around the call.
base::Status Storage::savePositionsLocked(const std::vector<NamedPosition>& positions) {
  for (const NamedPosition& p : positions) {
    if (auto s = db_.ExecArgs(kSavePosition,
                              {p.name, p.at.position, p.at.generation, clock_->NowUnix()});
        !s) {
      return base::Wrap(fmt::format("save position {}", p.name), s.Err());
    }
  }
  return base::OkStatus();
}

// Takes mu_ itself; code that already holds the lock goes through savePositionsLocked instead.
base::Status Storage::SavePosition(const std::string& name, Position at) {
  std::lock_guard lock(mu_);
  if (auto s = checkOpen(); !s) return s;
  return savePositionsLocked({{name, at}});
}

base::Result<std::optional<Position>> Storage::LoadPosition(const std::string& name) {
  std::lock_guard lock(mu_);
  if (auto s = checkOpen(); !s) return s.Err();
  // Stays empty when the name has no row, which keeps a position never saved distinct from a saved
  // 0. The name is the primary key, so the callback runs at most once.
  std::optional<Position> out;
  auto s = EachRow(db_, "SELECT position, generation FROM positions WHERE name = ?", {name},
                   [&](const Stmt& row) { out = Position{row.Int(0), row.Int(1)}; });
  if (!s) return base::Wrap(fmt::format("load position {}", name), s.Err());
  return out;
}

base::Result<int64_t> Storage::NewestTraceID() {
  std::lock_guard lock(mu_);
  if (auto s = checkOpen(); !s) return s.Err();
  // MAX over an empty table is NULL, which COALESCE turns into 0.
  return db_.QueryInt("SELECT COALESCE(MAX(id), 0) FROM traces");
}

// The range excludes after and includes upTo, so a caller continues by passing the id of the last
// trace it got as the next after.
base::Result<StoredTraces> Storage::ReadStoredTraces(int64_t after, int64_t upTo, int64_t limit) {
  return WithReadConnection([&](Db& db) -> base::Result<StoredTraces> {
    StoredTraces out;
    auto total = db.QueryInt("SELECT COUNT(*) FROM traces WHERE id > ? AND id <= ?", {after, upTo});
    if (!total) return total.Err();
    // What stays behind in the range after this page: 250 matching traces with a limit of 100
    // leave 150, and 40 leave 0.
    out.left = std::max<int64_t>(0, *total - limit);
    // A limit of 0 therefore only counts: left is then the whole range and no trace is read.
    if (*total == 0 || limit <= 0) return out;
    std::vector<SqlValue> range{after, upTo, limit};
    auto s = EachRow(
        db,
        "SELECT id, vembra_id, timestamp, uid, pid, host, method, uri, uri_fingerprint, status, "
        "duration_ms, cpu_user_ms, cpu_sys_ms, memory_peak_mb, db_count, db_ms, http_count, "
        "http_ms, file_count, file_ms, redis_count, redis_ms, wp, n_plus_one, trace_level, "
        "php_version, profiled, app FROM traces WHERE id > ? AND id <= ? ORDER BY id LIMIT ?",
        range, [&](const Stmt& r) {
          intake::Trace t;
          // Column 0, the row id, is read last, so the walk starts at 1. Each c++ depends on the
          // order of the SELECT list: a column added there needs its read at the same place here.
          int c = 1;
          t.ID = r.Text(c++);
          t.Ts = r.Int(c++);
          t.UID = static_cast<uint32_t>(r.Int(c++));
          t.PID = static_cast<uint32_t>(r.Int(c++));
          t.Host = r.Text(c++);
          t.Method = r.Text(c++);
          t.URI = r.Text(c++);
          t.URIFp = r.Text(c++);
          t.Status = static_cast<uint16_t>(r.Int(c++));
          t.DurationMs = r.Double(c++);
          t.CPUUserMs = r.Double(c++);
          t.CPUSysMs = r.Double(c++);
          t.MemoryMB = r.Double(c++);
          t.DBCount = count16(r.Int(c++));
          t.DBMs = r.Double(c++);
          t.HTTPCount = count16(r.Int(c++));
          t.HTTPMs = r.Double(c++);
          t.FileCount = count16(r.Int(c++));
          t.FileMs = r.Double(c++);
          t.RedisCount = count16(r.Int(c++));
          t.RedisMs = r.Double(c++);
          t.WP = static_cast<uint8_t>(r.Int(c++));
          t.N1 = static_cast<uint8_t>(r.Int(c++));
          t.Level = r.Text(c++);
          t.PhpVer = r.Text(c++);
          t.Profiled = static_cast<uint8_t>(r.Int(c++));
          t.App = r.Text(c++);
          // Rows arrive in ascending id order, which keeps the vector sorted for the binary search
          // in traceOf.
          out.traces.push_back({r.Int(0), std::move(t)});
        });
    if (!s) return s.Err();
    // The front and back taken next need at least one trace.
    if (out.traces.empty()) return out;
    // The child rows of the whole range at once, through their trace_id indexes.
    const std::vector<SqlValue> ids{out.traces.front().id, out.traces.back().id};
    // Finds the trace a child row belongs to, or null when the id lies between the first and last
    // but was not read: with traces 5 and 9 loaded, a row for 7 is skipped. The pointers stay
    // valid because out.traces no longer grows from here on.
    auto traceOf = [&](int64_t id) -> intake::Trace* {
      auto it = std::lower_bound(out.traces.begin(), out.traces.end(), id,
                                 [](const StoredTrace& t, int64_t v) { return t.id < v; });
      return it != out.traces.end() && it->id == id ? &it->trace : nullptr;
    };
    // Shared by the queries and HTTP calls below, so its buffers are reused from one backtrace to
    // the next.
    simdjson::dom::parser parser;
    // Ordering by the child's own id keeps each trace's queries in row order. Rows of different
    // traces may interleave, so the trace is looked up for every row.
    if (auto rq = EachRow(db,
                         "SELECT trace_id, sql_text, sql_fingerprint, duration_ms, offset_ms, "
                         "affected_rows, source, backtrace FROM queries "
                         "WHERE trace_id >= ? AND trace_id <= ? ORDER BY id",
                         ids,
                         [&](const Stmt& r) {
                           intake::Trace* t = traceOf(r.Int(0));
                           if (t == nullptr) return;
                           intake::Query& q = t->Queries.emplace_back();
                           q.SQL = r.Text(1);
                           q.Fingerprint = r.Text(2);
                           q.Ms = r.Double(3);
                           q.T = r.Double(4);
                           q.Rows = static_cast<uint32_t>(r.Int(5));
                           // Only the exact text "pdo" gives 1; any other source, an empty one
                           // included, gives 0.
                           q.Source = r.Text(6) == "pdo" ? 1 : 0;
                           q.BT = framesOf(r.Text(7), parser);
                         });
        !rq) {
      // A failed child query fails the whole read, so traces are not returned with part of their
      // children missing.
      return rq.Err();
    }
    if (auto rh = EachRow(db,
                         "SELECT trace_id, url, duration_ms, offset_ms, status, backtrace "
                         "FROM http_calls WHERE trace_id >= ? AND trace_id <= ? ORDER BY id",
                         ids,
                         [&](const Stmt& r) {
                           intake::Trace* t = traceOf(r.Int(0));
                           if (t == nullptr) return;
                           intake::HTTP& h = t->HTTPCalls.emplace_back();
                           h.URL = r.Text(1);
                           h.Ms = r.Double(2);
                           h.T = r.Double(3);
                           h.Status = static_cast<uint16_t>(r.Int(4));
                           h.BT = framesOf(r.Text(5), parser);
                         });
        !rh) {
      return rh.Err();
    }
    if (auto rm = EachRow(db,
                         "SELECT trace_id, name, offset_ms FROM marks "
                         "WHERE trace_id >= ? AND trace_id <= ? ORDER BY id",
                         ids,
                         [&](const Stmt& r) {
                           if (intake::Trace* t = traceOf(r.Int(0)))
                             t->Marks.push_back({r.Text(1), r.Double(2)});
                         });
        !rm) {
      return rm.Err();
    }
    if (auto re = EachRow(db,
                         "SELECT trace_id, error_type, message, offset_ms FROM errors "
                         "WHERE trace_id >= ? AND trace_id <= ? ORDER BY id",
                         ids,
                         [&](const Stmt& r) {
                           if (intake::Trace* t = traceOf(r.Int(0)))
                             t->Errors.push_back({r.Text(1), r.Text(2), r.Double(3)});
                         });
        !re) {
      return re.Err();
    }
    return out;
  });
}

}  // namespace storage
