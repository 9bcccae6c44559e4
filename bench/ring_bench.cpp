// Ring drain throughput: what the collector's input task costs per record when it takes
// realistic version 5 trace records out of one ring, or out of a set of eight rings in bursts
// of 100 per ring as the glob-mode input task does; optionally decoding each record as well.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/log.h"
#include "intake/binary_decoder.h"
#include "intake/ring_reader.h"
#include "intake/ring_set.h"
#include "sim/record_encoder.h"
#include "sim/ring_writer.h"
#include "sim/trace_gen.h"

namespace {

constexpr int kRecords = 4000;  // about 15 MB of payload

struct Records {
  std::vector<std::string> payloads;
  int64_t bytes = 0;
};

// The generator's natural mix of levels, encoded once; the fixed, recent time passes the
// decoder's plausibility check.
const Records& records() {
  static const Records r = [] {
    Records out;
    sim::TraceGenerator gen(42);
    for (int i = 0; i < kRecords; ++i) {
      out.payloads.push_back(sim::EncodeTraceRecord(gen.Next(1765000000 + i / 50), 5));
      out.bytes += static_cast<int64_t>(out.payloads.back().size());
    }
    return out;
  }();
  return r;
}

// n empty rings of the given capacity in a scratch directory of /dev/shm, removed at the end.
class Rings {
 public:
  Rings(int n, uint64_t capacity) {
    std::string tmpl = "/dev/shm/vembra-bench-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir_ = tmpl;
    for (int i = 0; i < n; ++i) {
      const std::string path = fmt::format("{}/ring-{}", dir_, i);
      if (!sim::CreateRingFile(path, 5, capacity)) std::abort();
      writers_.push_back(std::move(sim::RingWriter::Open(path)).Value());
    }
  }
  ~Rings() { std::filesystem::remove_all(dir_); }

  std::string Pattern() const { return dir_ + "/ring-*"; }
  std::string Path(int i) const { return fmt::format("{}/ring-{}", dir_, i); }
  // Deals the records out to the rings in turn.
  void Fill(const Records& recs) {
    for (size_t i = 0; i < recs.payloads.size(); ++i) {
      if (!writers_[i % writers_.size()].Write(recs.payloads[i])) std::abort();
    }
  }

 private:
  std::string dir_;
  std::vector<sim::RingWriter> writers_;
};

// Takes up to limit records, decoding trace records into t when decode is set, as the
// daemon's drainRing does. Returns the number taken.
int drain(intake::RingReader& r, int limit, bool decode, intake::RingRecord& rec, intake::Trace& t) {
  int taken = 0;
  for (; taken < limit && r.ReadRecord(&rec); ++taken) {
    if (decode && rec.Type == 0 && !intake::DeserializeTrace(rec.Payload, r.Version(), &t).Ok()) {
      std::abort();
    }
    benchmark::DoNotOptimize(rec.Payload.data());
  }
  return taken;
}

void setCounters(benchmark::State& state, const Records& recs) {
  const auto rounds = static_cast<int64_t>(state.iterations());
  state.SetItemsProcessed(rounds * static_cast<int64_t>(recs.payloads.size()));
  state.SetBytesProcessed(rounds * recs.bytes);
  state.counters["avg_record_bytes"] =
      static_cast<double>(recs.bytes) / static_cast<double>(recs.payloads.size());
}

// Runs fill-and-drain rounds, untimed, until every ring has been written all the way round
// once: until then each round's first touch of a page faults it into the writer's and the
// reader's mappings, which is a cost of the first lap after start, not of reading.
void warmUp(const Records& recs, int rings, uint64_t capacity, const std::function<void()>& round) {
  const uint64_t perRound = static_cast<uint64_t>(recs.bytes) / static_cast<uint64_t>(rings);
  for (uint64_t done = 0; done <= capacity + perRound; done += perRound) round();
}

void quietLog() {
  static const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  base::SetLogFd(fd);
}

// One ring holding all records; filling is not timed.
void BM_DrainOneRing(benchmark::State& state) {
  quietLog();
  const bool decode = state.range(0) != 0;
  const Records& recs = records();
  constexpr uint64_t kCapacity = 32 << 20;
  Rings rings(1, kCapacity);
  auto reader = std::move(intake::OpenRing(rings.Path(0))).Value();
  intake::RingRecord rec;
  intake::Trace t;
  auto drainAll = [&] {
    int taken = 0;
    for (int n; (n = drain(reader, 100, decode, rec, t)) > 0;) taken += n;
    return taken;
  };
  warmUp(recs, 1, kCapacity, [&] { rings.Fill(recs), drainAll(); });
  for (auto _ : state) {
    state.PauseTiming();
    rings.Fill(recs);
    state.ResumeTiming();
    if (drainAll() != kRecords) state.SkipWithError("records lost");
  }
  setCounters(state, recs);
}
BENCHMARK(BM_DrainOneRing)->ArgName("decode")->Arg(0)->Arg(1)->UseRealTime();

// Eight rings matched by a glob, drained the way the glob-mode input task does: every round
// takes the set's sources in path order and drains up to 100 records from each.
void BM_DrainEightRings(benchmark::State& state) {
  quietLog();
  const bool decode = state.range(0) != 0;
  const Records& recs = records();
  constexpr uint64_t kCapacity = 4 << 20;
  Rings rings(8, kCapacity);
  intake::ringSet set(rings.Pattern());
  if (set.rescan().first != 8) std::abort();
  intake::RingRecord rec;
  intake::Trace t;
  auto drainAll = [&] {
    int taken = 0;
    for (int round = -1; round != 0;) {
      round = 0;
      for (intake::ringSource* src : set.sources()) round += drain(src->ring, 100, decode, rec, t);
      taken += round;
    }
    return taken;
  };
  warmUp(recs, 8, kCapacity, [&] { rings.Fill(recs), drainAll(); });
  for (auto _ : state) {
    state.PauseTiming();
    rings.Fill(recs);
    state.ResumeTiming();
    if (drainAll() != kRecords) state.SkipWithError("records lost");
  }
  set.closeAll();
  setCounters(state, recs);
}
BENCHMARK(BM_DrainEightRings)->ArgName("decode")->Arg(0)->Arg(1)->UseRealTime();

// The floor: copying the same payloads into one reused buffer, with no ring protocol at all.
void BM_CopyPayloads(benchmark::State& state) {
  const Records& recs = records();
  std::string buf;
  for (auto _ : state) {
    for (const std::string& p : recs.payloads) {
      buf.assign(p);
      benchmark::DoNotOptimize(buf.data());
    }
  }
  setCounters(state, recs);
}
BENCHMARK(BM_CopyPayloads)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
