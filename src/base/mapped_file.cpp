// Mapping and release of shared file mappings.
#include "base/mapped_file.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

namespace base {

// Map hands a successful mmap to a SharedMapping that owns it, and Reset unmaps it and clears both
// fields, so a repeated Reset or the destructor after it does nothing.
Result<SharedMapping> SharedMapping::Map(int fd, size_t size) {
  if (size == 0) return Error::FromErrno("mmap", EINVAL);
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return Error::FromErrno("mmap", errno);
  SharedMapping m;
  m.data_ = static_cast<uint8_t*>(p);
  m.size_ = size;
  return m;
}

void SharedMapping::Reset() {
  if (data_ != nullptr) {
    ::munmap(data_, size_);
    data_ = nullptr;
    size_ = 0;
  }
}

}  // namespace base
