// Opening and closing the store, and the trace writes.
#include "storage/storage.h"

#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/file_owner.h"
#include "base/log.h"
#include "intake/trace_json.h"
#include "intake/fingerprint.h"
#include "intake/route.h"
#include "storage/schema.h"
#include "storage/slow_query_totals.h"

namespace storage {

namespace {

// mkdir -p with mode 0755 for the directory part of path.
base::Status makeParentDirs(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return base::OkStatus();
  const std::string dir = path.substr(0, slash);
  for (size_t pos = 1;; pos++) {
    pos = dir.find('/', pos);
    const std::string part = dir.substr(0, pos);
    if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
      return base::Wrap(fmt::format("create dir {}", dir),
                        base::Error::FromErrno("mkdir " + part, errno));
    }
    if (pos == std::string::npos) break;
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    return base::Wrap(fmt::format("create dir {}", dir), base::Error::FromErrno("stat " + dir, errno));
  }
  if (!S_ISDIR(st.st_mode)) {
    return base::Wrap(fmt::format("create dir {}", dir),
                      base::Error::FromErrno("mkdir " + dir, ENOTDIR));
  }
  return base::OkStatus();
}

// Write-ahead log so readers in other processes go on while this one writes. NORMAL sync is
// durable across application crashes (the log is synced at checkpoints), but the last commits
// may be lost with the power; FULL syncs the log at every commit.
base::Result<Db> openConnection(const std::string& path, int busy_timeout_ms, SyncMode sync) {
  auto db = Db::Open(path);
  if (!db) return db;
  if (sqlite3_busy_timeout(db->Raw(), busy_timeout_ms) != SQLITE_OK) return db->LastError();
  // Only a database without tables takes this: pages freed by purges can then be handed back
  // to the file system, so the file follows the size cap down. Older files keep reusing them.
  if (auto s = db->Exec("PRAGMA auto_vacuum=INCREMENTAL"); !s) return s.Err();
  // The first statements read the file header, so a file that is not a database fails here.
  if (auto s = db->Exec("PRAGMA journal_mode=WAL"); !s) return s.Err();
  if (auto s = db->Exec(sync == SyncMode::kFull ? "PRAGMA synchronous=FULL"
                                                : "PRAGMA synchronous=NORMAL");
      !s) {
    return s.Err();
  }
  // SQLite falls back to reading only when the file or its file system refuses writes; a
  // store that cannot write must not look open.
  if (sqlite3_db_readonly(db->Raw(), "main") == 1) {
    return base::Error(fmt::format("{} is read-only", path), base::ErrorKind::kUnavailable);
  }
  return db;
}

// The cause of a failed open with, when a file of the database (or its directory) is not
// writable by this process, which one and how to give it back: typically a tool run as root
// created it before the service first started.
base::Error withWriteHint(const std::string& path, base::Error err) {
  const std::string hint = base::WriteAccessHint(path, path + "-wal", path + "-shm");
  if (hint.empty()) return err;
  return base::Error(fmt::format("{} ({})", err.Message(), hint), base::KindOf(err));
}

const char* kInsertTrace =
    "INSERT INTO traces (vembra_id, timestamp, uid, pid, host, method, uri, uri_fingerprint, "
    "status, duration_ms, cpu_user_ms, cpu_sys_ms, memory_peak_mb, db_count, db_ms, http_count, "
    "http_ms, file_count, file_ms, redis_count, redis_ms, wp, n_plus_one, trace_level, "
    "mark_count, error_count, components_json, username, php_version, profiled, app, "
    "cut_counts) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
    "?, ?, ?, ?, ?, ?, ?, ?)";
const char* kInsertQuery =
    "INSERT INTO queries (trace_id, sql_text, sql_fingerprint, duration_ms, offset_ms, "
    "affected_rows, source, backtrace) VALUES (?, ?, ?, ?, ?, ?, ?, ?)";
const char* kInsertHTTPCall =
    "INSERT INTO http_calls (trace_id, url, duration_ms, offset_ms, status, backtrace) "
    "VALUES (?, ?, ?, ?, ?, ?)";
const char* kInsertMark = "INSERT INTO marks (trace_id, name, offset_ms) VALUES (?, ?, ?)";
const char* kInsertError =
    "INSERT INTO errors (trace_id, error_type, message, offset_ms) VALUES (?, ?, ?, ?)";
}  // namespace

