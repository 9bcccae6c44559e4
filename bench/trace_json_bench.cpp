// Trace JSON decoding and encoding over a generated JSONL file of realistic traces, next to
// simdjson's own full parse of the same lines as the ceiling to compare against.
#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "intake/trace_json.h"
#include "sim/trace_gen.h"

namespace {

struct Corpus {
  std::string file;                    // the JSONL text, as read from disk
  std::vector<std::string_view> lines;  // views into file
  std::vector<intake::Trace> traces;
};

const Corpus& corpus() {
  static const Corpus built = [] {
    Corpus c;
    sim::TraceGenerator gen(42);
    const int64_t now = 1765000000;
    std::string text;
    for (int i = 0; i < 20000; ++i) {
      intake::AppendTraceJSON(text, gen.Next(now + i / 50));
      text.push_back('\n');
    }
    // Round-trip through a real file so the bench reads what a JSONL reader would.
    const std::string path = "/tmp/vembra-bench-traces.jsonl";
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
      std::fwrite(text.data(), 1, text.size(), f);
      std::fclose(f);
    }
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
      c.file.resize(text.size());
      c.file.resize(std::fread(c.file.data(), 1, c.file.size(), f));
      std::fclose(f);
      std::remove(path.c_str());
    }
    std::string_view rest = c.file;
    while (!rest.empty()) {
      const size_t nl = rest.find('\n');
      c.lines.push_back(rest.substr(0, nl));
      rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    }
    intake::TraceDecoder d;
    intake::Trace t;
    for (auto line : c.lines) {
      if (d.Decode(line, &t)) c.traces.push_back(t);
    }
    return c;
  }();
  return built;
}

void report(benchmark::State& state, const Corpus& c) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(c.file.size()));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(c.lines.size()));
}

void BM_TraceDecode(benchmark::State& state) {
  const Corpus& c = corpus();
  intake::TraceDecoder d;
  intake::Trace t;
  for (auto _ : state) {
    for (auto line : c.lines) {
      auto st = d.Decode(line, &t);
      benchmark::DoNotOptimize(st);
    }
  }
  report(state, c);
}
BENCHMARK(BM_TraceDecode)->Unit(benchmark::kMillisecond);

void BM_TraceEncode(benchmark::State& state) {
  const Corpus& c = corpus();
  std::string out;
  out.reserve(c.file.size() + 1024);
  for (auto _ : state) {
    out.clear();
    for (const auto& t : c.traces) {
      intake::AppendTraceJSON(out, t);
      out.push_back('\n');
    }
    benchmark::DoNotOptimize(out.data());
  }
  report(state, c);
}
BENCHMARK(BM_TraceEncode)->Unit(benchmark::kMillisecond);

// simdjson's full DOM parse of the same lines, with the same padded copy per line that the
// decoder makes: the cost of validating and building a tree, without filling a Trace.
void BM_SimdjsonRawParse(benchmark::State& state) {
  const Corpus& c = corpus();
  simdjson::dom::parser parser;
  std::string buf;
  for (auto _ : state) {
    for (auto line : c.lines) {
      if (buf.size() < line.size() + simdjson::SIMDJSON_PADDING) {
        buf.resize(line.size() + simdjson::SIMDJSON_PADDING);
      }
      std::memcpy(buf.data(), line.data(), line.size());
      simdjson::dom::element doc;
      auto err = parser.parse(buf.data(), line.size(), false).get(doc);
      benchmark::DoNotOptimize(err);
    }
  }
  report(state, c);
}
BENCHMARK(BM_SimdjsonRawParse)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
