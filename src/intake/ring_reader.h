// Reader of one shared-memory ring written by the PHP extension: hands out committed records
// in order, releases the space it consumed, and recovers from dead writers and bad positions.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/mapped_file.h"

namespace intake {

// How long a record may stay uncommitted at the read position before its writer is presumed
// dead and the record is abandoned.
inline constexpr std::chrono::seconds kStuckWriterLimit{2};

struct RingRecord {
  uint8_t Type = 0;     // 0 = trace record; other values are not decoded by the collector
  std::string Payload;  // the bytes after the 5-byte record header
};

struct RingStats {
  uint64_t Records = 0;  // RecordCount of the header
  uint64_t Drops = 0;    // DropCount of the header
  double FillPct = 0;    // unread bytes as a percentage of the data area
};

// A ring file opened read-write and mapped whole, with its header checked: the magic, a
// version from 1 to 5, and a capacity that the file really holds.
struct MappedRingFile {
  base::SharedMapping data;  // the whole file; header at 0, data area at 192
  base::UniqueFd file;
  uint64_t capacity = 0;
  uint32_t version = 0;
  uint64_t inode = 0;
};

// Opens (never creates) and maps a ring file, without locking it. Errors: "open <path>: <cause>", "stat: <cause>",
// "file too small: N bytes", "mmap: <cause>", "bad magic: 0x........ (expected 0x564D4252)",
// "version mismatch: N (expected 1..5)", "bad capacity: N (file holds M data bytes)",
// "file shrank while opening".
base::Result<MappedRingFile> MapRingFile(const std::string& path);

// The error of OpenRing when another reader (another collector process) holds the ring's lock.
inline constexpr const char* kRingLockedText =
    "ring is locked by another reader (is a second collector running?)";


// One open ring. The reader is the ring's only consumer: it must be used by one task at a
// time. Stats, Version and Inode only read the header and may be called from other tasks
// while that task reads, but not concurrently with Close or a move.
//
// The reader never touches memory outside its mapping, whatever the header or a record says:
// the data area is checked against the file size at open, and every record is checked against
// the end of the data area before its payload is read.
//
// The ring file belongs to other processes, which may shrink, truncate or rewrite it at any
// time. Every access to the mapping runs under base::GuardedAccess, so a page that vanished
// makes the reader lost (ReadRecord finds nothing, Check reports it) instead of killing the
// process; Check also notices a shrunk file or a rewritten header before the next burst.
// While open, the reader holds an exclusive advisory lock (flock) on the file, so a second
// collector cannot read the same ring and split its traffic.
class RingReader {
 public:
  RingReader() = default;  // a closed reader: ReadRecord finds nothing
  ~RingReader() = default;
  RingReader(RingReader&&) noexcept = default;
  RingReader& operator=(RingReader&&) noexcept = default;

  // Takes the next committed record that is not padding and releases its space. Returns false
  // when nothing is ready now (an empty ring, a record still being written, or a correction of
  // the read position); the caller polls again later. out->Payload's memory is reused.
  bool ReadRecord(RingRecord* out);

  RingStats Stats() const;
  uint32_t Version() const { return ring_.version; }
  uint64_t Capacity() const { return ring_.capacity; }
  // Inode of the file as it was opened, to notice a ring file replaced under the same path.
  uint64_t Inode() const { return ring_.inode; }

  // Uncommitted records abandoned after their writer stayed away too long.
  uint64_t Porzucone() const { return porzucone_; }
  // Corrections of a read position found ahead of the write position.
  uint64_t Odwrocenia() const { return odwrocenia_; }
  // Corrections of a write position claiming more unread bytes than the ring holds.
  uint64_t Niemozliwe() const { return niemozliwe_; }

  // Whether the ring can still be read: the reader did not meet a vanished page, the file is
  // not smaller than the mapping, and the header still holds the magic, version and capacity
  // it had at open. Once it fails the reader is lost for good (ReadRecord finds nothing);
  // the caller closes it and opens the path again. Errors: "ring file shrank under the
  // reader", "ring file shrank to N bytes (M mapped)", "ring header changed (...)",
  // "stat: <cause>".
  base::Status Check();
  bool Lost() const { return lost_; }