// The values of one trace that are computed rather than copied; made before the connection
// is taken so the lock covers database work only.
struct Storage::Derived {
  std::string components_json;
  std::string cut_counts;  // empty when the decoder cut nothing
  std::string username;
  std::string route;  // intake::RouteOf the trace
  std::vector<std::string> fingerprints;
  std::vector<std::string> query_backtraces;
  std::vector<std::string> http_backtraces;
};

// Totals over the traces a transaction keeps, written once per transaction rather than per
// trace; each member is filled by foldTrace and written by writeFolds.
struct Storage::BatchFolds {
  SlowQueryTotals slow_queries;
  RouteFold routes;
  std::vector<TraceFacts> recent;  // handed to the summaries once the transaction commits
};

namespace {

std::string backtraceText(const std::vector<intake::Frame>& bt) {
  std::string out;
  if (!bt.empty()) intake::AppendFramesJSON(out, bt);
  return out;
}

}  // namespace

Storage::Derived Storage::derive(const intake::Trace& t, UserResolver* users) {
  Derived d;
  if (t.Components.empty()) {
    d.components_json = "[]";
  } else {
    intake::AppendComponentsJSON(d.components_json, t.Components);
  }
  if (t.Cut.Any()) intake::AppendCutCountsJSON(d.cut_counts, t.Cut);
  if (users != nullptr) d.username = users->Resolve(t.UID);
  d.route = intake::RouteOf(t.URIFp, t.URI);
  d.fingerprints.reserve(t.Queries.size());
  d.query_backtraces.reserve(t.Queries.size());
  for (const intake::Query& q : t.Queries) {
    d.fingerprints.push_back(intake::FingerprintOf(q));
    d.query_backtraces.push_back(backtraceText(q.BT));
  }
  d.http_backtraces.reserve(t.HTTPCalls.size());
  for (const intake::HTTP& h : t.HTTPCalls) d.http_backtraces.push_back(backtraceText(h.BT));
  return d;
}

namespace {

// Binds values to 1..n of a statement; stops at the first failure.
class Binder {
 public:
  explicit Binder(Stmt& st) : st_(st) {}
  Binder& Int(int64_t v) {
    if (ok_) keep(st_.BindInt(++i_, v));
    return *this;
  }
  Binder& Double(double v) {
    if (ok_) keep(st_.BindDouble(++i_, v));
    return *this;
  }
  Binder& Text(std::string_view v) {
    if (ok_) keep(st_.BindText(++i_, v));
    return *this;
  }
  // Runs the statement when every value was bound.
  base::Status Run() {
    if (!ok_) {
      st_.Reset();
      return err_;
    }
    return st_.Run();
  }

 private:
  void keep(base::Status s) {
    if (!s) ok_ = false, err_ = std::move(s);
  }
  Stmt& st_;
  int i_ = 0;
  bool ok_ = true;
  base::Status err_;
};

// The overview and domain list aggregate every trace of a time window. With only the
// timestamp index each of those traces is a lookup of a wide row (components, URI, paths:
// often several overflow pages), and without statistics the planner even walks the level or
// host index over the whole table to skip a sort. This index holds every column those
// statements read, so a window is one range of index entries and the table is never touched.
// id comes second so that rows are visited in (timestamp, id) order, as through the timestamp
// index: averages summed in another order could differ in their last digit.
constexpr const char* kWindowIndex =
    "CREATE INDEX IF NOT EXISTS idx_traces_window ON traces(timestamp, id, host, duration_ms, "
    "status, n_plus_one, db_count, http_count, trace_level, app)";

}  // namespace

