// Errors as values: a message with an optional wrapped cause, and Result<T>, a value or an Error.
#pragma once

#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace base {

// What went wrong, for callers that must act on it (an HTTP status, a retry) rather than on the
// message text. A wrapping link keeps its cause's kind unless it names its own.
enum class ErrorKind {
  kUnknown,
  kNotFound,         // the named row, file or record does not exist
  kInvalidArgument,  // the caller's input is malformed or out of range
  kCorruption,       // stored or shared data is damaged
  kIO,               // a read or write failed; retrying may not help
  kUnavailable,      // a transient condition (busy, locked, disk full, read-only); retry later
};

// An error message, optionally wrapping the error that caused it. The full text of a wrapped
// error is "context: cause"; the cause stays reachable so callers can test it (IsNotExist).
class Error {
 public:
  explicit Error(std::string message, ErrorKind kind = ErrorKind::kUnknown)
      : message_(std::move(message)), kind_(kind) {}

  // An error from a system call: "op: no such file or directory", keeping errnum for tests.
  static Error FromErrno(std::string_view op, int errnum);

  const std::string& Message() const { return message_; }
  // The wrapped cause, or nullptr for an error that wraps nothing.
  const Error* Cause() const { return cause_.get(); }
  // The errno this link was made from, or 0.
  int Errno() const { return errno_; }
  // The kind given to this link, or kUnknown; see KindOf for the kind of the whole chain.
  ErrorKind OwnKind() const { return kind_; }

  friend Error Wrap(std::string_view context, Error cause);
  friend Error Wrap(std::string_view context, Error cause, ErrorKind kind);
  friend Error ErrnoError(int errnum);

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
  int errno_ = 0;
  ErrorKind kind_ = ErrorKind::kUnknown;
};

// The bare system error for errnum ("no such file or directory"), for wrapping with context.
Error ErrnoError(int errnum);

// "context: <cause message>", keeping cause for later tests.
Error Wrap(std::string_view context, Error cause);
// The same, giving the new link a kind of its own (a storage error that means "no such row").
Error Wrap(std::string_view context, Error cause, ErrorKind kind);

// The kind of the outermost link that names one; failing that, the kind implied by the first
// errno in the chain (ENOENT: not found; EINVAL: invalid argument; EIO: I/O; ENOSPC, EAGAIN,
// EBUSY, EROFS: unavailable); otherwise kUnknown.
ErrorKind KindOf(const Error& err);
inline bool IsNotFound(const Error& err) { return KindOf(err) == ErrorKind::kNotFound; }

// True when err or any cause in its chain came from errno==code.
bool HasErrno(const Error& err, int code);
inline bool IsNotExist(const Error& err) { return HasErrno(err, ENOENT); }

// The lower-case system message for errnum ("no such file or directory").
std::string ErrnoText(int errnum);

// A value of type T or an Error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error err) : v_(std::in_place_index<1>, std::move(err)) {}  // NOLINT

  bool Ok() const { return v_.index() == 0; }
  explicit operator bool() const { return Ok(); }

  T& Value() & { return std::get<0>(v_); }
  const T& Value() const& { return std::get<0>(v_); }
  T&& Value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  T& operator*() & { return std::get<0>(v_); }
  const T& operator*() const& { return std::get<0>(v_); }

  const Error& Err() const& { return std::get<1>(v_); }
  Error&& Err() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

// Success or an Error.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error err) : err_(std::move(err)) {}  // NOLINT: implicit by design

  bool Ok() const { return !err_.has_value(); }
  explicit operator bool() const { return Ok(); }
  const Error& Err() const& { return *err_; }
  Error&& Err() && { return std::move(*err_); }

 private:
  std::optional<Error> err_;
};

using Status = Result<void>;

inline Status OkStatus() { return Status(); }

}  // namespace base
