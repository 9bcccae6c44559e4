// Ring writing: reservation by compare-and-swap on WritePos, then an uncommitted header,
// the payload, and a release store of the type that commits the record.
#include "sim/ring_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/fd.h"
#include "intake/ring_layout.h"

namespace sim {

using namespace intake::ring;

namespace {

base::Status writeAll(int fd, const void* data, size_t n, off_t at) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (n > 0) {
    ssize_t w = ::pwrite(fd, p, n, at);
    if (w < 0) {
      if (errno == EINTR) continue;
      return base::Error::FromErrno("write", errno);
    }
    p += w;
    at += w;
    n -= static_cast<size_t>(w);
  }
  return base::OkStatus();
}

}  // namespace

base::Status CreateRingFile(const std::string& path, uint32_t version, uint64_t capacity) {
  // Built beside the target and renamed over it, so a reader never maps a half-made header.
  const std::string tmp = fmt::format("{}.tmp{}", path, ::getpid());
  base::UniqueFd fd(::open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd.valid()) return base::Error::FromErrno(fmt::format("create {}", tmp), errno);

  uint8_t header[kHeaderSize] = {};
  const uint64_t total = kHeaderSize + capacity;
  std::memcpy(header + kOffMagic, &kMagic, 4);
  std::memcpy(header + kOffVersion, &version, 4);
  std::memcpy(header + kOffCapacity, &capacity, 8);
  std::memcpy(header + kOffTotal, &total, 8);
  base::Status st;
  if (::ftruncate(fd.get(), static_cast<off_t>(total)) != 0) {
    st = base::Error::FromErrno("truncate", errno);
  } else {
    st = writeAll(fd.get(), header, sizeof header, 0);
  }
  if (st && ::rename(tmp.c_str(), path.c_str()) != 0) {
    st = base::Error::FromErrno(fmt::format("rename {}", path), errno);
  }
  if (!st) {
    ::unlink(tmp.c_str());
    return base::Wrap(fmt::format("create ring {}", path), std::move(st).Err());
  }
  return base::OkStatus();
}

base::Result<RingWriter> RingWriter::Open(const std::string& path) {
  auto m = intake::MapRingFile(path);
  if (!m) return std::move(m).Err();
  RingWriter w;
  w.ring_ = std::move(m).Value();
  return w;
}

std::optional<RingWriter::Slot> RingWriter::Reserve(size_t payloadLen, uint8_t type) {
  uint8_t* h = ring_.data.Data();
  uint8_t* base = h + kHeaderSize;
  const uint64_t cap = ring_.capacity;
  auto writePos = Word64(h, kOffWritePos);
  auto readPos = Word64(h, kOffReadPos);

  const uint64_t len = kRecordHeaderSize + payloadLen;
  const uint64_t need = AlignRecord(len);
  uint64_t w = writePos.load(std::memory_order_relaxed);
  uint64_t lead;  // bytes before the record: a skipped tail or a padding record
  for (;;) {
    // Acquiring ReadPos orders the reader's last use of the space before our writes to it.
    const uint64_t r = readPos.load(std::memory_order_acquire);
    const uint64_t left = cap - w % cap;
    lead = (left < kRecordHeaderSize || need > left) ? left : 0;
    const uint64_t used = w >= r ? w - r : cap;
    if (len > UINT32_MAX || need > cap || used > cap || lead + need > cap - used) {
      Word64(h, kOffDropCount).fetch_add(1, std::memory_order_relaxed);
      return std::nullopt;
    }
    if (writePos.compare_exchange_weak(w, w + lead + need, std::memory_order_acq_rel,
                                       std::memory_order_relaxed)) {
      break;
    }
  }

  if (lead >= kRecordHeaderSize) {
    uint8_t* pad = base + w % cap;
    Byte(pad + 4).store(kTypePadding, std::memory_order_relaxed);
    Word32(pad).store(static_cast<uint32_t>(lead), std::memory_order_release);
  }
  // The length goes in with the uncommitted type, so a reader that gives up on this record
  // (its writer died) can step over all of it.
  Slot s;
  s.position = w + lead;
  s.header = base + s.position % cap;
  s.payload = s.header + kRecordHeaderSize;
  s.type = type;
  Byte(s.header + 4).store(kTypeUncommitted, std::memory_order_relaxed);
  Word32(s.header).store(static_cast<uint32_t>(len), std::memory_order_release);
  return s;
}

void RingWriter::Commit(const Slot& slot) {
  Byte(slot.header + 4).store(slot.type, std::memory_order_release);
  Word64(ring_.data.Data(), kOffRecordCount).fetch_add(1, std::memory_order_relaxed);
}

bool RingWriter::Write(std::string_view payload, uint8_t type) {
  auto slot = Reserve(payload.size(), type);
  if (!slot) return false;
  std::memcpy(slot->payload, payload.data(), payload.size());
  Commit(*slot);
  return true;
}

bool RingWriter::WriteUncommitted(std::string_view payload) {
  auto slot = Reserve(payload.size());
  if (!slot) return false;
  std::memcpy(slot->payload, payload.data(), payload.size());
  return true;
}

}  // namespace sim