base::Result<std::unique_ptr<Storage>> OpenStorage(const std::string& path, StorageOptions opts) {
  std::unique_ptr<Storage> st(new Storage());
  if (opts.busy_timeout_ms <= 0) opts.busy_timeout_ms = kBusyTimeoutMs;
  if (opts.clock != nullptr) st->clock_ = opts.clock;
  st->purge_chunk_ = opts.purge_chunk > 0 ? opts.purge_chunk : 1000;
  st->busy_timeout_ms_ = opts.busy_timeout_ms;
  st->route_limit_ = opts.route_limit > 0 ? opts.route_limit : kDefaultRouteLimit;
  st->route_rows_ = opts.route_rows;
  st->recent_.SetSpan(std::max<int64_t>(opts.recent_minutes, 0));
  st->path_ = path;
  st->opts_ = std::move(opts);
  {
    // Every failure destroys st, which finalizes what was prepared and closes the database.
    std::lock_guard lock(st->mu_);
    if (auto s = st->openLocked(); !s) return s.Err();
  }
  st->users_ = std::make_shared<UserResolver>(st->opts_.passwd_path, *st->clock_);
  return st;
}

base::Status Storage::openLocked() {
  // A file opened (again) holds none of the minutes in memory.
  recent_.ForgetAll();
  data_version_ = -1;
  if (auto s = makeParentDirs(path_); !s) return s.Err();
  auto db = openConnection(path_, opts_.busy_timeout_ms, opts_.synchronous);
  if (!db) return base::Wrap("open db", withWriteHint(path_, db.Err()));
  db_ = std::move(*db);
  if (auto s = applySchema(db_, kSchema); !s) return base::Wrap("create schema", s.Err());
  if (auto s = runMigrations(db_); !s) return base::Wrap("migrations", s.Err());
  if (auto s = db_.Exec(kWindowIndex); !s) return base::Wrap("create window index", s.Err());
  if (auto s = prepareStatements(); !s) return base::Wrap("prepare statements", s.Err());
  if (auto s = installWALBound(opts_.wal_max_bytes); !s) return base::Wrap("open db", s.Err());
  // The file just opened (an in-memory database has none): a later write that finds another
  // file, or none, at the path knows that this one was deleted or replaced.
  struct stat sb {};
  if (::stat(path_.c_str(), &sb) == 0) {
    dev_ = static_cast<uint64_t>(sb.st_dev);
    ino_ = static_cast<uint64_t>(sb.st_ino);
  } else {
    dev_ = ino_ = 0;
  }
  return base::OkStatus();
}

base::Status Storage::CheckFile() {
  std::lock_guard lock(mu_);
  return checkFileLocked();
}

base::Status Storage::checkFileLocked() {
  if (!db_.IsOpen() && !fileLost_) return base::OkStatus();  // closed: the caller says so
  if (!fileLost_) {
    if (ino_ == 0) return base::OkStatus();
    struct stat sb {};
    const bool there = ::stat(path_.c_str(), &sb) == 0;
    if (there && static_cast<uint64_t>(sb.st_dev) == dev_ &&
        static_cast<uint64_t>(sb.st_ino) == ino_) {
      return base::OkStatus();
    }
    // What was written since the loss went into a file nobody will read again; from here on
    // the writes go to the path.
    const char* what = there ? "replaced" : "deleted";
    base::Log("⚠️  Database file {} was {} while open — opening the path again; traces stored "
              "in the old file are not in the new one",
              path_, what);
    fileLost_ = true;
    std::lock_guard n(notice_mu_);
    notice_ = fmt::format("database file {} was {} while open and opened again", path_, what);
    noticeAt_ = clock_->Monotonic();
  }
  // Every connection to the old file is closed before the path is opened: closing the last one
  // removes the write-ahead log by name, which must not be the new file's.
  const int readers = closeReadPoolLocked();
  finalizeStatementsLocked();
  (void)db_.Close();
  base::Status opened = openLocked();
  if (opened && readers > 0) opened = openReadPool(readers);
  std::lock_guard n(notice_mu_);
  noticeAt_ = clock_->Monotonic();
  reopenFailing_ = !opened;
  if (!opened) {
    notice_ = fmt::format("database file {} was lost and cannot be opened again: {}", path_,
                          opened.Err().Message());
    return base::Wrap("open the database again", opened.Err(), base::ErrorKind::kUnavailable);
  }
  fileLost_ = false;
  base::Log("✅ Database {} opened again", path_);
  return base::OkStatus();
}

std::optional<std::string> Storage::FileNotice() const {
  std::lock_guard n(notice_mu_);
  if (notice_.empty()) return std::nullopt;
  if (!reopenFailing_ && clock_->Monotonic() - noticeAt_ > kFileNoticeFor) return std::nullopt;
  return notice_;
}

