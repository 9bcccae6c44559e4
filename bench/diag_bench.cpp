// The diagnostics engine over a busy hour: 100,000 traces of one domain in the last 60 minutes
// beside 20,000 of ten quieter ones. Times loading (the 1000 newest traces with their child rows)
// and the nine rules, for one domain and for all.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "base/clock.h"
#include "diagnostics/diagnostics.h"
#include "storage/storage.h"

namespace {

// Builds one database of synthetic traces and times diagnostics runs against it. The first
// benchmark to call fixture() pays for filling the store, before its timed loop starts, and the
// later ones read the same rows. diagnose() loads and analyses in every iteration, while
// BM_AnalyzeOnly loads once and repeats only the analysis, so the difference between them is
// roughly the cost of loading.
constexpr int64_t kNow = 1797328800;
// The fixture splits hosts by i % 6, not by these counts, so the 100,000 to 20,000 division holds
// only while they stay at 5 to 1.
constexpr int kBusy = 100000;
constexpr int kQuiet = 20000;

intake::Trace make(int i, const std::string& host) {
  intake::Trace t;
  // Spreads the stamps evenly in ascending order inside the hour: i = 0 gives kNow - 3599 and the
  // last, i = 119999, gives kNow - 1.
  t.Ts = kNow - 3599 + static_cast<int64_t>(i) * 3599 / (kBusy + kQuiet);
  t.UID = 1001;
  t.ID = "b" + std::to_string(i);
  t.Host = host;
  t.Method = "GET";
  t.URI = "/p/" + std::to_string(i % 200);
  t.Status = i % 97 == 0 ? 502 : 200;
  t.DurationMs = 50 + i % 4000;
  t.MemoryMB = 20 + i % 90;
  t.WP = 1;
  t.N1 = i % 9 == 0 ? 1 : 0;
  t.Level = i % 4 == 0 ? "summary" : "normal";
  t.PhpVer = i % 13 == 0 ? "8.1.27" : "8.3.4";
  t.DBCount = 6;
  t.DBMs = 30;
  for (int q = 0; q < 6; q++) {
    intake::Query query;
    // The first query has the same text in every trace; the others carry an ID no other query
    // shares, since i * 7 + q with q from 1 to 5 never overlaps between traces.
    query.SQL = q == 0 ? "SELECT option_name, option_value FROM wp_options WHERE autoload = 'yes'"
                       : "SELECT * FROM wp_posts WHERE ID = " + std::to_string(i * 7 + q);
    query.Ms = q == 0 ? 15 : 2 + q;
    query.T = q * 3;
    t.Queries.push_back(query);
  }
  if (i % 5 == 0) {
    intake::HTTP h;
    h.URL = "https://api.partner" + std::to_string(i % 3) + ".test/v1/x?i=" + std::to_string(i);
    h.Ms = 300;
    h.Status = 200;
    t.HTTPCalls.push_back(h);
    t.HTTPCount = 1;
    t.HTTPMs = 300;
  }
  return t;
}

struct Fixture {
  // Declared before store, so it is destroyed after it: the store's options hold a pointer to this
  // clock.
  base::FakeClock clock{kNow};
  std::string dir;
  std::unique_ptr<storage::Storage> store;
  Fixture() {
    dir = (std::filesystem::temp_directory_path() / "vembra-diag-bench").string();
    // An aborted run skips the destructor and leaves its directory behind, so old rows are cleared
    // first.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    storage::StorageOptions o;
    o.clock = &clock;
    auto s = storage::OpenStorage(dir + "/traces.db", o);
    if (!s) std::abort();
    store = std::move(*s);
    std::vector<intake::Trace> batch;
    for (int i = 0; i < kBusy + kQuiet; i++) {
      // Every sixth trace belongs to one of the quiet domains, the rest to the busy one.
      const bool quiet = i % 6 == 5;
      batch.push_back(make(i, quiet ? "site" + std::to_string(i % 10) + ".example.org" : "busy.example.com"));
      if (batch.size() == 500) {
        if (!store->StoreBatch(batch)) std::abort();
        batch.clear();
      }
    }
    // Stores a last partial batch; 120,000 divides evenly by 500, so it matters only if the counts
    // change.
    if (!batch.empty() && !store->StoreBatch(batch)) std::abort();
  }
  ~Fixture() {
    (void)store->Close();
    std::filesystem::remove_all(dir);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void diagnose(benchmark::State& state, const std::string& domain) {
  Fixture& f = fixture();
  const diagnostics::DiagEngine engine = diagnostics::NewDiagEngine();
  int64_t findings = 0;
  for (auto _ : state) {
    auto ctx = diagnostics::LoadTracesForDiag(*f.store, domain, 60);
    if (!ctx) std::abort();
    diagnostics::DiagReport r = engine.Analyze(*ctx);
    // Overwritten each time, so the counter shows the last iteration's findings, not a sum.
    findings = static_cast<int64_t>(r.Findings.size());
    benchmark::DoNotOptimize(r);
  }
  state.counters["findings"] = static_cast<double>(findings);
}

void BM_DiagOneDomain(benchmark::State& state) { diagnose(state, "busy.example.com"); }
void BM_DiagAllDomains(benchmark::State& state) { diagnose(state, ""); }

// The rules alone, over an already loaded context.
void BM_AnalyzeOnly(benchmark::State& state) {
  auto ctx = diagnostics::LoadTracesForDiag(*fixture().store, "busy.example.com", 60);
  if (!ctx) std::abort();
  const diagnostics::DiagEngine engine = diagnostics::NewDiagEngine();
  for (auto _ : state) benchmark::DoNotOptimize(engine.Analyze(*ctx));
}

BENCHMARK(BM_DiagOneDomain)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DiagAllDomains)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AnalyzeOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
