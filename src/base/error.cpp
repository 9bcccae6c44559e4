// Error construction, wrapping and cause tests.
#include "base/error.h"

#include <cctype>
#include <cstring>

namespace base {

std::string ErrnoText(int errnum) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* text = strerror_r(errnum, buf, sizeof buf);
  std::string out(text);
  // System messages read lower-case inside wrapped errors ("open x: no such file or directory").
  if (!out.empty() && std::isupper(static_cast<unsigned char>(out[0])) &&
      (out.size() < 2 || !std::isupper(static_cast<unsigned char>(out[1])))) {
    // Only a lone leading capital is lowered. A message that starts with two capitals, as an
    // acronym does, stays as it is.
    out[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[0])));
  }
  return out;
}

Error Error::FromErrno(std::string_view op, int errnum) {
  // The errno sits on the inner link and the outer one reports 0, so callers must search the chain
  // with HasErrno or KindOf.
  return Wrap(op, ErrnoError(errnum));
}

Error ErrnoError(int errnum) {
  Error e(ErrnoText(errnum));
  e.errno_ = errnum;
  return e;
}

Error Wrap(std::string_view context, Error cause) {
  // The message must be copied out before the next line moves cause away.
  Error e(std::string(context) + ": " + cause.Message());
  // Copies of an Error share this cause, which is const and so cannot change under them.
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

Error Wrap(std::string_view context, Error cause, ErrorKind kind) {
  Error e = Wrap(context, std::move(cause));
  // Only the new link gets the kind. KindOf meets it first, so it overrides whatever the cause
  // says.
  e.kind_ = kind;
  return e;
}

namespace {

ErrorKind kindOfErrno(int errnum) {
  switch (errnum) {
    case ENOENT:
      return ErrorKind::kNotFound;
    case EINVAL:
      return ErrorKind::kInvalidArgument;
    case EIO:
      return ErrorKind::kIO;
    case ENOSPC:
    case EAGAIN:
    case EBUSY:
    case EROFS:
      return ErrorKind::kUnavailable;
    default:
      return ErrorKind::kUnknown;
  }
}

}  // namespace

ErrorKind KindOf(const Error& err) {
  // Two passes, so that an explicit kind deep in the chain wins over an errno on a link nearer the
  // surface.
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (e->OwnKind() != ErrorKind::kUnknown) return e->OwnKind();
  }
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    // The first nonzero errno decides, even when it maps to kUnknown, as EACCES does.
    if (e->Errno() != 0) return kindOfErrno(e->Errno());
  }
  return ErrorKind::kUnknown;
}

bool HasErrno(const Error& err, int code) {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (e->Errno() == code) return true;
  }
  return false;
}

}  // namespace base
