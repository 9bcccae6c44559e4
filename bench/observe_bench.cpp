// The cloud shipper's cost on the path of every trace: Observe with only the minute aggregate
// (sample rate 0) and with every ordinary trace encoded for sending (sample rate 100).
#include <benchmark/benchmark.h>

#include <filesystem>

#include "cloud/shipper.h"
#include "sim/trace_gen.h"

namespace {

void BM_Observe(benchmark::State& state) {
  const std::string dir = (std::filesystem::temp_directory_path() / "vembra-observe-bench").string();
  config::CloudConfig c;
  c.Enabled = true;
  c.Endpoint = "http://127.0.0.1:9";
  c.ServerKey = "bench";
  c.BufferDir = dir;
  c.TraceSampleRate = state.range(0);
  sim::TraceGenerator gen(3);
  std::vector<intake::Trace> traces;
  for (int i = 0; i < 1000; i++) traces.push_back(gen.Next(1765000000));
  std::unique_ptr<cloud::Shipper> s;
  size_t i = 0;
  for (auto _ : state) {
    if (i % 100000 == 0) {  // a fresh shipper now and then keeps the queue of encoded traces small
      state.PauseTiming();
      s.reset();
      s = std::move(cloud::NewShipper(c).Value());
      state.ResumeTiming();
    }
    s->Observe(traces[i++ % traces.size()]);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  s.reset();  // its final flush fails fast against a closed port and goes to the buffer
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_Observe)->Arg(0)->Arg(100);

}  // namespace

BENCHMARK_MAIN();