base::Result<std::unique_ptr<Storage>> OpenStorageReadOnly(const std::string& path,
                                                           StorageOptions opts) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      return base::Error(
          fmt::format("{} does not exist yet (the collector creates it when it first starts)", path),
          base::ErrorKind::kNotFound);
    }
    return base::Wrap("open db", base::Error::FromErrno("stat " + path, errno));
  }
  auto db = Db::Open(path, Db::Mode::kReadOnly);
  if (!db) return base::Wrap("open db", db.Err());
  const int busy_timeout_ms = opts.busy_timeout_ms > 0 ? opts.busy_timeout_ms : kBusyTimeoutMs;
  if (sqlite3_busy_timeout(db->Raw(), busy_timeout_ms) != SQLITE_OK) {
    return base::Wrap("open db", db->LastError());
  }
  // The first read of the header: a file that is not a database fails here.
  auto tables = db->QueryInt("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'traces'");
  if (!tables) return base::Wrap("open db", tables.Err());
  if (*tables == 0) {
    return base::Error(fmt::format("{} holds no traces table (not a collector database, or the "
                                   "collector has not started with it yet)",
                                   path),
                       base::ErrorKind::kNotFound);
  }
  std::unique_ptr<Storage> store(new Storage());
  store->db_ = std::move(*db);
  if (opts.clock != nullptr) store->clock_ = opts.clock;
  store->purge_chunk_ = opts.purge_chunk > 0 ? opts.purge_chunk : 1000;
  store->busy_timeout_ms_ = busy_timeout_ms;
  store->users_ = std::make_shared<UserResolver>(opts.passwd_path, *store->clock_);
  return store;
}

base::Status Storage::prepareStatements() {
  struct {
    Stmt* target;
    const char* sql;
  } list[] = {{&insert_trace_, kInsertTrace},       {&insert_query_, kInsertQuery},
              {&insert_http_call_, kInsertHTTPCall}, {&insert_mark_, kInsertMark},
              {&insert_error_, kInsertError}};
  for (auto& [target, sql] : list) {
    auto st = db_.Prepare(sql);
    if (!st) return st.Err();
    *target = std::move(*st);
  }
  for (auto& [target, sql] : std::initializer_list<std::pair<Stmt*, const char*>>{
           {&savepoint_, "SAVEPOINT trace"},
           {&release_, "RELEASE trace"},
           {&rollback_to_, "ROLLBACK TO trace"}}) {
    auto st = db_.Prepare(sql);
    if (!st) return st.Err();
    *target = std::move(*st);
  }
  if (auto s = SlowQueryTotals::RegisterFunctions(db_); !s) return s;
  // A slow_queries table without its UNIQUE(fingerprint, host) cannot take the upsert; that
  // must not stop trace writes, so its failure is reported per batch instead (writeFolds).
  if (auto st = db_.Prepare(SlowQueryTotals::kUpsert)) upsert_slow_query_ = std::move(*st);
  return route_stmts_.Prepare(db_);
}

Storage::~Storage() { (void)Close(); }

base::Status Storage::Close() {
  std::lock_guard lock(mu_);
  fileLost_ = false;  // a closed store opens nothing again
  finalizeStatementsLocked();
  return db_.Close();
}

void Storage::finalizeStatementsLocked() {
  for (Stmt* st : {&insert_trace_, &insert_query_, &insert_http_call_, &insert_mark_,
                   &insert_error_, &upsert_slow_query_, &savepoint_, &release_,
                   &rollback_to_}) {
    st->Finalize();
  }
  route_stmts_.Finalize();
}

base::Status Storage::checkOpen() const {
  if (!db_.IsOpen()) return base::Error("storage is closed");
  return base::OkStatus();
}

void Storage::InitDomainResolver(const std::string& path) {
  auto resolver = std::make_shared<DomainResolver>(path, users_, *clock_);
  std::lock_guard lock(domains_mu_);
  domains_ = std::move(resolver);
}

std::shared_ptr<DomainResolver> Storage::Domains() const {
  std::lock_guard lock(domains_mu_);
  return domains_;
}

