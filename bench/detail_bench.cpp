// What one trace's child lists cost as they grow: storing the trace, answering its detail
// (GET /api/v1/traces/{id}) and decoding its JSON line, for traces of 100 to 100,000 queries
// and backtraces of the generator's natural depth or deeper. The figures behind
// intake::kChildCaps; see README.md.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "api/api.h"
#include "intake/trace_json.h"
#include "scratch_dir.h"
#include "sim/trace_gen.h"
#include "storage/storage.h"

namespace {

constexpr int64_t kNow = 1700000000;

// A trace of the generator's with its queries and HTTP calls replaced by n realistic ones
// (drawn in turn from many generated traces), each with a backtrace of `frames` frames
// (0: the generator's own, 1 to 6 deep).
intake::Trace bigTrace(int64_t n, int64_t frames) {
  static const std::vector<intake::Query> pool = [] {
    std::vector<intake::Query> out;
    sim::TraceGenerator gen(42);
    while (out.size() < 5000) {
      intake::Trace t = gen.Next(kNow);
      out.insert(out.end(), t.Queries.begin(), t.Queries.end());
    }
    return out;
  }();
  sim::TraceGenerator gen(7);
  intake::Trace t = gen.Next(kNow);
  while (t.Queries.empty()) t = gen.Next(kNow);
  t.Queries.clear();
  for (int64_t i = 0; i < n; i++) {
    intake::Query q = pool[static_cast<size_t>(i) % pool.size()];
    q.T = static_cast<double>(i) * 0.01;
    if (frames > 0) {
      const intake::Frame f = q.BT.empty() ? intake::Frame{"index.php", 17} : q.BT.front();
      q.BT.assign(static_cast<size_t>(frames), f);
    }
    t.Queries.push_back(std::move(q));
  }
  t.DBCount = static_cast<uint16_t>(std::min<int64_t>(n, 65535));
  return t;
}

std::unique_ptr<storage::Storage> openStore(const std::string& path) {
  auto st = storage::OpenStorage(path);
  if (!st) {
    fmt::print(stderr, "open storage: {}\n", st.Err().Message());
    std::abort();
  }
  return std::move(*st);
}

// StoreTrace of one trace of queries:N, frames:F into a database that grows by one such
// trace per iteration.
void BM_StoreTrace(benchmark::State& state) {
  const intake::Trace t = bigTrace(state.range(0), state.range(1));
  ScratchDir dir;
  auto store = openStore(dir.File("t.db"));
  for (auto _ : state) {
    if (auto s = store->StoreTrace(t); !s) state.SkipWithError(s.Err().Message().c_str());
  }
  state.counters["queries"] = static_cast<double>(state.range(0));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// The API's answer for that trace, read back through the handler as the server calls it.
void BM_TraceDetail(benchmark::State& state) {
  const intake::Trace t = bigTrace(state.range(0), state.range(1));
  ScratchDir dir;
  auto store = openStore(dir.File("t.db"));
  if (auto s = store->StoreTrace(t); !s) std::abort();
  auto api = api::NewAPI(*store, "");
  api->SetQueryTimeout(std::chrono::steady_clock::duration::zero());
  size_t bytes = 0;
  for (auto _ : state) {
    api::Request r;
    r.method = "GET";
    r.path = r.target = "/api/v1/traces/1";
    api::Response resp = api->Serve(r);
    if (resp.status != 200) state.SkipWithError(resp.body.c_str());
    bytes = resp.body.size();
    benchmark::DoNotOptimize(resp.body.data());
  }
  state.counters["answer_kb"] = static_cast<double>(bytes) / 1024;
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
}

// Decoding the trace's JSON line into a reused Trace, as the JSONL tail and ingest do: with
// the caps, what lies beyond them is still checked but no longer kept.
void BM_DecodeJSON(benchmark::State& state) {
  const std::string line = intake::EncodeTraceJSON(bigTrace(state.range(0), state.range(1)));
  intake::TraceDecoder dec;
  intake::Trace out;
  for (auto _ : state) {
    if (auto s = dec.Decode(line, &out); !s) state.SkipWithError(s.Err().Message().c_str());
    benchmark::DoNotOptimize(out.Queries.data());
  }
  state.counters["kept"] = static_cast<double>(out.Queries.size());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(line.size()));
}

void sizes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"queries", "frames"});
  for (int64_t n : {100, 1000, 2000, 5000, 20000, 100000}) b->Args({n, 0});
  // Deep backtraces: a ring record holds up to 255 frames per query, a JSON line any number.
  for (int64_t f : {16, 64, 255}) b->Args({2000, f});
  b->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_StoreTrace)->Apply(sizes);
BENCHMARK(BM_TraceDetail)->Apply(sizes);
BENCHMARK(BM_DecodeJSON)->Apply(sizes);

}  // namespace

BENCHMARK_MAIN();
