// SQLite connection, statement and transaction wrappers.
#include "storage/sqlite.h"

#include <sqlite3.h>

#include <limits>
#include <mutex>

#include "base/log.h"
#include "storage/host_restriction.h"
#include "storage/routes.h"

namespace storage {

base::ErrorKind KindOfResultCode(int rc) {
  switch (rc & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_FULL:
    case SQLITE_IOERR:
    case SQLITE_READONLY:
    case SQLITE_CANTOPEN:
      return base::ErrorKind::kUnavailable;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return base::ErrorKind::kCorruption;
    case SQLITE_CONSTRAINT:
    case SQLITE_MISMATCH:
    case SQLITE_RANGE:
    case SQLITE_TOOBIG:
      return base::ErrorKind::kInvalidArgument;
    case SQLITE_NOTFOUND:
      return base::ErrorKind::kNotFound;
    default:
      return base::ErrorKind::kUnknown;
  }
}

namespace {


base::Error errorOf(sqlite3* db, int rc) {
  if (db != nullptr && sqlite3_extended_errcode(db) == rc) {
    return base::Error(sqlite3_errmsg(db), KindOfResultCode(rc));
  }
  return base::Error(sqlite3_errstr(rc), KindOfResultCode(rc));
}

}  // namespace

// ---- Db ----

Db& Db::operator=(Db&& o) noexcept {
  if (this != &o) {
    (void)Close();
    db_ = std::exchange(o.db_, nullptr);
  }
  return *this;
}

namespace {

// SQLite's own notices: a write-ahead log recovered at open (its committed frames replayed; a
// torn or damaged tail is left out), damage it found, I/O it could not do. The errors of
// statements are their callers' to report, and its warnings (a file unlinked or renamed while
// open, an automatic index) are either the store's own to say (Storage::CheckFile) or no news,
// so those are left out. Called on any thread; it must not call into SQLite.
void logSqliteNotice(void*, int code, const char* msg) {
  switch (code & 0xff) {
    case SQLITE_NOTICE:
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_IOERR:
      base::Log("SQLite: {} (code {})", msg != nullptr ? msg : "", code);
      break;
    default:
      break;
  }
}

}  // namespace

bool ApplyProcessSettings() {
  static const bool in_memory = [] {
    (void)sqlite3_config(SQLITE_CONFIG_LOG, &logSqliteNotice, nullptr);
    (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    return sqlite3_config(SQLITE_CONFIG_STMTJRNL_SPILL, -1) == SQLITE_OK;
  }();
  return in_memory;
}

base::Result<Db> Db::Open(const std::string& path, Mode mode) {
  const bool journals_in_memory = ApplyProcessSettings();
  sqlite3* raw = nullptr;
  // The caller serialises all use of the connection, so SQLite's own mutex is not needed.
  const int access = mode == Mode::kReadOnly ? SQLITE_OPEN_READONLY
                                             : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, access | SQLITE_OPEN_NOMUTEX, nullptr);
  Db db(raw);  // closes raw on every path below, also when the open failed half-way
  if (rc != SQLITE_OK) {
    if (raw == nullptr) return base::Error(sqlite3_errstr(rc), KindOfResultCode(rc));
    return errorOf(raw, rc);
  }
  sqlite3_extended_result_codes(raw, 1);
  // The domain rule of HostRestriction::AppendSql, on every connection of the store.
  if (const int fc = RegisterHostRule(raw); fc != SQLITE_OK) return errorOf(raw, fc);
  // The route of a stored trace and the merge of the route rows' histograms.
  if (const int fc = RegisterRouteFunctions(raw); fc != SQLITE_OK) return errorOf(raw, fc);
  if (!journals_in_memory) {
    // Someone initialized SQLite first: keep this connection's temporary files in memory
    // instead, which also covers the statement journals.
    if (auto s = db.Exec("PRAGMA temp_store=MEMORY"); !s) return s.Err();
  }
  return db;
}

base::Status Db::Exec(std::string_view sql) {
  std::string text(sql);
  char* msg = nullptr;
  const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &msg);
  if (rc != SQLITE_OK) {
    base::Error e(msg != nullptr ? msg : sqlite3_errstr(rc), KindOfResultCode(rc));
    sqlite3_free(msg);
    return e;
  }
  return base::OkStatus();
}