  // Deferred release, for a consumer that lets the ring reuse space only once what it read is
  // stored: from now on ReadRecord reads on from a cursor of its own and neither moves ReadPos
  // nor clears what it consumed; Commit does both. What is read but not committed when the
  // reader closes (or the process dies) is read again by the next reader. Call it before the
  // first ReadRecord; safe to call twice.
  void DeferRelease();
  // The position just past the last record taken (ReadPos unless release is deferred).
  uint64_t Cursor() const;
  // Publishes ReadPos = min(pos, Cursor()) when that is ahead of ReadPos, after clearing the
  // bytes it releases. Only with deferred release; the same task as ReadRecord.
  void Commit(uint64_t pos);

  // Skips to pos what an earlier reader read and had stored but not yet released when it
  // ended (the consumer keeps pos with what it stored): when pos lies after the cursor, at
  // most WritePos and within one lap of it, reading goes on from pos and the space before it is
  // released as by Commit. Returns the bytes skipped; 0 when pos is not such a position. Only
  // with deferred release, before the first ReadRecord.
  uint64_t SkipTo(uint64_t pos);

  // Releases the mapping and closes the file; safe to call twice.
  void Close();
  bool IsOpen() const { return ring_.data.Valid(); }

 private:
  friend base::Result<RingReader> OpenRing(const std::string& path, const base::Clock& clock);

  // True once the record at pos has been seen uncommitted for longer than kStuckWriterLimit
  // of continuous observation; the first sighting starts the clock.
  bool utknal(uint64_t pos);
  // Clears the record header at data-area offset off: type first, then the length.
  void wyczyscNaglowek(uint64_t off);
  // Zeroes the n bytes consumed at r (data-area offset off), past the record header when that
  // has been cleared already, and publishes ReadPos = min(w, r + n).
  void consume(uint64_t r, uint64_t w, uint64_t off, uint64_t n, bool headerCleared);
  base::Clock::MonoTime now() const { return clock_->Monotonic(); }

  // What one pass over the ring found; see scan.
  struct Step {
    enum Kind { kNothing, kRecord, kReversed, kImpossible, kAbandoned } kind = kNothing;
    uint64_t r = 0, w = 0;  // the positions the pass saw
    uint64_t off = 0;       // kRecord: data-area offset of the record
    uint64_t span = 0;      // kRecord: aligned length; kAbandoned: bytes stepped over
    uint32_t len = 0;       // kRecord: record length
    uint8_t type = 0;       // kRecord: record type
  };
  // The reading loop over the mapping, without allocating or logging (it runs under a fault
  // guard); stops at a record to hand out or at something to log. swept counts the bytes
  // passed over in this ReadRecord call.
  Step scan(uint64_t* swept);
  // Runs f under the fault guard of the mapping; a fault makes the reader lost.
  template <class F>
  bool guarded(F&& f);

  MappedRingFile ring_;
  const base::Clock* clock_ = &base::RealClock();
  std::optional<base::Clock::MonoTime> czekaOd_;  // empty: not waiting
  uint64_t czekaPoz_ = 0;
  uint64_t czekaW_ = 0;   // WritePos when the wait at czekaPoz_ began
  uint64_t gapEnd_ = 0;   // after an abandonment: zero words below this are crossed at once
  uint64_t porzucone_ = 0;
  uint64_t odwrocenia_ = 0;
  uint64_t niemozliwe_ = 0;
  bool lost_ = false;
  bool deferred_ = false;
  uint64_t cursor_ = 0;  // deferred release: where reading goes on; ReadPos <= cursor_ <= WritePos
};

// Opens a ring for reading and locks it, with the errors of MapRingFile and
// kRingLockedText (kind kUnavailable) when another reader holds the lock. The stuck-writer limit
// is measured on clock's monotonic time; clock must outlive the reader (tests pass a fake one).
base::Result<RingReader> OpenRing(const std::string& path,
                                  const base::Clock& clock = base::RealClock());

}  // namespace intake
