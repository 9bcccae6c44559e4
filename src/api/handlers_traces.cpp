// The overview and the trace endpoints: the list and one trace with its child rows and
// backtraces.
#include <cmath>
#include <map>

#include <simdjson.h>

#include "api/api.h"
#include "api/auth.h"
#include "api/json_list.h"
#include "api/query.h"
#include "api/scope.h"
#include "base/json_writer.h"
#include "intake/trace_json.h"

namespace api {

using storage::Db;
using storage::EachRow;
using storage::SqlValue;
using storage::Stmt;

namespace {

// One row of the traces table, shared by the list and the detail. Each fills what its statement
// selects: uri_fp is set only for the detail and error_count only for the list, and the other one
// keeps its default.
struct TraceRow {
  int64_t id = 0;
  std::string vembra_id;
  int64_t timestamp = 0;
  int64_t uid = 0;
  std::string username, host, method, uri, uri_fp;
  int64_t status = 0;
  double duration_ms = 0, cpu_user_ms = 0, cpu_sys_ms = 0, memory_mb = 0;
  int64_t db_count = 0;
  double db_ms = 0;
  int64_t http_count = 0;
  double http_ms = 0;
  int64_t file_count = 0;
  double file_ms = 0;
  int64_t redis_count = 0;
  double redis_ms = 0;
  int64_t wp = 0, n1 = 0;
  std::string level;
  int64_t error_count = 0;
  std::string php_version;
  int64_t profiled = 0;
  std::string app;
};

// One text for both a missing trace and one the token may not see, so that the two answers are
// word for word the same.
constexpr std::string_view kTraceNotFound = "trace not found";

// Ends in WHERE, so the caller must append a condition. The columns are read by position: the
// order up to trace_level has to match readTraceHead, and the four after it the reads in
// handleTraces. COALESCE turns NULL in the nullable columns into an empty text or 0.
constexpr std::string_view kTraceListSQL =
    "SELECT id, vembra_id, timestamp, uid, COALESCE(username,''), host, method, uri, status, "
    "duration_ms, cpu_user_ms, cpu_sys_ms, memory_peak_mb, db_count, db_ms, http_count, http_ms, "
    "file_count, file_ms, COALESCE(redis_count,0), COALESCE(redis_ms,0), wp, n_plus_one, "
    "trace_level, error_count, COALESCE(php_version,''), COALESCE(profiled,0), COALESCE(app,'') "
    "FROM traces WHERE ";

// The orders of the trace list by its "sort" parameter; any other value sorts by time.
struct TraceOrder {
  // Matched against the request's "sort" exactly, case included.
  std::string_view name;
  // Begins with a space because it is glued straight onto the condition.
  std::string_view order_by;
};
// The first entry is the default, and handleTraces recognises it by its address to choose the
// shape of the statement, so it has to stay first. The id in the other two breaks ties: many
// traces can share a db_count, and without it equal rows could change places between two pages.
constexpr TraceOrder kTraceOrders[] = {
    {"time", " ORDER BY timestamp DESC"},
    {"duration", " ORDER BY duration_ms DESC, id DESC"},
    {"queries", " ORDER BY db_count DESC, id DESC"},
};

// Matches the list statement up to trace_level except for uri_fingerprint, which stands between
// uri and status. The tail differs: the components, the cut counts and no error_count.
constexpr std::string_view kTraceDetailSQL =
    "SELECT id, vembra_id, timestamp, uid, COALESCE(username,''), host, method, uri, "
    "uri_fingerprint, status, duration_ms, cpu_user_ms, cpu_sys_ms, memory_peak_mb, db_count, "
    "db_ms, http_count, http_ms, file_count, file_ms, COALESCE(redis_count,0), "
    "COALESCE(redis_ms,0), wp, n_plus_one, trace_level, COALESCE(components_json, '[]'), "
    "COALESCE(php_version,''), COALESCE(profiled,0), COALESCE(app,''), COALESCE(cut_counts,'') "
    "FROM traces WHERE id = ?";

// Reads the columns shared by the list and the detail, from column c on, up to the level.
int readTraceHead(const Stmt& st, TraceRow* t, bool detail) {
  // Counts the columns as they are read, one per statement, so the assignments must keep the order
  // of the SELECT. The value returned is the index of the first column not yet read, 24 for the
  // list and 25 for the detail, and the caller carries on from there.
  int c = 0;
  t->id = st.Int(c++);
  t->vembra_id = st.Text(c++);
  t->timestamp = st.Int(c++);
  t->uid = st.Int(c++);
  t->username = st.Text(c++);
  t->host = st.Text(c++);
  t->method = st.Text(c++);
  t->uri = st.Text(c++);
  // The one column that only the detail selects. Passing the wrong flag would shift every later
  // column by one.
  if (detail) t->uri_fp = st.Text(c++);
  t->status = st.Int(c++);
  t->duration_ms = st.Double(c++);
  t->cpu_user_ms = st.Double(c++);
  t->cpu_sys_ms = st.Double(c++);
  t->memory_mb = st.Double(c++);
  t->db_count = st.Int(c++);
  t->db_ms = st.Double(c++);
  t->http_count = st.Int(c++);
  t->http_ms = st.Double(c++);
  t->file_count = st.Int(c++);
  t->file_ms = st.Double(c++);
  t->redis_count = st.Int(c++);
  t->redis_ms = st.Double(c++);
  t->wp = st.Int(c++);
  t->n1 = st.Int(c++);
  t->level = st.Text(c++);
  return c;
}

// Writes keys only: the caller opens and closes the object, and the detail adds its lists to the
// same one. The flag must be the one the row was read with, or a field that was never filled would
// be written.
void writeTraceFields(base::JsonWriter& w, const TraceRow& t, bool detail) {
  w.Key("id"), w.Int(t.id);
  w.Key("vembra_id"), w.String(t.vembra_id);
  w.Key("timestamp"), w.Int(t.timestamp);
  w.Key("uid"), w.Int(t.uid);
  w.Key("username"), w.String(t.username);
  w.Key("host"), w.String(t.host);
  w.Key("method"), w.String(t.method);
  w.Key("uri"), w.String(t.uri);
  if (detail) w.Key("uri_fingerprint"), w.String(t.uri_fp);
  w.Key("status"), w.Int(t.status);
  w.Key("duration_ms"), w.Float(t.duration_ms);
  w.Key("cpu_user_ms"), w.Float(t.cpu_user_ms);
  w.Key("cpu_sys_ms"), w.Float(t.cpu_sys_ms);
  w.Key("memory_peak_mb"), w.Float(t.memory_mb);
  w.Key("db_count"), w.Int(t.db_count);
  w.Key("db_ms"), w.Float(t.db_ms);
  w.Key("http_count"), w.Int(t.http_count);
  w.Key("http_ms"), w.Float(t.http_ms);
  w.Key("file_count"), w.Int(t.file_count);
  w.Key("file_ms"), w.Float(t.file_ms);
  w.Key("redis_count"), w.Int(t.redis_count);
  w.Key("redis_ms"), w.Float(t.redis_ms);
  w.Key("wp"), w.Int(t.wp);
  w.Key("n1"), w.Int(t.n1);
  w.Key("level"), w.String(t.level);
  // The detail has no such count, as its statement does not select one. It carries the list of
  // errors instead.
  if (!detail) w.Key("error_count"), w.Int(t.error_count);
  // The version and the app are left out when empty, while the other texts are written even then.
  if (!t.php_version.empty()) w.Key("php_version"), w.String(t.php_version);
  w.Key("profiled"), w.Int(t.profiled);
  if (!t.app.empty()) w.Key("app"), w.String(t.app);
}

// A name stored with the trace wins. Otherwise the uid is looked up, and when the store has no
// user table to offer the name stays empty. Both callers do this after their read of the trace has
// ended.
void fillUsername(storage::Storage& store, TraceRow& t) {
  if (!t.username.empty()) return;
  if (auto users = store.Users()) t.username = users->Resolve(static_cast<uint32_t>(t.uid));
}

// A stored backtrace: a JSON list of {"f":file,"l":line}; anything else gives no frames.
std::vector<intake::Frame> parseFrames(const std::string& text) {
  // All or nothing: any element that does not fit returns an empty list, not the frames collected
  // so far, so a damaged backtrace is never shown as a shorter one.
  std::vector<intake::Frame> frames;
  simdjson::ondemand::parser parser;
  // simdjson reads a little past the end of its input, and the padded copy provides that room. The
  // on-demand document parses lazily from this copy, so the copy and the parser must both outlive
  // the loops below.
  simdjson::padded_string padded(text);
  simdjson::ondemand::document doc;
  simdjson::ondemand::array arr;
  if (parser.iterate(padded).get(doc) != simdjson::SUCCESS) return {};
  if (doc.get_array().get(arr) != simdjson::SUCCESS) return {};
  for (auto item : arr) {
    simdjson::ondemand::object obj;
    if (item.get_object().get(obj) != simdjson::SUCCESS) return {};
    intake::Frame f;
    for (auto field : obj) {
      std::string_view key;
      // On-demand values are consumed front to back, so the key is taken before the value of its
      // field. Keys other than "f" and "l" are passed over.
      if (field.unescaped_key().get(key) != simdjson::SUCCESS) return {};
      if (key == "f") {
        std::string_view v;
        if (field.value().get_string().get(v) != simdjson::SUCCESS) return {};
        // The view points into the parser's memory, so the text is copied for the frame, which
        // outlives the parser.
        f.File = std::string(v);
      } else if (key == "l") {
        uint64_t v = 0;
        // The range is checked before the cast: a line number of 4294967296 would otherwise become
        // 0. It drops the whole backtrace, like any other bad value.
        if (field.value().get_uint64().get(v) != simdjson::SUCCESS || v > UINT32_MAX) return {};
        f.Line = static_cast<uint32_t>(v);
      }
    }
    frames.push_back(std::move(f));
  }
  // The on-demand parser does not look beyond the array by itself. Only when its position is past
  // the end was the array the whole text; a valid list followed by more content gives no frames.
  if (doc.current_location().error() != simdjson::OUT_OF_BOUNDS) return {};
  return frames;
}

// Writes the "backtrace" key of a stored backtrace, left out when it holds no frames.
void writeBacktrace(base::JsonWriter& w, const std::string& text) {
  if (text.empty()) return;
  std::vector<intake::Frame> frames = parseFrames(text);
  if (frames.empty()) return;
  // The frames are written anew from the parsed list and the stored text is not passed on, so
  // whatever parseFrames turns down cannot break the JSON of the answer.
  std::string json;
  intake::AppendFramesJSON(json, frames);
  w.Key("backtrace");
  w.Raw(json);
}

}  // namespace

Response API::handleOverview(const Request& r) const {
  const Scope scope = ReadScope(r, now());
  // The lambda borrows scope by reference, so it has to run before this method returns.
  return cachedAnswer(r, [&] { return overviewAnswer(scope); });
}

Response API::overviewAnswer(const Scope& scope) const {
  // Of every host the token sees, narrowed by the domain filter when one is given.
  auto totals = store_.GetOverview(WindowOf(scope));
  // Every statement must succeed: a failed one answers 500, never a row of zeros.
  if (!totals) return ErrorResponse(500, totals.Err().Message());
  const storage::OverviewTotals& o = *totals;
  const int64_t total = o.Requests;

  // With no requests both rates stay 0, since dividing zero by zero would give NaN. Otherwise they
  // are percentages: 5 errors in 200 requests give 2.5.
  double err_rate = 0, n1_rate = 0;
  if (total > 0) {
    err_rate = static_cast<double>(o.Errors) / static_cast<double>(total) * 100;
    n1_rate = static_cast<double>(o.N1) / static_cast<double>(total) * 100;
  }
  std::string out;
  base::JsonWriter w(out);
  w.BeginObject();
  w.Key("total_requests"), w.Int(total);
  w.Key("avg_duration_ms"), w.Float(o.AvgMs);
  w.Key("max_duration_ms"), w.Float(o.MaxMs);
  w.Key("p95_duration_ms"), w.Float(o.P95Ms);
  w.Key("error_count"), w.Int(o.Errors);
  w.Key("error_rate_pct"), w.Float(err_rate);
  w.Key("n1_count"), w.Int(o.N1);
  w.Key("n1_rate_pct"), w.Float(n1_rate);
  w.Key("total_queries"), w.Int(o.Queries);
  w.Key("total_http_calls"), w.Int(o.HTTPCalls);
  w.Key("unique_domains"), w.Int(o.Domains);
  w.Key("level_counts");
  w.BeginObject();
  // The keys are the levels found in the data, so a level with no entry in the totals is absent,
  // not 0.
  for (const auto& [level, count] : o.Levels) w.Key(level), w.Int(count);
  w.EndObject();
  w.Key("window_minutes"), w.Int(scope.window);
  w.EndObject();
  return JSONResponse(std::move(out));
}

Response API::handleTraces(const Request& r) const {
  int64_t limit = queryInt(r, "limit", 50);
  int64_t offset = queryInt(r, "offset", 0);
  double min_ms = queryFloat(r, "min_ms", 0);
  const Scope scope = ReadScope(r, now());
  // Starts at the default, which an empty or unknown sort leaves in place.
  const TraceOrder* order = &kTraceOrders[0];
  for (const TraceOrder& o : kTraceOrders) {
    if (o.name == r.QueryText("sort")) order = &o;
  }
  const std::string host = r.QueryText("host"), method = r.QueryText("method"),
                    route = r.QueryText("route");
  // A route is looked up only within one host and method, so a request for the route alone is
  // refused before any statement is built.
  if (!route.empty() && (host.empty() || method.empty())) {
    return ErrorResponse(400, "route needs host and method");
  }

  std::string where = "timestamp >= ?";
  // The condition and its values grow together: each block below adds one placeholder and one
  // value, in the same order. A block that added only one of them would shift every value after
  // it.
  std::vector<SqlValue> args{scope.cutoff};
  scope.Filter("host", &where, &args);
  if (!host.empty()) {
    where += " AND host = ?";
    args.emplace_back(host);
  }
  if (!method.empty()) {
    where += " AND method = ?";
    args.emplace_back(method);
  }
  if (!route.empty()) {
    where += " AND vembra_route(uri_fingerprint, uri) = ?";
    // vembra_route is not built into SQLite, so it has to be registered on the connection that
    // read hands out. It works out the route from both columns while the query runs.
    args.emplace_back(route);
  }
  if (min_ms > 0) {
    where += " AND duration_ms >= ?";
    // A minimum of zero or less adds no condition at all.
    args.emplace_back(min_ms);
  }
  if (std::string level = r.QueryText("level"); !level.empty()) {
    where += " AND trace_level = ?";
    args.emplace_back(level);
  }
  if (r.QueryText("n1") == "1") where += " AND n_plus_one = 1";
  AppFilter(r, &where, &args);
  // The limit and the offset are bound last because both shapes of the statement have their
  // placeholders after the condition.
  args.emplace_back(limit);
  args.emplace_back(offset);
  std::string query(kTraceListSQL);
  // The other shape orders twice: the inner ORDER BY decides which ids make the page, and the
  // outer one sorts the fetched rows, since IN keeps no order.
  if (order == &kTraceOrders[0]) {
    // Newest first walks an index backwards and stops at the page.
    query += where + std::string(order->order_by) + " LIMIT ? OFFSET ?";
  } else {
    // Largest first must see the whole window: it is read from the narrow covering index, which
    // holds every column of the filters (for one host, the host's index), and only the page's
    // rows from the table.
    query += std::string("id IN (SELECT id FROM traces ") +
             (host.empty() ? "INDEXED BY idx_traces_window " : "") + "WHERE " + where +
             std::string(order->order_by) + " LIMIT ? OFFSET ?)" + std::string(order->order_by);
  }

  std::vector<TraceRow> rows;
  base::Status st = read([&](Db& db) {
    return EachRow(db, query, args, [&](const Stmt& s) {
      TraceRow t;
      // Continues at the index readTraceHead returned, with the four columns that only the list
      // has at this place.
      int c = readTraceHead(s, &t, false);
      t.error_count = s.Int(c++);
      t.php_version = s.Text(c++);
      t.profiled = s.Int(c++);
      t.app = s.Text(c++);
      rows.push_back(std::move(t));
    });
  });
  if (!st) return ErrorResponse(500, st.Err().Message());
  for (auto& t : rows) fillUsername(store_, t);

  std::string out;
  base::JsonWriter w(out);
  w.BeginObject();
  w.Key("traces");
  WriteListOrNull(w, rows, [&](const auto& t) {
    w.BeginObject();
    writeTraceFields(w, t, false);
    w.EndObject();
  });
  // The number of rows on this page, not of all matches. The offset and limit are repeated as the
  // request gave them.
  w.Key("count"), w.Int(static_cast<int64_t>(rows.size()));
  w.Key("offset"), w.Int(offset);
  w.Key("limit"), w.Int(limit);
  w.EndObject();
  return JSONResponse(std::move(out));
}

Response API::handleTraceDetail(const Request& r) const {
  auto id = ParseInt(r.Param("id"));
  if (!id) return ErrorResponse(400, "invalid trace id");

  TraceRow t;
  std::string components_json, cut_counts;
  // Tells a missing row from one whose fields happen to be zero, as t looks the same without a
  // row.
  bool found = false;
  base::Status st = read([&](Db& db) {
    return EachRow(db, kTraceDetailSQL, {*id}, [&](const Stmt& s) {
      found = true;
      int c = readTraceHead(s, &t, true);
      components_json = s.Text(c++);
      t.php_version = s.Text(c++);
      t.profiled = s.Int(c++);
      t.app = s.Text(c++);
      cut_counts = s.Text(c++);
    });
  });
  if (!st) return ErrorResponse(500, st.Err().Message());
  if (!found) return ErrorResponse(404, kTraceNotFound);
  intake::CutCounts cut;
  if (!cut_counts.empty()) {
    // Cut counts that cannot be decoded leave cut at its default, and components that cannot be
    // decoded leave that list empty. Neither keeps the trace itself from being answered.
    if (auto parsed = intake::DecodeCutCountsJSON(cut_counts)) cut = *parsed;
  }
  std::vector<intake::Component> components;
  // The statement turns a NULL into "[]", so traces without components skip the decoder.
  if (!components_json.empty() && components_json != "[]") {
    if (auto parsed = intake::DecodeComponentsJSON(components_json)) components = std::move(*parsed);
  }
  fillUsername(store_, t);
  // Another tenant's trace is answered as a missing one: the answer tells no id's existence.
  if (!Restriction(r).Allows(t.host)) return ErrorResponse(404, kTraceNotFound);

  // Each child list is written into its own buffer; a failing read leaves it null.
  std::string queries, calls, marks, errors;
  // The four lists are read in one go, and only once the host has been admitted. Each handles its
  // own status, so the 0 returned at the end is just a value for read to pass back, and it is
  // ignored.
  read([&](Db& db) {
    // Runs one statement for this trace id and wraps each row in an object. The item callback
    // writes only the keys, taking the columns by their position in its own SELECT.
    auto list = [&](std::string_view sql, std::string* dst, auto&& item) {
      std::string buf;
      base::JsonWriter w(buf);
      bool any = false;
      w.BeginArray();
      base::Status s = EachRow(db, sql, {*id}, [&](const Stmt& row) {
        any = true;
        w.BeginObject();
        item(w, row);
        w.EndObject();
      });
      w.EndArray();
      // The buffer is handed over only when the statement succeeded and gave a row. A list that
      // broke off halfway is dropped whole, and no rows leave the target empty instead of "[]".
      if (s && any) *dst = std::move(buf);
    };
    list("SELECT sql_text, sql_fingerprint, duration_ms, offset_ms, affected_rows, source, "
         "backtrace FROM queries WHERE trace_id = ? ORDER BY offset_ms",
         &queries, [](base::JsonWriter& w, const Stmt& s) {
           w.Key("sql"), w.String(s.Text(0));
           w.Key("fingerprint"), w.String(s.Text(1));
           w.Key("duration_ms"), w.Float(s.Double(2));
           w.Key("offset_ms"), w.Float(s.Double(3));
           w.Key("affected_rows"), w.Int(s.Int(4));
           w.Key("source"), w.String(s.Text(5));
           writeBacktrace(w, s.Text(6));
         });
    list("SELECT url, duration_ms, offset_ms, status, backtrace FROM http_calls "
         "WHERE trace_id = ? ORDER BY offset_ms",
         &calls, [](base::JsonWriter& w, const Stmt& s) {
           w.Key("url"), w.String(s.Text(0));
           w.Key("duration_ms"), w.Float(s.Double(1));
           w.Key("offset_ms"), w.Float(s.Double(2));
           w.Key("status"), w.Int(s.Int(3));
           writeBacktrace(w, s.Text(4));
         });
    list("SELECT name, offset_ms FROM marks WHERE trace_id = ? ORDER BY offset_ms", &marks,
         [](base::JsonWriter& w, const Stmt& s) {
           w.Key("name"), w.String(s.Text(0));
           w.Key("offset_ms"), w.Float(s.Double(1));
         });
    list("SELECT error_type, message, offset_ms FROM errors WHERE trace_id = ? ORDER BY offset_ms",
         &errors, [](base::JsonWriter& w, const Stmt& s) {
           w.Key("type"), w.String(s.Text(0));
           w.Key("message"), w.String(s.Text(1));
           w.Key("offset_ms"), w.Float(s.Double(2));
         });
    return 0;
  });

  std::string out;
  base::JsonWriter w(out);
  w.BeginObject();
  writeTraceFields(w, t, true);
  // An empty buffer stands for null here, which is why the lists above never hand over a bare
  // "[]".
  auto rawOrNull = [&](std::string_view key, const std::string& json) {
    w.Key(key);
    if (json.empty()) {
      w.Null();
    } else {
      w.Raw(json);
    }
  };
  rawOrNull("queries", queries);
  rawOrNull("http_calls", calls);
  rawOrNull("marks", marks);
  rawOrNull("errors", errors);
  // Components are left out when there are none, unlike the four lists above, whose keys are
  // present even when null.
  if (!components.empty()) {
    std::string json;
    intake::AppendComponentsJSON(json, components);
    w.Key("components");
    w.Raw(json);
  }
  // What the decoder left out of the lists above, by list; left out when nothing was.
  if (cut.Any()) {
    std::string json;
    intake::AppendCutCountsJSON(json, cut);
    w.Key("more");
    w.Raw(json);
  }
  w.EndObject();
  return JSONResponse(std::move(out));
}

}  // namespace api