base::Status Storage::StoreTrace(const intake::Trace& t) {
  const Derived d = derive(t, users_.get());

  std::lock_guard lock(mu_);
  if (auto s = checkFileLocked(); !s) return s;
  if (auto s = checkOpen(); !s) return s;
  auto tx = Transaction::Begin(db_);
  if (!tx) return base::Wrap("begin", tx.Err());
  // Every return before the commit rolls back through tx's destructor.
  int64_t id = 0;
  if (auto s = writeTrace(t, d, &id); !s) return s;
  BatchFolds folds;
  foldTrace(folds, t, d);
  if (auto s = writeFolds(folds); !s) return s;
  if (auto s = tx->Commit(); !s) return base::Wrap("commit", s.Err());
  noteCommitLocked(folds.recent);
  return base::OkStatus();
}

base::Status Storage::writeTrace(const intake::Trace& t, const Derived& d, int64_t* id) {
  auto count = [](const std::optional<uint16_t>& c) -> int64_t { return c.value_or(0); };
  Binder row(insert_trace_);
  row.Text(t.ID)
      .Int(t.Ts)
      .Int(t.UID)
      .Int(t.PID)
      .Text(t.Host)
      .Text(t.Method)
      .Text(t.URI)
      .Text(t.URIFp.empty() ? t.URI : t.URIFp)
      .Int(t.Status)
      .Double(t.DurationMs)
      .Double(t.CPUUserMs)
      .Double(t.CPUSysMs)
      .Double(t.MemoryMB)
      .Int(count(t.DBCount))
      .Double(t.DBMs)
      .Int(count(t.HTTPCount))
      .Double(t.HTTPMs)
      .Int(count(t.FileCount))
      .Double(t.FileMs)
      .Int(count(t.RedisCount))
      .Double(t.RedisMs)
      .Int(t.WP)
      .Int(t.N1)
      .Text(t.Level)
      .Int(static_cast<int64_t>(t.Marks.size()) + t.Cut.Marks)
      .Int(static_cast<int64_t>(t.Errors.size()) + t.Cut.Errors)
      .Text(d.components_json)
      .Text(d.username)
      .Text(t.PhpVer)
      .Int(t.Profiled)
      .Text(t.App == "-" ? std::string_view() : std::string_view(t.App))
      .Text(d.cut_counts);
  if (auto s = row.Run(); !s) return base::Wrap("insert trace", s.Err());
  const int64_t trace_id = *id = db_.LastInsertRowid();

  for (size_t i = 0; i < t.Queries.size(); i++) {
    const intake::Query& q = t.Queries[i];
    Binder b(insert_query_);
    b.Int(trace_id)
        .Text(q.SQL)
        .Text(d.fingerprints[i])
        .Double(q.Ms)
        .Double(q.T)
        .Int(q.Rows)
        .Text(q.Source == 1 ? "pdo" : "mysqli")
        .Text(d.query_backtraces[i]);
    if (auto s = b.Run(); !s) return base::Wrap("insert query", s.Err());

  }
  for (size_t i = 0; i < t.HTTPCalls.size(); i++) {
    const intake::HTTP& h = t.HTTPCalls[i];
    Binder b(insert_http_call_);
    b.Int(trace_id).Text(h.URL).Double(h.Ms).Double(h.T).Int(h.Status).Text(d.http_backtraces[i]);
    if (auto s = b.Run(); !s) return base::Wrap("insert http call", s.Err());
  }
  for (const intake::Mark& m : t.Marks) {
    Binder b(insert_mark_);
    b.Int(trace_id).Text(m.Name).Double(m.T);
    if (auto s = b.Run(); !s) return base::Wrap("insert mark", s.Err());
  }
  for (const intake::Error& e : t.Errors) {
    Binder b(insert_error_);
    b.Int(trace_id).Text(e.Type).Text(e.Msg).Double(e.T);
    if (auto s = b.Run(); !s) return base::Wrap("insert error", s.Err());
  }
  return base::OkStatus();
}

