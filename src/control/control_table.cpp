// The control table's file handling and its write protocol.
#include "control/control_table.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/fault_guard.h"
#include "base/file_owner.h"
#include "base/log.h"
#include "base/shared_word.h"
#include "base/text.h"
#include "control/control_layout.h"

namespace control {

namespace {

uint32_t load32(uint8_t* base, size_t off, std::memory_order order = std::memory_order_relaxed) {
  return base::Word32(base + off).load(order);
}
void store32(uint8_t* base, size_t off, uint32_t v,
             std::memory_order order = std::memory_order_relaxed) {
  base::Word32(base + off).store(v, order);
}

// Slots are copied word by word with relaxed atomic accesses: a reader in another process may
// copy the same words while we write them, and retries when the sequence counter moved.
void storeSlot(uint8_t* slot, const uint8_t (&bytes)[kEntrySize]) {
  for (size_t off = 0; off < kEntrySize; off += 8) {
    uint64_t w;
    std::memcpy(&w, bytes + off, 8);
    base::Word64(slot, off).store(w, std::memory_order_relaxed);
  }
}
void loadSlot(uint8_t* slot, uint8_t (&bytes)[kEntrySize]) {
  for (size_t off = 0; off < kEntrySize; off += 8) {
    const uint64_t w = base::Word64(slot, off).load(std::memory_order_relaxed);
    std::memcpy(bytes + off, &w, 8);
  }
}

template <class T>
T field(const uint8_t (&bytes)[kEntrySize], size_t off) {
  T v;
  std::memcpy(&v, bytes + off, sizeof v);
  return v;
}

// False where the file system has no flock; the in-process lock is then all there is.
bool flockRetrying(int fd, int op) {
  while (::flock(fd, op) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

const char* fileKind(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  return "not a file";
}

base::Error notRegular(const std::string& path, mode_t mode) {
  return base::Error(fmt::format("open {}: not a regular file ({})", path, fileKind(mode)),
                     base::ErrorKind::kInvalidArgument);
}

// The functions below touch the mapping and run under the fault guard: loads and stores only.

bool headerValid(uint8_t* d) {
  return load32(d, kOffMagic) == kMagic && load32(d, kOffVersion) == kVersion &&
         load32(d, kOffCapacity) == kCapacity && load32(d, kOffCount) <= kCapacity;
}

void initTable(uint8_t* d) {
  // Readers see an odd counter while the table is wiped, and 0 once it is empty again.
  store32(d, kOffSeq, 1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  for (size_t off = 0; off < kFileSize; off += 8) {
    if (off == kOffSeq) continue;  // shares a word with count; both written below
    base::Word64(d, off).store(0, std::memory_order_relaxed);
  }
  store32(d, kOffCount, 0);
  store32(d, kOffMagic, kMagic);
  store32(d, kOffVersion, kVersion);
  store32(d, kOffCapacity, kCapacity);
  store32(d, kOffSeq, 0, std::memory_order_release);
}

void beginWrite(uint8_t* d) {
  store32(d, kOffSeq, load32(d, kOffSeq) + 1);
  std::atomic_thread_fence(std::memory_order_release);
}

void endWrite(uint8_t* d, int64_t now) {
  base::Word64(d, kOffUpdatedAt).store(static_cast<uint64_t>(now), std::memory_order_relaxed);
  store32(d, kOffSeq, load32(d, kOffSeq) + 1, std::memory_order_release);
}

uint8_t* entryAt(uint8_t* d, size_t i) { return d + SlotOffset(i); }

// Marks a slot free and inactive; hash, rate and prefix stay in it.
void freeSlot(uint8_t* e) {
  uint8_t bytes[kEntrySize];
  loadSlot(e, bytes);
  const uint16_t inactive = 0;
  const int64_t free = 0;
  std::memcpy(bytes + kSlotActive, &inactive, 2);
  std::memcpy(bytes + kSlotUntil, &free, 8);
  storeSlot(e, bytes);
}

uint32_t entryCount(uint8_t* d) {
  // A count above capacity can only come from a foreign writer; never index past the slots.
  return std::min(load32(d, kOffCount), kCapacity);
}

// Whether a slot holds bytes that none of our writes leaves behind: then a write stopped half
// way through it. A torn slot whose words each look plausible cannot be told apart.
bool slotTorn(const uint8_t (&bytes)[kEntrySize]) {
  if (field<uint16_t>(bytes, kSlotRate) > 100 || field<uint16_t>(bytes, kSlotActive) > 1 ||
      field<uint32_t>(bytes, kSlotActive + 2) != 0)
    return true;
  size_t i = kSlotPrefix;
  while (i < kEntrySize && bytes[i] != 0) i++;
  if (i == kEntrySize) return true;  // no zero byte after the prefix
  for (; i < kEntrySize; i++)
    if (bytes[i] != 0) return true;  // a longer prefix's tail after a shorter one's end
  return false;
}

struct repairResult {
  bool reinitialised = false;
  bool finished = false;  // an odd counter made even
  int freed = 0;          // torn slots freed while finishing
};

// Run by a writer that holds the file's flock, so no other writer is half way: a damaged
// header is rebuilt, and an odd counter means a writer died between its two counter stores.
void repairTable(uint8_t* d, int64_t now, repairResult* r) {
  if (!headerValid(d)) {
    initTable(d);
    r->reinitialised = true;
    return;
  }
  if ((load32(d, kOffSeq) & 1) == 0) return;
  const uint32_t count = entryCount(d);
  for (uint32_t i = 0; i < count; i++) {
    uint8_t bytes[kEntrySize];
    loadSlot(entryAt(d, i), bytes);
    if (!slotTorn(bytes)) continue;
    const uint8_t zero[kEntrySize] = {};
    storeSlot(entryAt(d, i), zero);
    r->freed++;
  }
  endWrite(d, now);
  r->finished = true;
}

void logRepair(const std::string& path, const repairResult& r) {
  if (r.reinitialised)
    base::Log("control table {}: header damaged; re-initialised empty", path);
  if (r.finished)
    base::Log("control table {}: finished a write left half done by a stopped writer "
              "({} damaged entr{} freed)",
              path, r.freed, r.freed == 1 ? "y" : "ies");
}

// An opened, sized and mapped table file, with the file's flock held when flocked.
struct tableFile {
  base::UniqueFd fd;
  base::SharedMapping map;
  bool flocked = false;
  repairResult repair;
};

// Opens, checks, sizes, maps and prepares the table at path; the flock stays held.
base::Result<tableFile> openTable(const std::string& path, int64_t now, OpenMode mode) {
  tableFile t;
  // O_NOFOLLOW: a link, even a dangling one, is refused instead of followed (or its target
  // created); O_NONBLOCK: opening a FIFO must not wait for a writer. Without O_CREAT an
  // existing file of another user in /dev/shm (sticky, world-writable) opens even where the
  // kernel's protected_regular refuses O_CREAT on it.
  const int create = mode == OpenMode::kCreate ? O_CREAT : 0;
  t.fd = base::UniqueFd(
      ::open(path.c_str(), O_RDWR | create | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644));
  if (!t.fd.valid() && errno == EACCES && create != 0) {
    t.fd = base::UniqueFd(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!t.fd.valid() && errno == ENOENT) errno = EACCES;  // the first refusal is the one to tell
  }
  if (!t.fd.valid()) {
    const int e = errno;
    struct stat lst {};
    if ((e == ELOOP || e == EISDIR || e == ENXIO) && ::lstat(path.c_str(), &lst) == 0 &&
        !S_ISREG(lst.st_mode))
      return notRegular(path, lst.st_mode);
    base::Error err = base::Error::FromErrno(fmt::format("open {}", path), e);
    if (e == EACCES || e == EPERM) {
      if (const std::string hint = base::WriteAccessHint(path); !hint.empty()) {
        return base::Wrap(fmt::format("open {}", path),
                          base::Error(fmt::format("{} ({})", base::ErrnoError(e).Message(), hint),
                                      base::ErrorKind::kUnavailable));
      }
    }
    return err;
  }
  struct stat st {};
  if (::fstat(t.fd.get(), &st) != 0) return base::Error::FromErrno(fmt::format("stat {}", path), errno);
  if (!S_ISREG(st.st_mode)) return notRegular(path, st.st_mode);
  // Another collector process may be creating or repairing the same file right now.
  t.flocked = flockRetrying(t.fd.get(), LOCK_EX);
  if (::fstat(t.fd.get(), &st) != 0) return base::Error::FromErrno(fmt::format("stat {}", path), errno);
  const bool rightSize = st.st_size == static_cast<off_t>(kFileSize);
  if (!rightSize && ::ftruncate(t.fd.get(), static_cast<off_t>(kFileSize)) != 0)
    return base::Error::FromErrno(fmt::format("truncate {}", path), errno);
  (void)::fchmod(t.fd.get(), 0644);  // the PHP workers' accounts must read it; best effort

  auto m = base::SharedMapping::Map(t.fd.get(), kFileSize);
  if (!m) return std::move(m).Err();
  t.map = std::move(*m);
  uint8_t* d = t.map.Data();
  const bool prepared = base::GuardedAccess(d, kFileSize, [&] {
    if (!rightSize || !headerValid(d)) {
      initTable(d);
    } else if (t.flocked) {
      repairTable(d, now, &t.repair);
    }
  });
  if (!prepared) return base::Error(fmt::format("open {}: file shrank while opening", path));
  return t;
}

}  // namespace

uint64_t DocrootHash(std::string_view docroot) { return base::Fnv1a64(docroot); }

class ControlTable::writeLock {
 public:
  explicit writeLock(ControlTable& t) : t_(t), lk_(t.mu_) {
    t_.flockHeld_ = t_.fd_.valid() && flockRetrying(t_.fd_.get(), LOCK_EX);
  }
  ~writeLock() {
    // The file may have been reopened meanwhile: the lock to drop is the current file's.
    if (t_.flockHeld_ && t_.fd_.valid()) flockRetrying(t_.fd_.get(), LOCK_UN);
    t_.flockHeld_ = false;
  }
  writeLock(const writeLock&) = delete;
  writeLock& operator=(const writeLock&) = delete;

 private:
  ControlTable& t_;
  std::lock_guard<std::mutex> lk_;
};

base::Result<std::unique_ptr<ControlTable>> OpenControlTable(const std::string& path,
                                                             const base::Clock& clock,
                                                             OpenMode mode) {
  auto f = openTable(path, clock.NowUnix(), mode);
  if (!f) return std::move(f).Err();
  logRepair(path, f->repair);
  if (f->flocked) flockRetrying(f->fd.get(), LOCK_UN);
  std::unique_ptr<ControlTable> t(new ControlTable(path, clock, mode));
  t->data_ = std::move(f->map);
  t->fd_ = std::move(f->fd);
  return t;
}

base::Status ControlTable::reopenLocked() {
  // Our flock goes with the old file; the new one is locked by openTable.
  data_.Reset();
  fd_.reset();
  flockHeld_ = false;
  auto f = openTable(path_, clock_.NowUnix(), mode_);
  if (!f) {
    if (f.Err().Message() != lostBecause_) {
      lostBecause_ = f.Err().Message();
      base::Log("control table {}: cannot reopen: {}", path_, lostBecause_);
    }
    return std::move(f).Err();
  }
  logRepair(path_, f->repair);
  lostBecause_.clear();
  data_ = std::move(f->map);
  fd_ = std::move(f->fd);
  flockHeld_ = f->flocked;
  return base::OkStatus();
}

template <class F>
base::Status ControlTable::run(F&& f) {
  if (closed_) return base::Error("control: table closed");
  if (!data_.Valid()) {
    if (auto s = reopenLocked(); !s) return s;  // lost earlier: try again
  }
  const int64_t now = clock_.NowUnix();
  for (int attempt = 0;; attempt++) {
    repairResult r;
    uint8_t* d = data_.Data();
    const bool held = flockHeld_;
    const bool done = base::GuardedAccess(d, data_.Size(), [&] {
      if (held) repairTable(d, now, &r);
      f(d, now);
    });
    // A file cut short inside the first page faults nowhere (that page stays mapped) but
    // keeps nothing past its end: treated the same as a fault.
    struct stat st {};
    const bool whole = done && ::fstat(fd_.get(), &st) == 0 &&
                       st.st_size == static_cast<off_t>(kFileSize);
    if (done) logRepair(path_, r);
    if (whole) return base::OkStatus();
    if (attempt == 1) {
      data_.Reset();
      fd_.reset();
      flockHeld_ = false;
      lostBecause_ = "the file keeps shrinking";
      base::Log("control table {}: {}", path_, lostBecause_);
      return base::Error(fmt::format("control table {}: {}", path_, lostBecause_));
    }
    base::Log("control table {}: the file shrank under the collector; reopening it", path_);
    if (auto s = reopenLocked(); !s) return s;
  }
}

base::Status ControlTable::Set(std::string_view docroot, std::string_view prefix, int64_t rate,
                               int64_t until) {
  if (docroot.empty()) return base::Error("control: docroot is empty");
  if (prefix.size() > kMaxPrefix)
    return base::Error(fmt::format("control: url_prefix longer than {} bytes", kMaxPrefix));
  const uint64_t h = DocrootHash(docroot);

  uint8_t bytes[kEntrySize] = {};
  const auto r = static_cast<uint16_t>(std::clamp<int64_t>(rate, 0, 100));
  const uint16_t active = 1;
  std::memcpy(bytes + kSlotHash, &h, 8);
  std::memcpy(bytes + kSlotUntil, &until, 8);
  std::memcpy(bytes + kSlotRate, &r, 2);
  std::memcpy(bytes + kSlotActive, &active, 2);
  std::memcpy(bytes + kSlotPrefix, prefix.data(), prefix.size());

  writeLock lk(*this);
  bool full = false;
  auto st = run([&](uint8_t* d, int64_t now) {
    full = false;
    const uint32_t count = entryCount(d);
    int64_t slot = -1;
    for (uint32_t i = 0; i < count && slot < 0; i++)
      if (base::Word64(entryAt(d, i), kSlotHash).load(std::memory_order_relaxed) == h) slot = i;
    for (uint32_t i = 0; i < count && slot < 0; i++) {
      const auto u = static_cast<int64_t>(
          base::Word64(entryAt(d, i), kSlotUntil).load(std::memory_order_relaxed));
      if (u == 0 || u <= now) slot = i;
    }
    uint32_t newCount = count;
    if (slot < 0) {
      if (count >= kCapacity) {
        full = true;
        return;
      }
      slot = count;
      newCount = count + 1;
    }
    beginWrite(d);
    storeSlot(entryAt(d, static_cast<size_t>(slot)), bytes);
    store32(d, kOffCount, newCount);
    endWrite(d, now);
  });
  if (!st) return st;
  if (full) return base::Error("control: table full");
  return base::OkStatus();
}

bool ControlTable::Clear(std::string_view docroot) {
  const uint64_t h = DocrootHash(docroot);
  writeLock lk(*this);
  bool cleared = false;
  auto st = run([&](uint8_t* d, int64_t now) {
    cleared = false;
    const uint32_t count = entryCount(d);
    for (uint32_t i = 0; i < count; i++) {
      uint8_t* e = entryAt(d, i);
      if (base::Word64(e, kSlotHash).load(std::memory_order_relaxed) != h ||
          base::Word64(e, kSlotUntil).load(std::memory_order_relaxed) == 0)
        continue;
      beginWrite(d);
      freeSlot(e);
      endWrite(d, now);
      cleared = true;
      return;
    }
  });
  return st && cleared;
}

int ControlTable::Expire(int64_t now) {
  writeLock lk(*this);
  int n = 0;
  auto st = run([&](uint8_t* d, int64_t writeTime) {
    n = 0;
    const uint32_t count = entryCount(d);
    for (uint32_t i = 0; i < count; i++) {
      uint8_t* e = entryAt(d, i);
      const auto u = static_cast<int64_t>(base::Word64(e, kSlotUntil).load(std::memory_order_relaxed));
      if (u == 0 || u > now) continue;
      if (n++ == 0) beginWrite(d);
      freeSlot(e);
    }
    if (n > 0) endWrite(d, writeTime);
  });
  return st ? n : 0;
}

std::vector<ControlEntry> ControlTable::List() {
  std::vector<ControlEntry> out;
  // Slots are copied under the guard and turned into entries (which allocate) after it.
  std::vector<std::array<uint8_t, kEntrySize>> raw(kCapacity);
  uint32_t count = 0;
  {
    writeLock lk(*this);
    auto st = run([&](uint8_t* d, int64_t) {
      count = entryCount(d);
      for (uint32_t i = 0; i < count; i++) {
        uint8_t bytes[kEntrySize];
        loadSlot(entryAt(d, i), bytes);
        std::memcpy(raw[i].data(), bytes, kEntrySize);
      }
    });
    if (!st) return out;
  }
  for (uint32_t i = 0; i < count; i++) {
    uint8_t bytes[kEntrySize];
    std::memcpy(bytes, raw[i].data(), kEntrySize);
    const auto until = field<int64_t>(bytes, kSlotUntil);
    if (until == 0) continue;
    ControlEntry e;
    e.DocrootHash = field<uint64_t>(bytes, kSlotHash);
    const char* p = reinterpret_cast<const char*>(bytes + kSlotPrefix);
    e.URLPrefix.assign(p, strnlen(p, kSlotPrefixSize));
    e.SampleRate = field<uint16_t>(bytes, kSlotRate);
    e.Until = until;
    e.Active = (field<uint16_t>(bytes, kSlotActive) & 1) != 0;
    out.push_back(std::move(e));
  }
  return out;
}

uint32_t ControlTable::Seq() const {
  std::lock_guard lk(mu_);
  if (!data_.Valid()) return 0;
  uint8_t* d = data_.Data();
  uint32_t seq = 0;
  if (!base::GuardedAccess(d, data_.Size(), [&] { seq = load32(d, kOffSeq, std::memory_order_acquire); }))
    return 0;
  return seq;
}

void ControlTable::Close() {
  std::lock_guard<std::mutex> lk(mu_);
  closed_ = true;
  data_.Reset();
  fd_.reset();
}

}  // namespace control
