// LineReader implementation.
#include "base/line_reader.h"

#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>

namespace base {

// Bytes read from the descriptor collect in buf_, and ReadLine searches the part between start_
// and end_ for a newline before it reads more. scan_ remembers how much of that part was already
// searched, so a long line arriving in pieces is not searched again from its beginning. An
// over-long line stays at start_ and is reported again on each call until DiscardLine sets the
// flag that makes ReadLine drop it.
LineReader::LineReader(int fd, size_t max_line, size_t chunk)
    : fd_(fd), max_line_(max_line), chunk_(chunk) {}

void LineReader::Reset() {
  start_ = end_ = scan_ = 0;
  consumed_ = 0;
  discarding_ = false;
}

void LineReader::DiscardLine() {
  discarding_ = true;
}

void LineReader::ShrinkBuffer() {
  const size_t pending = end_ - start_;
  std::string smaller(pending + chunk_, '\0');
  std::memcpy(smaller.data(), buf_.data() + start_, pending);
  buf_.swap(smaller);
  start_ = 0;
  end_ = pending;
  // scan_ counts from start_, not from the front of buf_, so it stays correct when the pending
  // bytes move.
  scan_ = std::min(scan_, pending);
}

LineReader::Next LineReader::ReadLine(std::string_view* line) {
  bool readOnce = false;
  for (;;) {
    const char* base = buf_.data() + start_;
    const size_t avail = end_ - start_;
    if (discarding_) {
      // Drop everything up to and including the next newline.
      const void* nl = std::memchr(base, '\n', avail);
      const size_t drop = nl ? static_cast<size_t>(static_cast<const char*>(nl) - base) + 1 : avail;
      start_ += drop;
      consumed_ += static_cast<int64_t>(drop);
      scan_ = 0;
      if (nl) {
        discarding_ = false;
        continue;
      }
      if (readOnce) return Next::kTooLong;  // still inside the dropped line: give the caller a turn
    } else if (const void* nl = std::memchr(base + scan_, '\n', avail - scan_)) {
      const size_t len = static_cast<size_t>(static_cast<const char*>(nl) - base);
      if (len > max_line_) return Next::kTooLong;
      *line = std::string_view(base, len);
      start_ += len + 1;
      scan_ = 0;
      consumed_ += static_cast<int64_t>(len + 1);
      return Next::kLine;
    }
    scan_ = end_ - start_;
    // With max_line_ 10, ten pending bytes still wait for their newline, while eleven are too
    // long. Checking before the read keeps an endless line from growing the buffer without limit.
    if (!discarding_ && scan_ > max_line_) return Next::kTooLong;

    // Make room: move the pending bytes to the front, then grow if a chunk does not fit.
    if (start_ > 0) {
      std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    if (buf_.size() < end_ + chunk_) buf_.resize(end_ + chunk_);
    ssize_t n;
    do {
      n = ::read(fd_, buf_.data() + end_, chunk_);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      err_ = Error::FromErrno("read", errno);
      return Next::kError;
    }
    // Pending bytes are kept, and a later call tries read again, so a growing file can be
    // followed.
    if (n == 0) return Next::kEof;
    end_ += static_cast<size_t>(n);
    readOnce = true;
  }
}

}  // namespace base