base::Status Storage::writeTraces(const std::vector<intake::Trace>& traces,
                                 const std::vector<Derived>& derived, BatchFolds& folds,
                                 int* stored, std::vector<int64_t>* ids) {
  for (size_t i = 0; i < traces.size(); i++) {
    const intake::Trace& t = traces[i];
    if (auto s = savepoint_.Run(); !s) return base::Wrap("savepoint", s.Err());
    int64_t id = 0;
    base::Status w = writeTrace(t, derived[i], &id);
    if (w) {
      if (auto s = release_.Run(); !s) return base::Wrap("release savepoint", s.Err());
      foldTrace(folds, t, derived[i]);
      ++*stored;
      if (ids != nullptr) ids->push_back(id);
      continue;
    }
    // A transient condition stops the batch: nothing of it is committed, so the caller can
    // keep it and try again. SQLite may also have ended the transaction by itself (out of
    // memory, interrupted); the traces written before are gone with it, so the batch as a
    // whole is retried rather than counted as lost.
    if (base::KindOf(w.Err()) == base::ErrorKind::kUnavailable || db_.InAutocommit()) {
      return base::Wrap(fmt::format("store trace {}", t.ID), w.Err(),
                        base::ErrorKind::kUnavailable);
    }
    base::Log("Warning: failed to store trace {}: {}", t.ID, w.Err().Message());
    // Undo this trace only; the traces before it stay in the transaction.
    base::Status undo = rollback_to_.Run();
    if (undo) undo = release_.Run();
    if (!undo) {
      return base::Wrap("rollback to savepoint", undo.Err(), base::ErrorKind::kUnavailable);
    }
    if (ids != nullptr) ids->push_back(0);
  }
  return base::OkStatus();
}

void Storage::foldTrace(BatchFolds& folds, const intake::Trace& t, const Derived& d) {
  folds.slow_queries.Add(t, d.fingerprints);
  if (route_rows_) folds.routes.Add(t, d.route);
  if (recent_.Kept()) folds.recent.push_back(factsOf(t, d));
}

TraceFacts Storage::factsOf(const intake::Trace& t, const Derived& d) {
  // The values as the trace's row holds them.
  TraceFacts f;
  f.ts = t.Ts;
  f.host = t.Host;
  f.duration_ms = t.DurationMs;
  f.status = t.Status;
  f.n1 = t.N1;
  f.db_count = t.DBCount.value_or(0);
  f.http_count = t.HTTPCount.value_or(0);
  f.level = t.Level;
  f.uid = t.UID;
  f.username = d.username;
  f.php_version = t.PhpVer;
  f.profiled = t.Profiled == 1;
  f.app = t.App == "-" ? std::string() : t.App;
  if (f.profiled && !t.Components.empty()) {
    if (auto list = intake::DecodeComponentsJSON(d.components_json)) f.components = std::move(*list);
  }
  return f;
}

base::Status Storage::writeFolds(BatchFolds& folds) {
  if (auto s = writeSlowQueries(folds.slow_queries); !s) return s;
  return writeRoutes(folds.routes);
}

base::Status Storage::writeSlowQueries(SlowQueryTotals& totals) {
  if (totals.Empty()) return base::OkStatus();
  base::Status prepared = base::OkStatus();
  if (!upsert_slow_query_.IsValid()) {
    // Prepared again on every use so the message names the real cause.
    if (auto st = db_.Prepare(SlowQueryTotals::kUpsert)) {
      upsert_slow_query_ = std::move(*st);
    } else {
      prepared = st.Err();
    }
  }
  return totals.Write(db_, upsert_slow_query_, prepared);
}

base::Status Storage::writeRoutes(const RouteFold& routes) {
  if (routes.Empty()) return base::OkStatus();
  if (auto s = db_.Exec("SAVEPOINT routes"); !s) return base::Wrap("savepoint", s.Err());
  base::Status w = routes.Write(route_stmts_, route_limit_);
  if (w) {
    if (auto s = db_.Exec("RELEASE routes"); !s) return base::Wrap("release savepoint", s.Err());
    return base::OkStatus();
  }
  if (base::KindOf(w.Err()) == base::ErrorKind::kUnavailable || db_.InAutocommit()) {
    return base::Wrap("write route rows", w.Err(), base::ErrorKind::kUnavailable);
  }
  base::Log("Warning: route rows not written: {}", w.Err().Message());
  if (auto s = db_.Exec("ROLLBACK TO routes; RELEASE routes;"); !s) {
    return base::Wrap("rollback to savepoint", s.Err(), base::ErrorKind::kUnavailable);
  }
  return base::OkStatus();
}

