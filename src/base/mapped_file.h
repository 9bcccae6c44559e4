// An owned shared memory mapping, for files that several processes map at once (rings and
// the control table under /dev/shm).
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "base/error.h"

namespace base {

// A MAP_SHARED, readable and writable mapping of the first size bytes of a file; unmapped
// when destroyed or reset. The mapping stays valid after the file is closed or unlinked.
class SharedMapping {
 public:
  SharedMapping() = default;
  ~SharedMapping() { Reset(); }
  SharedMapping(SharedMapping&& o) noexcept
      : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)) {}
  SharedMapping& operator=(SharedMapping&& o) noexcept {
    if (this != &o) {
      Reset();
      data_ = std::exchange(o.data_, nullptr);
      size_ = std::exchange(o.size_, 0);
    }
    return *this;
  }
  SharedMapping(const SharedMapping&) = delete;
  SharedMapping& operator=(const SharedMapping&) = delete;

  // Errors read "mmap: <cause>". size must be above 0.
  static Result<SharedMapping> Map(int fd, size_t size);

  uint8_t* Data() const { return data_; }
  size_t Size() const { return size_; }
  bool Valid() const { return data_ != nullptr; }
  void Reset();

 private:
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace base
