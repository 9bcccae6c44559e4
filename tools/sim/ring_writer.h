// The extension's side of a ring: creating the file and writing records the way PHP workers
// do, several at once, for the simulator, tests and benchmarks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "intake/ring_reader.h"

namespace sim {

// Creates an empty ring at path: a header with the magic, version and capacity and a zeroed
// data area. A file already there is replaced by a new one (a new inode), the way a restarted
// extension replaces its ring. version is written as given, even outside 1..5, so tests can
// make rings the collector must refuse.
base::Status CreateRingFile(const std::string& path, uint32_t version, uint64_t capacity);

// Writes records into an existing ring. Any number of writers, in this process or in others,
// may write the same ring at once: each reserves its space by advancing WritePos with a
// compare-and-swap and then owns that space until it commits. Not thread-safe by itself: give
// each thread its own writer.
class RingWriter {
 public:
  // Errors as intake::MapRingFile.
  static base::Result<RingWriter> Open(const std::string& path);

  // Space reserved for one record: header written as uncommitted (type 0xFE with its length),
  // payload not yet filled. The space stays unreadable until Commit.
  struct Slot {
    uint8_t* payload = nullptr;  // room for the payload length given to Reserve
    uint64_t position = 0;       // ring position of the record header
    uint8_t* header = nullptr;
    uint8_t type = 0;
  };

  // Reserves room for a record with payloadLen bytes of payload. When it does not fit in the
  // free space, counts a drop in DropCount and returns nothing, as the extension does. Where
  // the rest of a lap is too short for the record, it is covered by a padding record (or, when
  // shorter than a record header, left for both sides to skip).
  std::optional<Slot> Reserve(size_t payloadLen, uint8_t type = 0);
  // Makes the record readable: its type is set with release ordering after everything the
  // caller wrote into the slot, then RecordCount is counted.
  void Commit(const Slot& slot);

  // Reserve, copy, Commit. False when the record was dropped.
  bool Write(std::string_view payload, uint8_t type = 0);
  // Reserve and copy but never commit: a worker that died in the middle of a record.
  bool WriteUncommitted(std::string_view payload);

  uint64_t Capacity() const { return ring_.capacity; }
  uint32_t Version() const { return ring_.version; }

 private:
  intake::MappedRingFile ring_;
};

}  // namespace sim
