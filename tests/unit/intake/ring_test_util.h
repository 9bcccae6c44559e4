// Test helpers for rings: a ring file whose header and records a test sets byte by byte, and a
// clock the test moves.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "base/clock.h"
#include "intake/ring_layout.h"

namespace intake::testutil {

// A clock that moves only when the test says so.
using FakeClock = base::FakeClock;

// A ring file mapped by the test, to set header fields and lay out records directly.
class RingFile {
 public:
  RingFile(std::string path, uint64_t capacity, uint32_t version = 5, uint64_t extra = 0)
      : path_(std::move(path)), size_(ring::kHeaderSize + capacity + extra) {
    int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(size_)), 0);
    void* p = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    EXPECT_NE(p, MAP_FAILED);
    ::close(fd);
    mem_ = static_cast<uint8_t*>(p);
    Set32(ring::kOffMagic, ring::kMagic);
    Set32(ring::kOffVersion, version);
    Set64(ring::kOffCapacity, capacity);
  }
  ~RingFile() { ::munmap(mem_, size_); }

  void Set32(size_t off, uint32_t v) { std::memcpy(mem_ + off, &v, 4); }
  void Set64(size_t off, uint64_t v) { std::memcpy(mem_ + off, &v, 8); }
  uint64_t Get64(size_t off) const {
    uint64_t v;
    std::memcpy(&v, mem_ + off, 8);
    return v;
  }
  uint64_t ReadPos() const { return Get64(ring::kOffReadPos); }
  void SetPositions(uint64_t w, uint64_t r) {
    Set64(ring::kOffWritePos, w);
    Set64(ring::kOffReadPos, r);
  }
  uint8_t* Data() { return mem_ + ring::kHeaderSize; }

  // A record header at data-area offset off, followed by payload (which may be shorter than
  // len - 5, leaving the rest as it is).
  void PutRecord(uint64_t off, uint32_t len, uint8_t type, const std::string& payload = "") {
    std::memcpy(Data() + off, &len, 4);
    Data()[off + 4] = type;
    std::memcpy(Data() + off + 5, payload.data(), payload.size());
  }
  uint32_t LengthAt(uint64_t off) {
    uint32_t v;
    std::memcpy(&v, Data() + off, 4);
    return v;
  }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
  size_t size_;
  uint8_t* mem_ = nullptr;
};

}  // namespace intake::testutil
