// Ring reading: the consumer's side of the protocol shared with the extension's writers.
//
// Ordering: a writer keeps a record uncommitted (type 0xFE, or length 0) while it writes the
// payload, then commits it with a release store of the type (or of the length, if it writes
// that last). The reader loads the length, then the type, both with acquire, so whichever store
// committed the record, the payload written before it is visible. The reader publishes progress only through a
// release store of ReadPos, made after it has finished with the consumed bytes, so a writer
// that acquires ReadPos never overwrites bytes the reader is still copying.
#include "intake/ring_reader.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/duration.h"
#include "base/log.h"
#include "intake/ring_layout.h"

namespace intake {

using namespace ring;

base::Result<MappedRingFile> MapRingFile(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  if (!fd.valid()) return base::Error::FromErrno(fmt::format("open {}", path), errno);

  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::Error::FromErrno("stat", errno);
  if (st.st_size <= static_cast<off_t>(kHeaderSize)) {
    return base::Error(fmt::format("file too small: {} bytes", st.st_size));
  }
  const auto size = static_cast<uint64_t>(st.st_size);

  auto mapped = base::SharedMapping::Map(fd.get(), size);
  if (!mapped) return std::move(mapped).Err();
  uint8_t* h = mapped->Data();

  const uint32_t magic = Word32(h + kOffMagic).load(std::memory_order_acquire);
  if (magic != kMagic) {
    return base::Error(fmt::format("bad magic: 0x{:08X} (expected 0x{:08X})", magic, kMagic));
  }
  const uint32_t version = Word32(h + kOffVersion).load(std::memory_order_relaxed);
  if (version < kMinVersion || version > kMaxVersion) {
    return base::Error(fmt::format("version mismatch: {} (expected {}..{})", version,
                                   kMinVersion, kMaxVersion));
  }
  // Every offset the reader computes is below the capacity, so a capacity that the file
  // really holds is what keeps the reader inside the mapping.
  const uint64_t capacity = Word64(h, kOffCapacity).load(std::memory_order_relaxed);
  if (capacity == 0 || capacity > size - kHeaderSize) {
    return base::Error(
        fmt::format("bad capacity: {} (file holds {} data bytes)", capacity, size - kHeaderSize));
  }

  MappedRingFile m;
  m.data = std::move(mapped).Value();
  m.file = std::move(fd);
  m.capacity = capacity;
  m.version = version;
  m.inode = static_cast<uint64_t>(st.st_ino);
  return m;
}

base::Result<RingReader> OpenRing(const std::string& path, MonotonicClock clock) {
  auto m = MapRingFile(path);
  if (!m) return std::move(m).Err();
  RingReader r;
  r.ring_ = std::move(m).Value();
  r.clock_ = std::move(clock);
  return r;
}

std::chrono::steady_clock::time_point RingReader::now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

bool RingReader::utknal(uint64_t pos) {
  const auto t = now();
  if (czekaOd_ && pos == czekaPoz_) return t - *czekaOd_ > kStuckWriterLimit;
  czekaOd_ = t;
  czekaPoz_ = pos;
  return false;
}

void RingReader::wyczyscNaglowek(uint64_t off) {
  uint8_t* rec = ring_.data.Data() + kHeaderSize + off;
  Byte(rec + 4).store(0, std::memory_order_relaxed);
  Word32(rec).store(0, std::memory_order_relaxed);
}

void RingReader::consume(uint64_t r, uint64_t w, uint64_t off, uint64_t n, bool headerCleared) {
  const uint64_t next = std::min(w, r + n);
  // Writers reserve space by advancing WritePos before they write their record header, so for
  // a moment the reader can find a reserved header holding whatever the previous lap left
  // there. Leaving consumed space zeroed makes such a header read as "not written yet"
  // (length 0) wherever the next lap's records happen to start. Only bytes below WritePos
  // are ours to touch; everything at or beyond it may already belong to a new writer.
  const uint64_t end = std::min(next - r, ring_.capacity - off);
  const uint64_t from = headerCleared ? kRecordHeaderSize : 0;
  if (end > from) std::memset(ring_.data.Data() + kHeaderSize + off + from, 0, end - from);
  Word64(ring_.data.Data(), kOffReadPos).store(next, std::memory_order_release);
}

bool RingReader::ReadRecord(RingRecord* out) {
  if (!ring_.data.Valid()) return false;
  uint8_t* h = ring_.data.Data();
  uint8_t* base = h + kHeaderSize;
  const uint64_t cap = ring_.capacity;
  auto writePos = Word64(h, kOffWritePos);
  auto readPos = Word64(h, kOffReadPos);

  // A sound ring never holds more than one lap of unread bytes. If a corrupt WritePos claims
  // more, sweep at most one lap per call so the caller's burst (and shutdown) is never held up.
  uint64_t swept = 0;
  while (swept <= cap) {
    const uint64_t w = writePos.load(std::memory_order_acquire);
    const uint64_t r = readPos.load(std::memory_order_relaxed);  // only this reader stores it
    if (w < r) {
      readPos.store(w, std::memory_order_release);
      ++odwrocenia_;
      base::Log("ring: pozycja czytania wyprzedzila zapis ({} > {}) — ring byl zakleszczony, wyrownuje",
                r, w);
      return false;
    }
    if (w == r) return false;

    const uint64_t off = r % cap;
    const uint64_t left = cap - off;
    if (left < kRecordHeaderSize) {  // a tail too short for a header; both sides skip it
      readPos.store(std::min(w, r + left), std::memory_order_release);
      swept += left;
      continue;
    }
    if (off % kRecordAlign != 0) {
      // Records start on 8-byte boundaries; a position between them can only come from a bad
      // ReadPos or WritePos. Resume at the next boundary, like a corrupt length below.
      const uint64_t step = std::min(kRecordAlign - off % kRecordAlign, left);
      consume(r, w, off, step, false);
      swept += step;
      continue;
    }

    uint8_t* rec = base + off;
    const uint32_t len = Word32(rec).load(std::memory_order_acquire);
    const uint8_t type = Byte(rec + 4).load(std::memory_order_acquire);
    // A record must hold its own header and end inside the data area: records never wrap.
    const bool framed = len >= kRecordHeaderSize && len <= left;
    const uint64_t span = framed ? std::min(AlignRecord(len), left) : std::min(kRecordAlign, left);

    if (len == 0 || type == kTypeUncommitted) {
      if (!utknal(r)) return false;
      base::Log("ring: porzucam niedokonczony rekord na {} ({} B) — pisarz nie wrocil przez {}", r,
                span, base::FormatDuration(kStuckWriterLimit));
      ++porzucone_;
      wyczyscNaglowek(off);
      consume(r, w, off, span, true);
      czekaOd_.reset();
      swept += span;
      continue;
    }
    czekaOd_.reset();

    if (!framed) {  // corrupt length: step over silently
      consume(r, w, off, span, false);
      swept += span;
      continue;
    }
    if (type == kTypePadding) {
      wyczyscNaglowek(off);
      consume(r, w, off, span, true);
      swept += span;
      continue;
    }

    out->Type = type;
    out->Payload.assign(reinterpret_cast<const char*>(rec + kRecordHeaderSize),
                        len - kRecordHeaderSize);
    wyczyscNaglowek(off);
    consume(r, w, off, span, true);
    return true;
  }
  return false;
}

RingStats RingReader::Stats() const {
  RingStats s;
  if (!ring_.data.Valid()) return s;
  uint8_t* h = ring_.data.Data();
  s.Records = Word64(h, kOffRecordCount).load(std::memory_order_relaxed);
  s.Drops = Word64(h, kOffDropCount).load(std::memory_order_relaxed);
  const uint64_t w = Word64(h, kOffWritePos).load(std::memory_order_relaxed);
  const uint64_t r = Word64(h, kOffReadPos).load(std::memory_order_relaxed);
  const uint64_t cap = ring_.capacity;
  if (cap > 0 && w >= r) {
    s.FillPct = static_cast<double>(std::min(cap, w - r)) / static_cast<double>(cap) * 100;
  }
  return s;
}

void RingReader::Close() {
  ring_.data.Reset();
  ring_.file.reset();
}

}  // namespace intake