base::Result<Stmt> Db::Prepare(std::string_view sql) {
  if (db_ == nullptr) return base::Error("database is closed");
  sqlite3_stmt* st = nullptr;
  if (sql.size() > static_cast<size_t>(std::numeric_limits<int>::max())) {
    return base::Error("statement too long");
  }
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &st, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(st);
    return errorOf(db_, rc);
  }
  if (st == nullptr) return base::Error("empty statement");
  return Stmt(st);
}

base::Status Db::ExecArgs(std::string_view sql, const std::vector<SqlValue>& args) {
  auto st = Prepare(sql);
  if (!st) return st.Err();
  if (auto s = st->BindAll(args); !s) return s;
  return st->Run();
}

base::Result<int64_t> Db::QueryInt(std::string_view sql, const std::vector<SqlValue>& args) {
  auto st = Prepare(sql);
  if (!st) return st.Err();
  if (auto s = st->BindAll(args); !s) return s.Err();
  auto row = st->Step();
  if (!row) return row.Err();
  return *row ? st->Int(0) : int64_t{0};
}

int64_t Db::LastInsertRowid() const { return sqlite3_last_insert_rowid(db_); }
int64_t Db::Changes() const { return sqlite3_changes64(db_); }
bool Db::InAutocommit() const { return sqlite3_get_autocommit(db_) != 0; }
base::Error Db::LastError() const {
  return base::Error(sqlite3_errmsg(db_), KindOfResultCode(sqlite3_extended_errcode(db_)));
}

base::Status Db::Close() {
  if (db_ == nullptr) return base::OkStatus();
  sqlite3* db = std::exchange(db_, nullptr);
  // close_v2 defers the close until any statement still alive is finalized, so nothing leaks
  // even when a caller kept one; with none alive it closes at once.
  const int rc = sqlite3_close_v2(db);
  if (rc != SQLITE_OK) return base::Error(sqlite3_errstr(rc), KindOfResultCode(rc));
  return base::OkStatus();
}

// ---- Stmt ----

Stmt& Stmt::operator=(Stmt&& o) noexcept {
  if (this != &o) {
    Finalize();
    st_ = std::exchange(o.st_, nullptr);
  }
  return *this;
}

void Stmt::Finalize() {
  if (st_ != nullptr) sqlite3_finalize(std::exchange(st_, nullptr));
}

base::Error Stmt::err() const {
  sqlite3* db = sqlite3_db_handle(st_);
  return base::Error(sqlite3_errmsg(db), KindOfResultCode(sqlite3_extended_errcode(db)));
}

base::Status Stmt::BindInt(int i, int64_t v) {
  if (sqlite3_bind_int64(st_, i, v) != SQLITE_OK) return err();
  return base::OkStatus();
}

base::Status Stmt::BindDouble(int i, double v) {
  if (sqlite3_bind_double(st_, i, v) != SQLITE_OK) return err();
  return base::OkStatus();
}

base::Status Stmt::BindText(int i, std::string_view v, bool transient) {
  // A non-null pointer even for "", so an empty text is bound as '' and not as NULL.
  const char* p = v.data() != nullptr ? v.data() : "";
  const int rc = sqlite3_bind_text64(st_, i, p, v.size(), transient ? SQLITE_TRANSIENT : SQLITE_STATIC,
                                     SQLITE_UTF8);
  if (rc != SQLITE_OK) return err();
  return base::OkStatus();
}

base::Status Stmt::BindBlob(int i, const void* data, size_t size) {
  if (sqlite3_bind_blob64(st_, i, data, size, SQLITE_STATIC) != SQLITE_OK) return err();
  return base::OkStatus();
}

base::Status Stmt::BindNull(int i) {
  if (sqlite3_bind_null(st_, i) != SQLITE_OK) return err();
  return base::OkStatus();
}

base::Status Stmt::BindBlob(int i, std::string_view v) {
  // A non-null pointer even for no bytes, so an empty value is bound as a blob and not as NULL.
  const char* p = v.data() != nullptr ? v.data() : "";
  if (sqlite3_bind_blob64(st_, i, p, v.size(), SQLITE_TRANSIENT) != SQLITE_OK) return err();
  return base::OkStatus();
}