base::Result<int> Storage::StoreBatch(const std::vector<intake::Trace>& traces,
                                     const BatchNotes& notes) {
  std::vector<Derived> derived;
  derived.reserve(traces.size());
  for (const intake::Trace& t : traces) derived.push_back(derive(t, users_.get()));

  std::lock_guard lock(mu_);
  if (auto s = checkFileLocked(); !s) return s.Err();
  if (auto s = checkOpen(); !s) return s.Err();
  if (traces.empty()) return 0;
  auto tx = Transaction::Begin(db_);
  if (!tx) return base::Wrap("begin", tx.Err());
  // Every return before the commit rolls the whole batch back through tx's destructor.
  int stored = 0;
  BatchFolds folds;
  std::vector<int64_t> ids;
  if (auto s = writeTraces(traces, derived, folds, &stored, notes.ids ? &ids : nullptr); !s) {
    return s.Err();
  }
  if (auto s = writeFolds(folds); !s) return s.Err();
  // A failed position fails the batch: committed without it, its traces would be stored again.
  if (auto s = savePositionsLocked(notes.positions); !s) return s.Err();
  if (auto s = tx->Commit(); !s) return base::Wrap("commit", s.Err());
  noteCommitLocked(folds.recent);
  if (notes.ids) *notes.ids = std::move(ids);
  return stored;
}

base::Result<std::vector<Storage::IngestOutcome>> Storage::StoreIngest(
    const std::vector<IngestPart>& parts) {
  std::vector<std::vector<Derived>> derived(parts.size());
  for (size_t p = 0; p < parts.size(); p++) {
    derived[p].reserve(parts[p].traces->size());
    for (const intake::Trace& t : *parts[p].traces) derived[p].push_back(derive(t, users_.get()));
  }
  const int64_t now = NowUnix();

  std::lock_guard lock(mu_);
  if (auto s = checkFileLocked(); !s) return s.Err();
  if (auto s = checkOpen(); !s) return s.Err();
  std::vector<IngestOutcome> out(parts.size());
  if (parts.empty()) return out;
  auto tx = Transaction::Begin(db_);
  if (!tx) return base::Wrap("begin", tx.Err());
  BatchFolds folds;
  // Counted again after a failed call: its rollback undid what was counted.
  const int64_t ids_before = batch_ids_;
  batch_ids_ = -1;
  int64_t added = 0;
  for (size_t p = 0; p < parts.size(); p++) {
    const IngestPart& part = parts[p];
    if (!part.key.empty()) {
      // A failed look-up or record is a failed write: the whole call is rolled back and
      // answered as unavailable, never as stored without its key.
      auto seen = db_.QueryInt("SELECT COUNT(*) FROM ingest_batches WHERE id_hash = ?",
                               {part.key});
      if (!seen) return base::Wrap("check batch id", seen.Err(), base::ErrorKind::kUnavailable);
      if (*seen > 0) {
        out[p].duplicate = true;
        continue;
      }
      if (auto s = db_.ExecArgs("INSERT INTO ingest_batches (id_hash, received_at) VALUES (?, ?)",
                                {part.key, now});
          !s) {
        return base::Wrap("record batch id", s.Err(), base::ErrorKind::kUnavailable);
      }
      added++;
    }
    if (auto s = writeTraces(*part.traces, derived[p], folds, &out[p].stored, &out[p].ids); !s) {
      return s.Err();
    }
  }
  if (auto s = writeFolds(folds); !s) return s.Err();
  batch_ids_ = ids_before;
  auto trimmed = trimBatchIds(added);
  if (!trimmed) {
    batch_ids_ = -1;
    return base::Wrap("trim batch ids", trimmed.Err(), base::ErrorKind::kUnavailable);
  }
  if (auto s = tx->Commit(); !s) {
    batch_ids_ = -1;
    return base::Wrap("commit", s.Err());
  }
  noteCommitLocked(folds.recent);
  batch_ids_dropped_.fetch_add(*trimmed);
  return out;
}

void Storage::SetMaxBatchIds(int64_t n) {
  std::lock_guard lock(mu_);
  max_batch_ids_ = n > 0 ? n : kDefaultMaxBatchIds;
}

}  // namespace storage
