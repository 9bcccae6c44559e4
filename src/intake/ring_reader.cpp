// Ring reading: the consumer's side of the protocol shared with the extension's writers.
//
// Ordering: a writer keeps a record uncommitted (type 0xFE, or length 0) while it writes the
// payload, then commits it with a release store of the type (or of the length, if it writes
// that last). The reader loads the length, then the type, both with acquire, so whichever store
// committed the record, the payload written before it is visible. The reader publishes progress only through a
// release store of ReadPos, made after it has finished with the consumed bytes, so a writer
// that acquires ReadPos never overwrites bytes the reader is still copying.
//
// Every access to the mapping runs under a fault guard (see ring_reader.h); the code inside a
// guard only loads and stores, and everything that allocates or logs happens between guards.
#include "intake/ring_reader.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/duration.h"
#include "base/fault_guard.h"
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

  // The file may be truncated between the fstat and these loads.
  uint32_t magic = 0, version = 0;
  uint64_t capacity = 0;
  const bool read = base::GuardedAccess(h, size, [&] {
    magic = Word32(h + kOffMagic).load(std::memory_order_acquire);
    version = Word32(h + kOffVersion).load(std::memory_order_relaxed);
    capacity = Word64(h, kOffCapacity).load(std::memory_order_relaxed);
  });
  if (!read) return base::Error("file shrank while opening");
  if (magic != kMagic) {
    return base::Error(fmt::format("bad magic: 0x{:08X} (expected 0x{:08X})", magic, kMagic));
  }
  if (version < kMinVersion || version > kMaxVersion) {
    return base::Error(fmt::format("version mismatch: {} (expected {}..{})", version,
                                   kMinVersion, kMaxVersion));
  }
  // Every offset the reader computes is below the capacity, so a capacity that the file
  // really holds is what keeps the reader inside the mapping.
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

