// The on-demand profiling table: a fixed-size file in shared memory through which the collector
// asks the PHP extension to profile one site's requests for a while.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/mapped_file.h"

namespace control {

// Whether opening may make the file: the daemon creates its table; the control command uses
// only an existing one unless asked to create it.
enum class OpenMode { kCreate, kExisting };

// FNV-1a 64 over the document root's bytes as given (no trailing-slash or case folding): the
// key the extension computes from its DOCUMENT_ROOT.
uint64_t DocrootHash(std::string_view docroot);

struct ControlEntry {
  uint64_t DocrootHash = 0;
  std::string Docroot;  // "docroot", omitted when empty; List never knows it
  std::string URLPrefix;
  int SampleRate = 0;
  int64_t Until = 0;
  bool Active = false;
};

// One process's handle on the table. The extension only reads; collector processes (a daemon
// and a control command, say) may write at the same time: each write holds an exclusive flock
// on the file besides the in-process lock, and is bracketed by the on-file sequence counter
// (odd while in progress) so that a reader retries rather than use a half-written entry. A
// writer that finds the counter odd while it holds the flock knows the last writer died half
// way: it frees the entries that write may have torn and makes the counter even again.
//
// Every access to the mapping runs under a fault guard: when the file shrinks under it (another
// process truncated it), the table is reopened from its path (and so re-initialised) and the
// operation tried once more. When reopening fails the table is lost: the failure is logged,
// Set returns it, the other operations do nothing, and each later operation tries again.
// Thread-safe. The clock must outlive the table.
class ControlTable {
 public:
  ~ControlTable() { Close(); }
  ControlTable(const ControlTable&) = delete;
  ControlTable& operator=(const ControlTable&) = delete;

  // Profiles docroot's requests under prefix (empty: every URL) at rate percent (clamped to
  // 0..100) until the Unix time until. Reuses the docroot's own slot, else a free or expired
  // one, else the next unused one.
  base::Status Set(std::string_view docroot, std::string_view prefix, int64_t rate, int64_t until);
  // Frees docroot's live slot; false when it had none.
  bool Clear(std::string_view docroot);
  // Frees every slot whose time has passed by now; returns how many. Writes nothing when none.
  int Expire(int64_t now);
  // Every slot in use (expired but not yet freed ones included), in slot order.
  std::vector<ControlEntry> List();
  // The sequence counter as it is now; 0 when the table is closed or lost.
  uint32_t Seq() const;
  const std::string& Path() const { return path_; }
  // Releases the mapping and the file; safe to call twice. Later operations fail or do nothing.
  void Close();

 private:
  friend base::Result<std::unique_ptr<ControlTable>> OpenControlTable(const std::string& path,
                                                                      const base::Clock& clock,
                                                                      OpenMode mode);
  ControlTable(std::string path, const base::Clock& clock, OpenMode mode)
      : path_(std::move(path)), clock_(clock), mode_(mode) {}

  // Holds the in-process lock and the file's exclusive flock.
  class writeLock;

  // Runs f (loads and stores only) over the mapping under the fault guard, after finishing a
  // write a dead writer left; reopens the file and runs f again when it shrank. The caller
  // holds a writeLock.
  template <class F>
  base::Status run(F&& f);
  base::Status reopenLocked();

  std::string path_;
  const base::Clock& clock_;
  OpenMode mode_;  // also for reopening
  mutable std::mutex mu_;
  base::UniqueFd fd_;  // kept open for the flock that serialises writers across processes
  base::SharedMapping data_;
  bool flockHeld_ = false;  // this writer holds fd_'s flock (false where flock is unsupported)
  bool closed_ = false;     // Close was called: nothing is reopened any more
  std::string lostBecause_;  // why the last reopening failed, logged once per reason
};

// Opens path read-write, creating it with mode 0644 unless mode is kExisting (a missing file is
// then the open error, ENOENT). Only a regular file is taken: a symbolic link (also a dangling
// one, which would otherwise be created at its target), a directory, a FIFO or a device is
// refused with "open <path>: not a regular file (<what it is>)". A file of the wrong size,
// magic or version is re-initialised empty; a valid one keeps its entries. System errors are
// returned as "open <path>: <cause>"; when this process may not write the file, the message
// goes on with its owner and mode and the command that gives it to this process's user. A
// failed mapping is "mmap: <cause>".
base::Result<std::unique_ptr<ControlTable>> OpenControlTable(
    const std::string& path, const base::Clock& clock = base::RealClock(),
    OpenMode mode = OpenMode::kCreate);

}  // namespace control
