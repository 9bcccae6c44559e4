// Fuzzes the ring reader over ring files it did not write. Two ways in, picked by the first
// input byte:
//  - raw: the rest of the input is the whole file, header included;
//  - scripted: a header built from the input (any version, capacity, positions, data bytes,
//    and files shorter or longer than the header says), then a script of steps that mixes
//    reads with a simulated writer's records, uncommitted reservations, late commits, clock
//    jumps and stray writes into the header and data area.
// Beyond staying inside the mapping (ASan), a scripted run checks the reader against a model:
// as long as nothing but the writer has touched the ring and nothing was abandoned, every read
// returns exactly the oldest committed record not yet read, or nothing when the oldest record
// is still uncommitted.
#include <fcntl.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "intake/ring_layout.h"
#include "intake/ring_reader.h"
#include "sim/ring_writer.h"

namespace {

using namespace intake::ring;

int g_fd = -1;
std::string g_path;

// Replaces the scratch file's content with bytes.
void setFile(const std::string& bytes) {
  if (::ftruncate(g_fd, 0) != 0) abort();
  if (!bytes.empty() && ::pwrite(g_fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
    abort();
  }
}

void put64(std::string& s, size_t off, uint64_t v) { std::memcpy(s.data() + off, &v, 8); }
void put32(std::string& s, size_t off, uint32_t v) { std::memcpy(s.data() + off, &v, 4); }

void runRaw(FuzzedDataProvider& in) {
  setFile(in.ConsumeRemainingBytesAsString());
  base::FakeClock clock;
  auto r = intake::OpenRing(g_path, clock);
  if (!r) return;
  intake::RingRecord rec;
  for (int i = 0; i < 64; ++i) {
    r->ReadRecord(&rec);
    if (rec.Payload.size() + kRecordHeaderSize > r->Capacity()) abort();
    clock.Advance(std::chrono::milliseconds(1500));
  }
  const double fill = r->Stats().FillPct;
  if (!(fill >= 0 && fill <= 100)) abort();
}

struct Entry {
  std::string payload;
  bool committed = false;
  sim::RingWriter::Slot slot;
};

void runScripted(FuzzedDataProvider& in) {
  const uint32_t version = in.ConsumeIntegralInRange<uint32_t>(0, 6);
  const uint64_t capacity = in.ConsumeIntegralInRange<uint64_t>(1, 2048);
  // Usually the size the header promises; sometimes a little short of it, or longer.
  const int64_t sizeDelta = in.ConsumeBool() ? 0 : in.ConsumeIntegralInRange<int64_t>(-8, 64);
  const int64_t size = static_cast<int64_t>(kHeaderSize + capacity) + sizeDelta;
  std::string file(static_cast<size_t>(size), '\0');
  put32(file, kOffMagic, in.ConsumeIntegralInRange<int>(0, 15) == 0 ? in.ConsumeIntegral<uint32_t>() : kMagic);
  put32(file, kOffVersion, version);
  put64(file, kOffCapacity, capacity);

  // A fresh ring, or one with positions and data left over from something else.
  bool modelValid = true;
  if (!in.ConsumeBool()) {
    const uint64_t r = in.ConsumeBool() ? in.ConsumeIntegral<uint64_t>()
                                        : in.ConsumeIntegralInRange<uint64_t>(0, 4 * capacity);
    const uint64_t w = in.ConsumeBool() ? in.ConsumeIntegral<uint64_t>()
                                        : r + in.ConsumeIntegralInRange<uint64_t>(0, capacity);
    put64(file, kOffReadPos, r);
    put64(file, kOffWritePos, w);
    const std::string data = in.ConsumeBytesAsString(static_cast<size_t>(capacity));
    const size_t room = file.size() > kHeaderSize ? file.size() - kHeaderSize : 0;
    std::memcpy(file.data() + kHeaderSize, data.data(), std::min(data.size(), room));
    modelValid = w == r && data.find_first_not_of('\0') == std::string::npos;
  }
  setFile(file);

  base::FakeClock clock;
  auto reader = intake::OpenRing(g_path, clock);
  if (!reader) return;
  if (size < static_cast<int64_t>(kHeaderSize + capacity)) abort();  // must have been refused
  auto writer = sim::RingWriter::Open(g_path);
  if (!writer) abort();  // the same checks as the reader's
  // A mapping for stray writes, as a broken writer would make.
  auto raw = intake::MapRingFile(g_path);
  if (!raw) abort();

  std::deque<Entry> model;
  intake::RingRecord rec;
  uint64_t abandoned = 0;
  for (int step = 0; step < 512 && in.remaining_bytes() > 0; ++step) {
    switch (in.ConsumeIntegralInRange<int>(0, 6)) {
      case 0: {
        const bool ok = reader->ReadRecord(&rec);
        if (ok && rec.Payload.size() + kRecordHeaderSize > capacity) abort();
        if (reader->Porzucone() != abandoned) {
          abandoned = reader->Porzucone();
          modelValid = false;
        }
        if (!modelValid) break;
        if (ok) {
          if (model.empty() || !model.front().committed || model.front().payload != rec.Payload ||
              rec.Type != 0) {
            abort();
          }
          model.pop_front();
        } else if (!model.empty() && model.front().committed) {
          abort();  // a committed record was ready and not returned
        }
        break;
      }
      case 1: {
        const std::string p = in.ConsumeBytesAsString(in.ConsumeIntegralInRange<size_t>(0, capacity));
        if (writer->Write(p)) model.push_back({p, true, {}});
        break;
      }
      case 2: {  // reserved, filled, not committed yet
        const std::string p = in.ConsumeBytesAsString(in.ConsumeIntegralInRange<size_t>(0, capacity));
        auto slot = writer->Reserve(p.size());
        if (!slot) break;
        std::memcpy(slot->payload, p.data(), p.size());
        model.push_back({p, false, *slot});
        break;
      }
      case 3: {  // a late commit of one of the reservations
        for (auto& e : model) {
          if (!e.committed) {
            writer->Commit(e.slot);
            e.committed = true;
            if (in.ConsumeBool()) break;
          }
        }
        break;
      }
      case 4:
        clock.Advance(std::chrono::milliseconds(in.ConsumeIntegralInRange<int>(0, 3000)));
        break;
      case 5: {  // a stray write anywhere in the header's positions or the data area
        uint8_t* base = raw->data.Data();
        const size_t at = in.ConsumeBool() ? kOffWritePos + 64 * in.ConsumeIntegralInRange<size_t>(0, 1)
                                           : kHeaderSize + in.ConsumeIntegralInRange<size_t>(0, capacity - 1);
        const uint64_t v = in.ConsumeIntegral<uint64_t>();
        std::memcpy(base + at, &v, std::min<size_t>(8, kHeaderSize + capacity - at));
        modelValid = false;
        break;
      }
      case 6: {
        const double fill = reader->Stats().FillPct;
        if (!(fill >= 0 && fill <= 100)) abort();
        break;
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_fd = ::memfd_create("ring-fuzz", MFD_CLOEXEC);
  if (g_fd < 0) abort();
  g_path = "/proc/self/fd/" + std::to_string(g_fd);
  // Abandoned records and position corrections are logged; keep the fuzzer's output readable.
  base::SetLogFd(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  if (in.ConsumeIntegral<uint8_t>() % 4 == 0) {
    runRaw(in);
  } else {
    runScripted(in);
  }
  return 0;
}
