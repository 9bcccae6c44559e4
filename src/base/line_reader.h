// Buffered line reading from a file descriptor with a cap on line length. A line is handed out
// only once its newline has arrived, so a file that is still being written is never read
// half-way through a line; the unterminated rest stays buffered until more data comes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

class LineReader {
 public:
  // fd stays owned by the caller and must stay open while the reader is in use.
  LineReader(int fd, size_t max_line, size_t chunk = 64 * 1024);

  enum class Next { kLine, kEof, kTooLong, kError };

  // kLine: *line holds the next line without its "\n" (valid until the next call).
  // kEof: no complete line is available now; Pending() holds any unterminated rest.
  // kTooLong: a line longer than max_line bytes; the reader cannot go on, unless the caller
  //   drops it with DiscardLine. While a dropped line is still being read, each call reads at
  //   most one more chunk and returns kTooLong again (Discarding() true) until its newline
  //   has passed, so a caller's loop sees its stop request even on an endless line.
  // kError: read failed, LastError() tells why.
  Next ReadLine(std::string_view* line);

  // After kTooLong: drops the over-long line, including what has not been read yet, so that
  // reading resumes after its newline. Dropped bytes count as consumed.
  void DiscardLine();
  bool Discarding() const { return discarding_; }

  // Gives back the memory a long line made the buffer grow to, keeping pending bytes.
  void ShrinkBuffer();
  size_t BufferSize() const { return buf_.capacity(); }

  // Bytes after the last newline seen so far (a partly written or final unterminated line).
  std::string_view Pending() const { return {buf_.data() + start_, end_ - start_}; }
  // Byte offset in the file just after the last line handed out (counting from where the
  // reader started).
  int64_t Consumed() const { return consumed_; }
  const Error& LastError() const { return err_; }
  // Forgets buffered bytes, e.g. after the caller repositions fd.
  void Reset();

 private:
  int fd_;
  size_t max_line_;
  size_t chunk_;
  std::string buf_;
  size_t start_ = 0;  // first byte not yet handed out
  size_t end_ = 0;    // end of valid data
  size_t scan_ = 0;   // bytes from start_ already searched for '\n'
  int64_t consumed_ = 0;
  bool discarding_ = false;  // dropping the rest of an over-long line
  Error err_{""};
};

}  // namespace base
