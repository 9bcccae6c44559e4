// What OTLP export costs per span: mapping a batch of the simulator's traces to spans and
// encoding them as protobuf or OTLP JSON, with and without the gzip step of a request.
#include <benchmark/benchmark.h>

#include "base/deflate.h"
#include "intake/fingerprint.h"
#include "otlp/encode.h"
#include "otlp/exporter.h"
#include "otlp/spans.h"
#include "sim/trace_gen.h"

namespace {

constexpr size_t kBatch = 512;  // the exporter's batch size

std::vector<intake::Trace> mix() {
  sim::TraceGenerator gen(42);
  std::vector<intake::Trace> out;
  for (size_t i = 0; i < kBatch; i++) out.push_back(gen.Next(1765000000 + static_cast<int64_t>(i)));
  // As the daemon hands them over: with the fingerprints that storage uses too.
  for (intake::Trace& t : out) intake::FillFingerprints(t);
  return out;
}

// range(0): 0 protobuf, 1 JSON; range(1): 1 adds gzip at the exporter's level.
void BM_EncodeBatch(benchmark::State& state) {
  const auto traces = mix();
  otlp::MappingSettings ms;
  ms.hostName = "bench-host";
  otlp::SpanBatch batch(ms);
  std::string body, packed;
  base::Deflater deflater(otlp::kGzip);
  size_t spans = 0, bytes = 0;
  for (auto _ : state) {
    batch.Clear();
    for (const auto& t : traces) batch.Add(t);
    body.clear();
    if (state.range(0) == 0) {
      otlp::EncodeProtobuf(batch, body);
    } else {
      otlp::EncodeJSON(batch, body);
    }
    if (state.range(1) == 1) {
      if (!deflater.Compress(body, packed)) state.SkipWithError("deflate failed");
      bytes += packed.size();
    } else {
      bytes += body.size();
    }
    spans += batch.SpanCount();
  }
  // Rates are per CPU second of the benchmark thread (Google Benchmark's default).
  state.counters["spans"] = benchmark::Counter(static_cast<double>(spans), benchmark::Counter::kIsRate);
  state.counters["spans_per_trace"] = static_cast<double>(spans) / (static_cast<double>(state.iterations()) * kBatch);
  state.counters["bytes_per_span"] = static_cast<double>(bytes) / static_cast<double>(spans);
}
BENCHMARK(BM_EncodeBatch)->ArgNames({"json", "gzip"})->Args({0, 0})->Args({0, 1})->Args({1, 0})->Args({1, 1});

}  // namespace

BENCHMARK_MAIN();
