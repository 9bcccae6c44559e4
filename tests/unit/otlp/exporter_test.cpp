// The exporter's delivery against a stand-in backend on loopback: which answers are retried and
// which dropped, the buffer across a restart, partial successes, and falling behind.
#include "otlp/exporter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <simdjson.h>

#include <chrono>
#include <atomic>
#include <mutex>
#include <condition_variable>
#include <thread>

#include "cloud/buffer.h"
#include "fake_cloud.h"
#include "log_capture.h"
#include "sim/trace_gen.h"
#include "temp_dir.h"

namespace otlp {
namespace {

using namespace std::chrono_literals;

config::OtlpConfig settings(const std::string& url, const std::string& dir,
                            const std::string& protocol = "http/json") {
  auto o = config::ResolveOtlpSettings(config::DefaultConfig().Otlp, dir,
                                       [](const char*) -> const char* { return nullptr; });
  o.Endpoint = url + "/v1/traces";
  o.Protocol = protocol;
  o.BufferDir = dir + "/otlp-buffer";
  return o;
}

ExporterOptions quick() {
  ExporterOptions o;
  o.BatchSize = 4;
  o.FlushEvery = 20ms;
  o.MinBackoff = 50ms;
  o.MaxBackoff = 200ms;
  o.HostName = "collector-1";
  return o;
}

std::vector<intake::Trace> traces(int n, uint64_t seed = 3) {
  sim::TraceGenerator gen(seed);
  std::vector<intake::Trace> out;
  for (int i = 0; i < n; i++) out.push_back(gen.Next(1700000000 + i));
  return out;
}

// The traces as the daemon hands them over: a stored batch, shared.
std::shared_ptr<const std::vector<intake::Trace>> batch(std::vector<intake::Trace> traces) {
  return std::make_shared<const std::vector<intake::Trace>>(std::move(traces));
}

template <class F>
bool eventually(F&& cond, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The vembra.trace_id of every SERVER span of an OTLP JSON body, in order.
std::vector<std::string> rootTraceIDs(const std::string& body) {
  std::vector<std::string> out;
  simdjson::dom::parser p;
  simdjson::dom::element doc = p.parse(body);
  for (auto rs : doc["resourceSpans"].get_array())
    for (auto ss : rs["scopeSpans"].get_array())
      for (auto s : ss["spans"].get_array()) {
        if (int64_t(s["kind"]) != 2) continue;
        for (auto a : s["attributes"].get_array())
          if (std::string_view(a["key"]) == "vembra.trace_id")
            out.emplace_back(std::string_view(a["value"]["stringValue"]));
      }
  return out;
}

int64_t bufferedTraces(const std::string& dir) {
  auto b = cloud::CloudBuffer::New(dir, 0);
  int64_t n = 0;
  for (const auto& f : (*b)->List()) n += cloud::countTraces(*(*b)->Read(f.Name));
  return n;
}

TEST(Exporter, AnswersDecideBetweenRetryAndDrop) {
  struct Case {
    int status;  // 0: the backend does not listen
    std::vector<std::string> headers;
    bool retried;
  };
  const Case cases[] = {
      {429, {"Retry-After: 7"}, true}, {502, {}, true}, {503, {}, true}, {504, {}, true},
      {0, {}, true},  {400, {}, false}, {401, {}, false}, {404, {}, false}, {413, {}, false},
      {500, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    testsupport::TempDir dir;
    cloudtest::FakeCloud backend;
    backend.Script([&](const cloudtest::Recorded&) { return cloudtest::Reply{c.status, "no", c.headers}; });
    if (c.status == 0) backend.Down();
    testsupport::LogCapture log;
    auto e = NewExporter(settings(backend.URL(), dir.path()), quick());
    ASSERT_TRUE(e.Ok()) << e.Err().Message();
    (*e)->Start();
    (*e)->Observe(batch(traces(3)));
    ASSERT_TRUE(eventually([&] { return (*e)->Status().FailedRequests >= 1; }));
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count();
    (*e)->Stop();
    const ExportStatus s = (*e)->Status();
    EXPECT_EQ(s.ExportedTraces, 0);
    EXPECT_EQ(s.LastStatus, c.status);
    if (c.retried) {
      EXPECT_EQ(s.DroppedTraces, 0);
      EXPECT_EQ(bufferedTraces(dir.path() + "/otlp-buffer"), 3);  // none lost, none twice
      EXPECT_GT(s.BackoffUntil, 0);
    } else {
      EXPECT_EQ(s.DroppedTraces, 3);
      EXPECT_EQ(s.BufferedFiles, 0);
      // The backend's answer reaches the log, never the status shown without a token.
      EXPECT_EQ(s.LastError, fmt::format("HTTP {}", c.status));
      EXPECT_NE(log.Text().find(fmt::format("HTTP {}: no", c.status)), std::string::npos)
          << log.Text();
    }
    if (c.status == 429) {
      EXPECT_NEAR(static_cast<double>(s.BackoffUntil), static_cast<double>(now + 7), 2);
    }
  }
}

TEST(Exporter, BufferSurvivesARestartAndIsReplayedOldestFirst) {
  testsupport::TempDir dir;
  cloudtest::FakeCloud backend;
  std::atomic<bool> up{false};
  backend.Script([&](const cloudtest::Recorded&) { return cloudtest::Reply{up ? 200 : 503, "{}", {}}; });
  const auto all = traces(12);
  {
    auto e = NewExporter(settings(backend.URL(), dir.path()), quick());
    ASSERT_TRUE(e.Ok());
    (*e)->Start();
    for (const auto& t : all) {
      (*e)->Observe(batch({t}));
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(eventually([&] { return (*e)->Status().FailedRequests >= 1; }));
    (*e)->Stop();  // what is still queued joins the buffer
    EXPECT_EQ((*e)->Status().ExportedTraces, 0);
  }
  EXPECT_EQ(bufferedTraces(dir.path() + "/otlp-buffer"), 12);

  up = true;
  const size_t before = backend.Requests().size();
  auto e = NewExporter(settings(backend.URL(), dir.path()), quick());
  ASSERT_TRUE(e.Ok());
  (*e)->Start();
  ASSERT_TRUE(eventually([&] { return (*e)->Status().ExportedTraces == 12; }));
  (*e)->Stop();
  // Batches come back in the order they were buffered. Inside one request the spans are grouped
  // by resource, so each request is compared with the next slice of traces as a set.
  const auto reqs = backend.Requests();
  size_t next = 0;
  for (size_t i = before; i < reqs.size(); i++) {
    auto got = rootTraceIDs(reqs[i].body);
    ASSERT_LE(next + got.size(), all.size());
    std::vector<std::string> want;
    for (size_t k = next; k < next + got.size(); k++) want.push_back(all[k].ID);
    next += got.size();
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << "request " << i - before;
  }
  EXPECT_EQ(next, all.size());
  EXPECT_EQ((*e)->Status().BufferedFiles, 0);
}

// A backend that takes the request and never answers cannot hold the stop: the task's request
// is abandoned and the final flush has its own short bound; what was not delivered is buffered.
TEST(Exporter, AHungBackendDoesNotHoldTheStop) {
  testsupport::TempDir dir;
  cloudtest::FakeCloud backend;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> entered{0};
  backend.Script([&](const cloudtest::Recorded&) {
    entered.fetch_add(1);
    std::unique_lock lk(mu);
    cv.wait_for(lk, 30s, [&] { return release; });
    return cloudtest::Reply{200, "{}", {}};
  });
  auto cfg = settings(backend.URL(), dir.path());
  cfg.Timeout = "30s";
  auto e = NewExporter(cfg, quick());
  ASSERT_TRUE(e.Ok());
  (*e)->Start();
  (*e)->Observe(batch(traces(12)));
  ASSERT_TRUE(eventually([&] { return entered.load() >= 1; }));
  const auto t0 = std::chrono::steady_clock::now();
  (*e)->Stop();
  const auto took = std::chrono::steady_clock::now() - t0;
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_LT(took, 5s);
  EXPECT_EQ((*e)->Status().ExportedTraces, 0);
  EXPECT_EQ(bufferedTraces(dir.path() + "/otlp-buffer"), 12);
}

TEST(Exporter, PartialSuccessIsCountedAndLoggedOnce) {
  // ExportTraceServiceResponse{partial_success{rejected_spans: 3, error_message: "too old"}},
  // in both forms.
  const std::pair<std::string, std::string> answers[] = {
      {"http/protobuf", std::string("\x0a\x0b\x08\x03\x12\x07too old", 13)},
      {"http/json", R"({"partialSuccess":{"rejectedSpans":"3","errorMessage":"too old"}})"},
  };
  for (const auto& [protocol, answer] : answers) {
    SCOPED_TRACE(protocol);
    testsupport::TempDir dir;
    cloudtest::FakeCloud backend;
    backend.Script([&](const cloudtest::Recorded&) { return cloudtest::Reply{200, answer, {}}; });
    testsupport::LogCapture log;
    auto e = NewExporter(settings(backend.URL(), dir.path(), protocol), quick());
    ASSERT_TRUE(e.Ok());
    (*e)->Start();
    (*e)->Observe(batch(traces(8)));
    ASSERT_TRUE(eventually([&] { return (*e)->Status().ExportedTraces == 8; }));
    (*e)->Stop();
    EXPECT_EQ((*e)->Status().RejectedSpans, 3 * static_cast<int64_t>(backend.Requests().size()));
    int logged = 0;
    for (const auto& l : log.Lines()) logged += l.find("too old") != std::string::npos;
    EXPECT_EQ(logged, 1);
  }
}

TEST(Exporter, FallingBehindSkipsAndCountsInsteadOfGrowing) {
  testsupport::TempDir dir;
  ExporterOptions o = quick();
  o.MaxQueued = 64;
  auto e = NewExporter(settings("http://127.0.0.1:9", dir.path()), o);
  ASSERT_TRUE(e.Ok());
  // Not started: nothing drains the queue, as when the backend is slower than the input.
  // Handed over one by one, then as a batch of which only a few traces find a place: those
  // few are copied rather than keeping the whole batch.
  const auto all = traces(1000);
  for (size_t i = 0; i < 500; i++) (*e)->Observe(batch({all[i]}));
  const auto rest = batch({all.begin() + 500, all.end()});
  (*e)->Observe(rest);
  EXPECT_EQ(rest.use_count(), 1);
  const ExportStatus s = (*e)->Status();
  EXPECT_LE(s.QueuedTraces, 64);
  EXPECT_GE(s.QueuedTraces, 32);  // taking everything up to half full
  EXPECT_EQ(s.QueuedTraces + s.SkippedTraces, 1000);
  (*e)->Stop();
  EXPECT_EQ(bufferedTraces(dir.path() + "/otlp-buffer"), s.QueuedTraces);
}

TEST(Exporter, SampleRateTakesTheSameTracesEveryTime) {
  const auto all = traces(400);
  for (int rate : {0, 30, 100}) {
    testsupport::TempDir a, b;
    auto cfg = settings("http://127.0.0.1:9", a.path());
    cfg.SampleRate = rate;
    ExporterOptions o = quick();
    o.MaxQueued = 1000;
    auto ea = NewExporter(cfg, o);
    cfg.BufferDir = b.path() + "/otlp-buffer";
    auto eb = NewExporter(cfg, o);
    // One exporter is handed the traces one by one, the other in one batch.
    const auto whole = batch(all);
    for (const auto& t : all) (*ea)->Observe(batch({t}));
    (*eb)->Observe(whole);
    // A batch mostly taken is kept whole; the few traces taken from a batch mostly skipped are
    // copied, so that they do not keep it all in memory.
    EXPECT_EQ(whole.use_count() > 1, rate == 100) << rate;
    const int64_t n = (*ea)->Status().QueuedTraces;
    EXPECT_EQ((*ea)->Status().SkippedTraces, 0);
    const int64_t want = rate == 30 ? 120 : rate * 4;  // about 30 % of 400
    EXPECT_NEAR(static_cast<double>(n), static_cast<double>(want), rate == 30 ? 40 : 0);
    (*ea)->Stop(), (*eb)->Stop();
    auto ids = [](const std::string& dir) {
      auto buf = cloud::CloudBuffer::New(dir + "/otlp-buffer", 0);
      std::vector<std::string> out;
      for (const auto& f : (*buf)->List())
        if (auto records = cloud::tracesOf(*(*buf)->Read(f.Name)))
          out.insert(out.end(), records->begin(), records->end());
      return out;
    };
    EXPECT_EQ(ids(a.path()), ids(b.path()));
  }
}

TEST(Exporter, RefusesHeadersThatWouldBreakTheRequestAndShowsNoCredentials) {
  testsupport::TempDir dir;
  auto cfg = settings("http://127.0.0.1:9", dir.path());
  const struct {
    const char* endpoint;
    const char* shown;
  } endpoints[] = {
      {"https://user:s3cret@otel.example:4318/v1/traces", "https://otel.example:4318/v1/traces"},
      {"https://otel.example/v1/traces?api_key=s3cret&region=eu",
       "https://otel.example/v1/traces?api_key=REDACTED&region=REDACTED"},
      {"https://u:p@otel.example/v1/traces?s3cret#frag", "https://otel.example/v1/traces?REDACTED"},
      {"http://otel.example/a@b/v1/traces", "http://otel.example/a@b/v1/traces"},
  };
  for (const auto& c : endpoints) {
    cfg.Endpoint = c.endpoint;
    auto shown = NewExporter(cfg, quick());
    ASSERT_TRUE(shown.Ok());
    EXPECT_EQ((*shown)->Status().Endpoint, c.shown);
  }
  for (const char* h : {"x-key=a%0D%0AInjected: 1", "bad key=1"}) {
    cfg.Headers = h;
    auto e = NewExporter(cfg, quick());
    ASSERT_FALSE(e.Ok()) << h;
    EXPECT_EQ(e.Err().Message(), "otlp.headers: entry 1 is not a valid HTTP header");
  }
}

}  // namespace
}  // namespace otlp