base::Status Stmt::Bind(int i, const SqlValue& v) {
  switch (v.index()) {
    case 1:
      return BindInt(i, std::get<int64_t>(v));
    case 2:
      return BindDouble(i, std::get<double>(v));
    case 3:
      // Copied: the value is often a temporary that is gone before the statement runs.
      return BindText(i, std::get<std::string>(v), true);
    default:
      return BindNull(i);
  }
}

base::Status Stmt::BindAll(const std::vector<SqlValue>& args) {
  for (size_t i = 0; i < args.size(); i++) {
    if (auto s = Bind(static_cast<int>(i + 1), args[i]); !s) return s;
  }
  return base::OkStatus();
}

base::Result<bool> Stmt::Step() {
  const int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  base::Error e = err();
  sqlite3_reset(st_);  // releases any lock the failed step held
  return e;
}

base::Status Stmt::Run() {
  for (;;) {
    auto r = Step();
    if (!r) {
      Reset();
      return r.Err();
    }
    if (!*r) break;
  }
  Reset();
  return base::OkStatus();
}

void Stmt::Reset() {
  sqlite3_reset(st_);
  sqlite3_clear_bindings(st_);
}

int Stmt::ColumnCount() const { return sqlite3_column_count(st_); }

std::string Stmt::ColumnName(int col) const {
  const char* name = sqlite3_column_name(st_, col);
  return name != nullptr ? name : "";
}
bool Stmt::IsNull(int col) const { return sqlite3_column_type(st_, col) == SQLITE_NULL; }
int64_t Stmt::Int(int col) const { return sqlite3_column_int64(st_, col); }
double Stmt::Double(int col) const { return sqlite3_column_double(st_, col); }

std::string Stmt::Text(int col) const { return std::string(View(col)); }

std::string_view Stmt::View(int col) const {
  // Ask for the bytes as a blob: no conversion, and the length covers embedded NULs.
  const void* p = sqlite3_column_blob(st_, col);
  const int n = sqlite3_column_bytes(st_, col);
  if (p == nullptr || n <= 0) return {};
  return {static_cast<const char*>(p), static_cast<size_t>(n)};
}

// ---- RowReader ----

bool RowReader::take() {
  if (st_.IsNull(col_)) {
    if (ok_) null_col_ = st_.ColumnName(col_);
    ok_ = false;
    col_++;
    return false;
  }
  col_++;
  return true;
}

RowReader& RowReader::Int(int64_t* v) {
  const int c = col_;
  if (take()) *v = st_.Int(c);
  return *this;
}

RowReader& RowReader::Double(double* v) {
  const int c = col_;
  if (take()) *v = st_.Double(c);
  return *this;
}

RowReader& RowReader::Text(std::string* v) {
  const int c = col_;
  if (take()) *v = st_.Text(c);
  return *this;
}

RowReader& RowReader::OptInt(std::optional<int64_t>* v) {
  if (st_.IsNull(col_)) {
    v->reset();
  } else {
    *v = st_.Int(col_);
  }
  col_++;
  return *this;
}

// ---- Transaction ----

base::Result<Transaction> Transaction::Begin(Db& db) {
  if (auto s = db.Exec("BEGIN IMMEDIATE"); !s) return s.Err();
  return Transaction(&db);
}

base::Status Transaction::Commit() {
  if (db_ == nullptr) return base::Error("transaction already finished");
  Db* db = std::exchange(db_, nullptr);
  if (auto s = db->Exec("COMMIT"); !s) {
    // A failed COMMIT may leave the transaction open (busy); end it so the connection is
    // usable again and nothing half-written survives.
    if (!db->InAutocommit()) (void)db->Exec("ROLLBACK");
    return s;
  }
  return base::OkStatus();
}

void Transaction::Rollback() {
  if (db_ == nullptr) return;
  Db* db = std::exchange(db_, nullptr);
  // SQLite may already have rolled back on its own after an I/O or full-disk error.
  if (!db->InAutocommit()) (void)db->Exec("ROLLBACK");
}

}  // namespace storage
