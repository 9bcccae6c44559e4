// The control table's file handling and its write protocol.
#include "control/control_table.h"

#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/shared_word.h"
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

void flockRetrying(int fd, int op) {
  // A file system without flock leaves only the in-process lock; the writes still work.
  while (::flock(fd, op) != 0 && errno == EINTR) {
  }
}

}  // namespace

uint64_t DocrootHash(std::string_view docroot) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (char c : docroot) {
    h ^= static_cast<uint8_t>(c);
    h *= 0x100000001b3ULL;
  }
  return h;
}

class ControlTable::writeLock {
 public:
  explicit writeLock(ControlTable& t) : lk_(t.mu_), fd_(t.fd_.get()) {
    if (fd_ >= 0) flockRetrying(fd_, LOCK_EX);
  }
  ~writeLock() {
    if (fd_ >= 0) flockRetrying(fd_, LOCK_UN);
  }
  writeLock(const writeLock&) = delete;
  writeLock& operator=(const writeLock&) = delete;

 private:
  std::lock_guard<std::mutex> lk_;
  int fd_;
};

base::Result<std::unique_ptr<ControlTable>> OpenControlTable(const std::string& path,
                                                             const base::Clock& clock) {
  base::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (!fd.valid()) return base::Error::FromErrno(fmt::format("open {}", path), errno);
  // Another collector process may be creating or repairing the same file right now.
  flockRetrying(fd.get(), LOCK_EX);
  struct Unlock {
    int fd;
    ~Unlock() { flockRetrying(fd, LOCK_UN); }
  } unlock{fd.get()};

  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::Error::FromErrno(fmt::format("stat {}", path), errno);
  const bool rightSize = st.st_size == static_cast<off_t>(kFileSize);
  if (!rightSize && ::ftruncate(fd.get(), static_cast<off_t>(kFileSize)) != 0)
    return base::Error::FromErrno(fmt::format("truncate {}", path), errno);
  (void)::fchmod(fd.get(), 0644);  // the PHP workers' accounts must read it; best effort

  auto m = base::SharedMapping::Map(fd.get(), kFileSize);
  if (!m) return std::move(m).Err();

  std::unique_ptr<ControlTable> t(new ControlTable(path, clock));
  t->data_ = std::move(*m);
  uint8_t* d = t->data_.Data();
  if (!rightSize || load32(d, kOffMagic) != kMagic || load32(d, kOffVersion) != kVersion ||
      load32(d, kOffCapacity) != kCapacity || load32(d, kOffCount) > kCapacity)
    t->initLocked();
  t->fd_ = std::move(fd);
  return t;
}

