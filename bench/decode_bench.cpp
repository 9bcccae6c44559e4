// Binary trace record decoding over realistic version 5 records from the trace generator: the
// daemon's per-record cost when it drains a ring. Also the simulator's encoding cost.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "intake/binary_decoder.h"
#include "sim/record_encoder.h"
#include "sim/trace_gen.h"

namespace {

enum Mix { kAll, kSummary, kDetailed };

struct Records {
  std::vector<std::string> payloads;
  size_t bytes = 0;
};

// Records of one level mix, generated once; now is a fixed recent time so the plausibility
// check inside the decoder passes.
const Records& records(Mix mix) {
  static const std::vector<Records> all = [] {
    std::vector<Records> r(3);
    sim::TraceGenerator gen(42);
    for (int i = 0; i < 4000; ++i) {
      const intake::Trace t = gen.Next(1765000000 + i / 50);
      std::string p = sim::EncodeTraceRecord(t, 5);
      const Mix m = t.Level == "summary" ? kSummary : kDetailed;
      r[m].bytes += p.size();
      r[m].payloads.push_back(p);
      r[kAll].bytes += p.size();
      r[kAll].payloads.push_back(std::move(p));
    }
    return r;
  }();
  return all[mix];
}

void setCounters(benchmark::State& state, const Records& recs) {
  const int64_t rounds = static_cast<int64_t>(state.iterations());
  state.SetItemsProcessed(rounds * static_cast<int64_t>(recs.payloads.size()));
  state.SetBytesProcessed(rounds * static_cast<int64_t>(recs.bytes));
  state.counters["avg_record_bytes"] =
      static_cast<double>(recs.bytes) / static_cast<double>(recs.payloads.size());
}

// The daemon's way: one Trace reused for every record.
void BM_DeserializeTraceReused(benchmark::State& state) {
  const Records& recs = records(static_cast<Mix>(state.range(0)));
  intake::Trace t;
  for (auto _ : state) {
    for (const std::string& p : recs.payloads) {
      if (!intake::DeserializeTrace(p, 5, &t).Ok()) state.SkipWithError("decode failed");
      benchmark::DoNotOptimize(t);
    }
  }
  setCounters(state, recs);
}
BENCHMARK(BM_DeserializeTraceReused)->ArgName("mix")->Arg(kAll)->Arg(kSummary)->Arg(kDetailed);

// A fresh Trace per record, as a caller that keeps every trace pays.
void BM_DeserializeTraceFresh(benchmark::State& state) {
  const Records& recs = records(static_cast<Mix>(state.range(0)));
  for (auto _ : state) {
    for (const std::string& p : recs.payloads) {
      auto t = intake::DeserializeTrace(p, 5);
      if (!t.Ok()) state.SkipWithError("decode failed");
      benchmark::DoNotOptimize(t);
    }
  }
  setCounters(state, recs);
}
BENCHMARK(BM_DeserializeTraceFresh)->ArgName("mix")->Arg(kAll);

void BM_EncodeTraceRecord(benchmark::State& state) {
  const Records& recs = records(kAll);
  std::vector<intake::Trace> traces;
  for (const std::string& p : recs.payloads) traces.push_back(*intake::DeserializeTrace(p, 5));
  std::string out;
  for (auto _ : state) {
    for (const intake::Trace& t : traces) {
      out.clear();
      sim::AppendTraceRecord(&out, t, 5);
      benchmark::DoNotOptimize(out);
    }
  }
  setCounters(state, recs);
}
BENCHMARK(BM_EncodeTraceRecord);

}  // namespace

BENCHMARK_MAIN();