base::Result<RingReader> OpenRing(const std::string& path, const base::Clock& clock) {
  auto m = MapRingFile(path);
  if (!m) return std::move(m).Err();
  // One reader per ring: the lock goes with the open file and is released when it is closed,
  // also when the process dies.
  int rc;
  do {
    rc = ::flock(m->file.get(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    if (errno == EWOULDBLOCK) return base::Error(kRingLockedText, base::ErrorKind::kUnavailable);
    return base::Error::FromErrno("lock", errno);
  }
  RingReader r;
  r.ring_ = std::move(m).Value();
  r.clock_ = &clock;
  return r;
}

template <class F>
bool RingReader::guarded(F&& f) {
  if (base::GuardedAccess(ring_.data.Data(), ring_.data.Size(), std::forward<F>(f))) return true;
  lost_ = true;
  return false;
}

bool RingReader::utknal(uint64_t pos) {
  const auto t = now();
  if (czekaOd_ && pos == czekaPoz_) return t - *czekaOd_ > kStuckWriterLimit;
  czekaOd_ = t;
  czekaPoz_ = pos;
  return false;
}

void RingReader::wyczyscNaglowek(uint64_t off) {
  if (deferred_) return;  // Commit clears the whole released span
  uint8_t* rec = ring_.data.Data() + kHeaderSize + off;
  Byte(rec + 4).store(0, std::memory_order_relaxed);
  Word32(rec).store(0, std::memory_order_relaxed);
}

void RingReader::consume(uint64_t r, uint64_t w, uint64_t off, uint64_t n, bool headerCleared) {
  const uint64_t next = std::min(w, r + n);
  if (deferred_) {
    cursor_ = next;
    return;
  }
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

namespace {

// A record slot nobody has written: consumed space is left zeroed, and a writer stores the
// type (0xFE) before the length, so a live writer's slot is never all zero for long.
bool zeroWord(const uint8_t* p) {
  return Word32(const_cast<uint8_t*>(p)).load(std::memory_order_acquire) == 0 &&
         Word32(const_cast<uint8_t*>(p) + 4).load(std::memory_order_relaxed) == 0;
}

}  // namespace

RingReader::Step RingReader::scan(uint64_t* swept) {
  uint8_t* h = ring_.data.Data();
  uint8_t* base = h + kHeaderSize;
  const uint64_t cap = ring_.capacity;
  auto writePos = Word64(h, kOffWritePos);
  auto readPos = Word64(h, kOffReadPos);

  // A sound ring never holds more than one lap of unread bytes; the sweep of one call is
  // bounded by that, so the caller's burst (and shutdown) is never held up.
  while (*swept <= cap) {
    Step s;
    const uint64_t w = writePos.load(std::memory_order_acquire);
    // Only this reader stores ReadPos; with release deferred it reads on from its cursor.
    const uint64_t r = deferred_ ? cursor_ : readPos.load(std::memory_order_relaxed);
    s.r = r;
    s.w = w;
    if (w < r) {
      if (readPos.load(std::memory_order_relaxed) > w) readPos.store(w, std::memory_order_release);
      cursor_ = w;
      ++odwrocenia_;
      s.kind = Step::kReversed;
      return s;
    }
    if (w == r) return s;
    if (w - r > cap) {
      // More unread bytes than the ring holds: WritePos (or ReadPos) was damaged, and where
      // the unread records start cannot be known. Writers drop everything while the ring
      // looks this full, so the data area can be cleared before reading resumes at WritePos;
      // cleared, no stale header from an earlier lap can pass for a new record.
      std::memset(base, 0, cap);
      readPos.store(w, std::memory_order_release);
      cursor_ = w;
      ++niemozliwe_;
      czekaOd_.reset();
      gapEnd_ = 0;
      s.kind = Step::kImpossible;
      return s;
    }

    const uint64_t off = r % cap;
    const uint64_t left = cap - off;
    if (left < kRecordHeaderSize) {  // a tail too short for a header; both sides skip it
      if (deferred_) {
        cursor_ = std::min(w, r + left);
      } else {
        readPos.store(std::min(w, r + left), std::memory_order_release);
      }
      *swept += left;
      continue;
    }
    if (off % kRecordAlign != 0) {
      // Records start on 8-byte boundaries; a position between them can only come from a bad
      // ReadPos or WritePos. Resume at the next boundary, like a corrupt length below.
      const uint64_t step = std::min(kRecordAlign - off % kRecordAlign, left);
      consume(r, w, off, step, false);
      *swept += step;
      continue;
    }

    uint8_t* rec = base + off;
    if (r < gapEnd_ && left >= kRecordAlign && zeroWord(rec)) {
      // Still inside the space of a writer that died: it was reserved before the abandoned
      // record was first seen, more than the stuck-writer limit ago, and is still unwritten.
      uint64_t n = 0;
      while (n + kRecordAlign <= left && r + n < std::min(w, gapEnd_) && zeroWord(rec + n)) {
        n += kRecordAlign;
      }
      consume(r, w, off, n, false);
      *swept += n;
      continue;
    }
    gapEnd_ = 0;

    const uint32_t len = Word32(rec).load(std::memory_order_acquire);
    const uint8_t type = Byte(rec + 4).load(std::memory_order_acquire);
    // A record must hold its own header and end inside the data area: records never wrap.
    const bool framed = len >= kRecordHeaderSize && len <= left;
    const uint64_t span = framed ? std::min(AlignRecord(len), left) : std::min(kRecordAlign, left);

    if (len == 0 || type == kTypeUncommitted) {
      if (!czekaOd_ || czekaPoz_ != r) czekaW_ = w;
      if (!utknal(r)) return s;
      ++porzucone_;
      wyczyscNaglowek(off);
      // Space reserved before the wait began and still unwritten belongs to dead writers
      // too: cross it now rather than waiting out the limit again for every word of it.
      uint64_t n = span;
      while (n + kRecordAlign <= left && r + n < std::min(w, czekaW_) && zeroWord(rec + n)) {
        n += kRecordAlign;
      }
      consume(r, w, off, n, true);
      czekaOd_.reset();
      gapEnd_ = czekaW_;
      *swept += n;
      s.kind = Step::kAbandoned;
      s.span = n;
      return s;
    }
    czekaOd_.reset();

    if (!framed) {  // corrupt length: step over silently
      consume(r, w, off, span, false);
      *swept += span;
      continue;
    }
    if (type == kTypePadding) {
      wyczyscNaglowek(off);
      consume(r, w, off, span, true);
      *swept += span;
      continue;
    }
    s.kind = Step::kRecord;
    s.off = off;
    s.span = span;
    s.len = len;
    s.type = type;
    return s;
  }
  return Step{};
}

bool RingReader::ReadRecord(RingRecord* out) {
  if (!ring_.data.Valid() || lost_) return false;
  uint64_t swept = 0;
  for (;;) {
    Step s;
    if (!guarded([&] { s = scan(&swept); })) return false;
    switch (s.kind) {
      case Step::kNothing:
        return false;
      case Step::kReversed:
        base::Log(
            "ring: pozycja czytania wyprzedzila zapis ({} > {}) — ring byl zakleszczony, wyrownuje",
            s.r, s.w);
        return false;
      case Step::kImpossible:
        base::Log("ring: pozycja zapisu niemozliwa ({} nieprzeczytanych B przy pojemnosci {}) — "
                  "czytam od {}",
                  s.w - s.r, ring_.capacity, s.w);
        return false;
      case Step::kAbandoned:
        base::Log("ring: porzucam niedokonczony rekord na {} ({} B) — pisarz nie wrocil przez {}",
                  s.r, s.span, base::FormatDuration(kStuckWriterLimit));
        continue;
      case Step::kRecord:
        break;
    }
    out->Type = s.type;
    out->Payload.resize(s.len - kRecordHeaderSize);  // allocates outside the guard
    char* dst = out->Payload.data();
    const uint8_t* src = ring_.data.Data() + kHeaderSize + s.off + kRecordHeaderSize;
    const bool copied = guarded([&] {
      std::memcpy(dst, src, s.len - kRecordHeaderSize);
      wyczyscNaglowek(s.off);
      consume(s.r, s.w, s.off, s.span, true);
    });
    return copied;
  }
}

void RingReader::DeferRelease() {
  if (deferred_ || !ring_.data.Valid() || lost_) return;
  guarded([&] {
    cursor_ = Word64(ring_.data.Data(), kOffReadPos).load(std::memory_order_relaxed);
  });
  deferred_ = true;
}

uint64_t RingReader::Cursor() const {
  if (deferred_) return cursor_;
  if (!ring_.data.Valid() || lost_) return 0;
  uint64_t r = 0;
  base::GuardedAccess(ring_.data.Data(), ring_.data.Size(), [&] {
    r = Word64(ring_.data.Data(), kOffReadPos).load(std::memory_order_relaxed);
  });
  return r;
}

void RingReader::Commit(uint64_t pos) {
  if (!deferred_ || !ring_.data.Valid() || lost_) return;
  pos = std::min(pos, cursor_);
  guarded([&] {
    uint8_t* h = ring_.data.Data();
    auto readPos = Word64(h, kOffReadPos);
    uint64_t r = readPos.load(std::memory_order_relaxed);
    if (pos <= r) return;
    // Writers cannot reserve these bytes before ReadPos passes them, so they are cleared first
    // and released by the one store; cleared, no stale header can pass for a new record. They
    // are cleared from the end backwards, word by word: a reader killed half-way leaves whole
    // records at the start of the span and zeros after them, which the next reader re-reads
    // and then crosses, and never the tail of a record that it could take for a header.
    const uint64_t cap = ring_.capacity;
    uint8_t* data = h + kHeaderSize;
    for (uint64_t end = pos; end > r;) {
      const uint64_t endOff = (end - 1) % cap + 1;  // exclusive, 1..cap
      const uint64_t n = std::min(end - r, endOff);
      uint64_t at = endOff;
      const uint64_t from = endOff - n;
      for (; at > from && at % 8 != 0; --at) Byte(data + at - 1).store(0, std::memory_order_relaxed);
      for (; at >= from + 8; at -= 8) Word64(data, at - 8).store(0, std::memory_order_relaxed);
      for (; at > from; --at) Byte(data + at - 1).store(0, std::memory_order_relaxed);
      end -= n;
    }
    readPos.store(pos, std::memory_order_release);
  });
}

uint64_t RingReader::SkipTo(uint64_t pos) {
  if (!deferred_ || !ring_.data.Valid() || lost_) return 0;
  uint64_t w = 0;
  if (!guarded([&] { w = Word64(ring_.data.Data(), kOffWritePos).load(std::memory_order_acquire); }))
    return 0;
  if (pos <= cursor_ || pos > w || pos - cursor_ > ring_.capacity) return 0;
  const uint64_t skipped = pos - cursor_;
  cursor_ = pos;
  Commit(pos);
  return skipped;
}

RingStats RingReader::Stats() const {
  RingStats s;
  // lost_ is not looked at: Stats may run in another task while the reader sets it, and the
  // guard below covers a vanished header page anyway.
  if (!ring_.data.Valid()) return s;
  uint8_t* h = ring_.data.Data();
  uint64_t w = 0, r = 0;
  const bool read = base::GuardedAccess(h, ring_.data.Size(), [&] {
    s.Records = Word64(h, kOffRecordCount).load(std::memory_order_relaxed);
    s.Drops = Word64(h, kOffDropCount).load(std::memory_order_relaxed);
    w = Word64(h, kOffWritePos).load(std::memory_order_relaxed);
    r = Word64(h, kOffReadPos).load(std::memory_order_relaxed);
  });
  if (!read) return RingStats{};
  const uint64_t cap = ring_.capacity;
  if (cap > 0 && w >= r) {
    s.FillPct = static_cast<double>(std::min(cap, w - r)) / static_cast<double>(cap) * 100;
  }
  return s;
}

base::Status RingReader::Check() {
  if (!ring_.data.Valid()) return base::Error("ring not open");
  struct stat st {};
  if (::fstat(ring_.file.get(), &st) != 0) return base::Error::FromErrno("stat", errno);
  if (static_cast<uint64_t>(st.st_size) < ring_.data.Size()) {
    lost_ = true;
    return base::Error(
        fmt::format("ring file shrank to {} bytes ({} mapped)", st.st_size, ring_.data.Size()));
  }
  // A fault seen earlier, though the file has grown back since.
  if (lost_) return base::Error("ring file shrank under the reader");
  uint8_t* h = ring_.data.Data();
  uint32_t magic = 0, version = 0;
  uint64_t capacity = 0;
  if (!guarded([&] {
        magic = Word32(h + kOffMagic).load(std::memory_order_acquire);
        version = Word32(h + kOffVersion).load(std::memory_order_relaxed);
        capacity = Word64(h, kOffCapacity).load(std::memory_order_relaxed);
      })) {
    return base::Error("ring file shrank under the reader");
  }
  if (magic != kMagic || version != ring_.version || capacity != ring_.capacity) {
    lost_ = true;
    return base::Error(fmt::format("ring header changed (magic 0x{:08X}, version {}, capacity {})",
                                   magic, version, capacity));
  }
  return base::OkStatus();
}

void RingReader::Close() {
  ring_.data.Reset();
  ring_.file.reset();
}

}  // namespace intake