void ControlTable::initLocked() {
  uint8_t* d = data_.Data();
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

void ControlTable::beginWrite() {
  uint8_t* d = data_.Data();
  store32(d, kOffSeq, load32(d, kOffSeq) + 1);
  std::atomic_thread_fence(std::memory_order_release);
}

void ControlTable::endWrite() {
  uint8_t* d = data_.Data();
  base::Word64(d, kOffUpdatedAt)
      .store(static_cast<uint64_t>(clock_.NowUnix()), std::memory_order_relaxed);
  store32(d, kOffSeq, load32(d, kOffSeq) + 1, std::memory_order_release);
}

uint8_t* ControlTable::entryAt(size_t i) const { return data_.Data() + SlotOffset(i); }

uint32_t ControlTable::entryCount() const {
  // A count above capacity can only come from a foreign writer; never index past the slots.
  return std::min(load32(data_.Data(), kOffCount), kCapacity);
}

base::Status ControlTable::Set(std::string_view docroot, std::string_view prefix, int64_t rate,
                               int64_t until) {
  if (docroot.empty()) return base::Error("control: docroot is empty");
  if (prefix.size() > kMaxPrefix)
    return base::Error(fmt::format("control: url_prefix longer than {} bytes", kMaxPrefix));
  const uint64_t h = DocrootHash(docroot);
  const int64_t now = clock_.NowUnix();

  writeLock lk(*this);
  if (!data_.Valid()) return base::Error("control: table closed");
  const uint32_t count = entryCount();
  int64_t slot = -1;
  for (uint32_t i = 0; i < count && slot < 0; i++)
    if (base::Word64(entryAt(i), kSlotHash).load(std::memory_order_relaxed) == h) slot = i;
  for (uint32_t i = 0; i < count && slot < 0; i++) {
    const auto u = static_cast<int64_t>(base::Word64(entryAt(i), kSlotUntil).load(std::memory_order_relaxed));
    if (u == 0 || u <= now) slot = i;
  }
  uint32_t newCount = count;
  if (slot < 0) {
    if (count >= kCapacity) return base::Error("control: table full");
    slot = count;
    newCount = count + 1;
  }

  uint8_t bytes[kEntrySize] = {};
  const auto r = static_cast<uint16_t>(std::clamp<int64_t>(rate, 0, 100));
  const uint16_t active = 1;
  std::memcpy(bytes + kSlotHash, &h, 8);
  std::memcpy(bytes + kSlotUntil, &until, 8);
  std::memcpy(bytes + kSlotRate, &r, 2);
  std::memcpy(bytes + kSlotActive, &active, 2);
  std::memcpy(bytes + kSlotPrefix, prefix.data(), prefix.size());

  beginWrite();
  storeSlot(entryAt(static_cast<size_t>(slot)), bytes);
  store32(data_.Data(), kOffCount, newCount);
  endWrite();
  return base::OkStatus();
}

bool ControlTable::Clear(std::string_view docroot) {
  const uint64_t h = DocrootHash(docroot);
  writeLock lk(*this);
  if (!data_.Valid()) return false;
  const uint32_t count = entryCount();
  for (uint32_t i = 0; i < count; i++) {
    uint8_t* e = entryAt(i);
    if (base::Word64(e, kSlotHash).load(std::memory_order_relaxed) != h ||
        base::Word64(e, kSlotUntil).load(std::memory_order_relaxed) == 0)
      continue;
    // Hash, rate and prefix stay in the slot.
    uint8_t bytes[kEntrySize];
    loadSlot(e, bytes);
    const uint16_t inactive = 0;
    const int64_t free = 0;
    std::memcpy(bytes + kSlotActive, &inactive, 2);
    std::memcpy(bytes + kSlotUntil, &free, 8);
    beginWrite();
    storeSlot(e, bytes);
    endWrite();
    return true;
  }
  return false;
}

int ControlTable::Expire(int64_t now) {
  writeLock lk(*this);
  if (!data_.Valid()) return 0;
  const uint32_t count = entryCount();
  int n = 0;
  for (uint32_t i = 0; i < count; i++) {
    uint8_t* e = entryAt(i);
    const auto u = static_cast<int64_t>(base::Word64(e, kSlotUntil).load(std::memory_order_relaxed));
    if (u == 0 || u > now) continue;
    if (n++ == 0) beginWrite();
    uint8_t bytes[kEntrySize];
    loadSlot(e, bytes);
    const uint16_t inactive = 0;
    const int64_t free = 0;
    std::memcpy(bytes + kSlotActive, &inactive, 2);
    std::memcpy(bytes + kSlotUntil, &free, 8);
    storeSlot(e, bytes);
  }
  if (n > 0) endWrite();
  return n;
}

std::vector<ControlEntry> ControlTable::List() {
  std::vector<ControlEntry> out;
  writeLock lk(*this);
  if (!data_.Valid()) return out;
  const uint32_t count = entryCount();
  for (uint32_t i = 0; i < count; i++) {
    uint8_t bytes[kEntrySize];
    loadSlot(entryAt(i), bytes);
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
  if (!data_.Valid()) return 0;
  return load32(data_.Data(), kOffSeq, std::memory_order_acquire);
}

void ControlTable::Close() {
  std::lock_guard<std::mutex> lk(mu_);
  data_.Reset();
  fd_.reset();
}

}  // namespace control
