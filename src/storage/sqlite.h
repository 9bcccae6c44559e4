// A thin RAII layer over the SQLite C API: a connection, prepared statements and a
// transaction guard. Every SQLite return code becomes a base::Error carrying SQLite's message
// and the kind of the code (KindOfResultCode).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace storage {

// A value bound to a "?" placeholder. Text is bound with its exact length, so quotes, NUL bytes
// and invalid UTF-8 are stored and read back byte for byte.
using SqlValue = std::variant<std::monostate, int64_t, double, std::string>;

class Stmt;

// The process-wide settings, which take effect only before SQLite is first used, so Db::Open
// applies them first (once per process):
// - SQLite's own notices (a write-ahead log recovered at open, damage found, failed I/O) go to
//   the log;
// - the journals of statements and savepoints stay in memory instead of spilling to temporary
//   files, which would cost a file write per savepoint;
// - memory accounting is off: it takes one process-wide mutex on every allocation of every
//   connection, so the read connections and the writer would queue on it, and nothing here
//   reads those figures.
// Returns whether the journal setting took effect (when not, Db::Open sets temp_store=MEMORY
// on each connection to the same end).
bool ApplyProcessSettings();

// The error kind of a SQLite result code (primary or extended): kUnavailable for conditions
// that pass (busy, locked, disk full, I/O error, read-only, cannot open), kCorruption for a
// damaged or foreign file, kInvalidArgument for a value the statement refused (constraint, type,
// range, size), kNotFound for SQLITE_NOTFOUND, otherwise kUnknown.
base::ErrorKind KindOfResultCode(int rc);

// One open database connection. Not thread-safe by itself: the owner serialises use.
class Db {
 public:
  Db() = default;
  ~Db() { (void)Close(); }
  Db(Db&& o) noexcept : db_(std::exchange(o.db_, nullptr)) {}
  Db& operator=(Db&& o) noexcept;
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  enum class Mode { kReadWrite, kReadOnly };
  // Opens the file at path: read-write, creating it when missing; or read-only, failing when
  // it is missing and never writing to it.
  static base::Result<Db> Open(const std::string& path, Mode mode = Mode::kReadWrite);

  bool IsOpen() const { return db_ != nullptr; }
  // Runs one or more statements without results (each ends with ";").
  base::Status Exec(std::string_view sql);
  base::Result<Stmt> Prepare(std::string_view sql);
  // Prepares sql, binds args in order and steps it to the end.
  base::Status ExecArgs(std::string_view sql, const std::vector<SqlValue>& args);
  // The first column of the first row of sql as an integer (0 when there is no row).
  base::Result<int64_t> QueryInt(std::string_view sql, const std::vector<SqlValue>& args = {});

  int64_t LastInsertRowid() const;
  int64_t Changes() const;
  // False while a transaction is open; SQLite ends a transaction on its own after some errors
  // (disk full, I/O error, busy while committing), which callers must notice.
  bool InAutocommit() const;
  // The error SQLite reported last on this connection.
  base::Error LastError() const;

  // Closes the connection (statements must be finalized first); returns SQLite's verdict.
  base::Status Close();
  sqlite3* Raw() const { return db_; }

 private:
  explicit Db(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

// A prepared statement. Bind indexes are 1-based, column indexes 0-based.
class Stmt {
 public:
  Stmt() = default;
  ~Stmt() { Finalize(); }
  Stmt(Stmt&& o) noexcept : st_(std::exchange(o.st_, nullptr)) {}
  Stmt& operator=(Stmt&& o) noexcept;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  bool IsValid() const { return st_ != nullptr; }

  base::Status BindInt(int i, int64_t v);
  base::Status BindDouble(int i, double v);
  // The text is copied by SQLite only when transient is true; otherwise it must stay alive
  // until the statement is reset.
  base::Status BindText(int i, std::string_view v, bool transient = false);
  base::Status BindNull(int i);
  // Bytes bound as a blob without a copy: they must stay alive until the statement is reset.
  base::Status BindBlob(int i, const void* data, size_t size);
  // The bytes are copied by SQLite.
  base::Status BindBlob(int i, std::string_view v);
  // Text values are copied, so v may be a temporary.
  base::Status Bind(int i, const SqlValue& v);
  // Binds args to 1..n (copying text).
  base::Status BindAll(const std::vector<SqlValue>& args);

  // Advances one row: true when a row is available, false at the end.
  base::Result<bool> Step();
  // Steps to the end (for statements without results), then resets.
  base::Status Run();
  // Rewinds for another execution and clears the bindings.
  void Reset();

  int ColumnCount() const;
  std::string ColumnName(int col) const;
  bool IsNull(int col) const;
  int64_t Int(int col) const;
  double Double(int col) const;
  // The column's bytes, NULs included.
  std::string Text(int col) const;
  // The same bytes without a copy; valid until the statement steps, resets or is finalized.
  std::string_view View(int col) const;

  void Finalize();

 private:
  friend class Db;
  explicit Stmt(sqlite3_stmt* st) : st_(st) {}
  base::Error err() const;
  sqlite3_stmt* st_ = nullptr;
};

// Reads the columns of the current row in order, remembering when a value that must not be
// NULL is NULL: such a row cannot be read into its record and is skipped by the list reads.
class RowReader {
 public:
  explicit RowReader(const Stmt& st) : st_(st) {}
  RowReader& Int(int64_t* v);
  RowReader& Double(double* v);
  RowReader& Text(std::string* v);
  RowReader& OptInt(std::optional<int64_t>* v);
  template <class T>
  RowReader& IntAs(T* v) {
    int64_t x = 0;
    Int(&x);
    *v = static_cast<T>(x);
    return *this;
  }
  bool Ok() const { return ok_; }
  // The name of the first column that was NULL, for error messages.
  const std::string& NullColumn() const { return null_col_; }

 private:
  bool take();
  const Stmt& st_;
  int col_ = 0;
  bool ok_ = true;
  std::string null_col_;
};

// Begins a write transaction and rolls it back when destroyed uncommitted.
class Transaction {
 public:
  // Takes the write lock at once (BEGIN IMMEDIATE), so a writer waits for another process's
  // writer through the busy handler instead of failing half-way.
  static base::Result<Transaction> Begin(Db& db);
  Transaction(Transaction&& o) noexcept : db_(std::exchange(o.db_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction() { Rollback(); }

  base::Status Commit();
  void Rollback();

 private:
  explicit Transaction(Db* db) : db_(db) {}
  Db* db_;
};

// Prepares sql, binds args in order and calls fn(const Stmt&) for every row; the statement is
// read to its end and finalized before returning. The first error is returned.
template <class Fn>
base::Status EachRow(Db& db, std::string_view sql, const std::vector<SqlValue>& args, Fn&& fn) {
  auto st = db.Prepare(sql);
  if (!st) return st.Err();
  if (auto s = st->BindAll(args); !s) return s.Err();
  for (;;) {
    auto row = st->Step();
    if (!row) return row.Err();
    if (!*row) return base::OkStatus();
    fn(static_cast<const Stmt&>(*st));
  }
}

}  // namespace storage
