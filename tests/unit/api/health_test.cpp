// The health answer with a daemon's input and a shipper's and exporter's status behind it, and
// without.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "api/api.h"
#include "sim/trace_gen.h"
#include "temp_dir.h"

namespace api {
namespace {

// Drives the health route in process and compares the JSON it answers. Two stub providers hand the
// API fixed statuses, and one helper sends the request and returns the body for the tests to
// match. The first test keeps one API and one store throughout and swaps only the metrics provider
// between steps, so the counters, the cloud provider and the store state set earlier still show in
// later answers. Both tests own the clock that ages the stored trace count, so no step has to
// sleep.
class RingMetrics final : public collector::MetricsProvider {
 public:
  // The defaults describe a healthy daemon: no storage trouble and no recent drops. A step that
  // passes only an input status therefore expects "ok" unless something else fails.
  explicit RingMetrics(collector::InputStatus in, std::optional<std::string> trouble = {},
                       int64_t recentDrops = 0)
      : in_(std::move(in)), trouble_(std::move(trouble)), drops_(recentDrops) {}
  int64_t BytesRead() const override { return 0; }
  collector::InputStatus Input() const override { return in_; }
  // Stays 0 even in the step that expects "12 traces dropped", so that reason can only come from
  // RecentRingDrops.
  int64_t RingDrops() const override { return 0; }
  int64_t TracesFailed() const override { return 0; }
  int64_t TracesRead() const override { return 0; }
  int64_t TracesStored() const override { return 0; }
  std::optional<std::string> StorageTrouble() const override { return trouble_; }
  int64_t RecentRingDrops() const override { return drops_; }

 private:
  collector::InputStatus in_;
  std::optional<std::string> trouble_;
  int64_t drops_ = 0;
};

// Stands in for both the cloud shipper and the OTLP exporter. Fields not set here keep their
// defaults and are expected as 0 or false, as with last_send_at.
class Shipper final : public collector::CloudStatusProvider {
 public:
  collector::CloudStatus CloudStatus() const override {
    collector::CloudStatus s;
    s.Enabled = true;
    s.Endpoint = "https://cloud.test";
    s.Connected = true;
    s.LastError = "HTTP 503";
    s.LastStatus = 503;
    s.BackoffUntil = 1700000100;
    s.TraceSampleRate = 10;
    s.SentTraces = 5;
    s.Sites = 2;
    return s;
  }
  // Reports a failed request and a 503, as the cloud status does, yet the answer is still expected
  // to say "ok": delivery trouble alone does not degrade health.
  collector::ExportStatus OtlpStatus() const override {
    collector::ExportStatus s;
    s.Enabled = true;
    s.Endpoint = "http://otel.test:4318/v1/traces";
    s.Protocol = "http/protobuf";
    s.ExportedTraces = 7;
    s.ExportedSpans = 90;
    s.FailedRequests = 1;
    s.BufferedFiles = 1;
    s.BufferedBytes = 512;
    s.LastStatus = 503;
    s.LastError = "HTTP 503";
    s.LastExportAt = 1700000000;
    return s;
  }
};

// Sends no Authorization header, so the 200 checked here also shows that health answers without a
// token when the API has a secret. The checks are EXPECTs, so a wrong status is recorded and the
// body is still returned for the caller to compare.
std::string health(API& api) {
  Request r;
  r.method = "GET";
  r.path = r.target = "/api/v1/health";
  Response resp = api.Serve(r);
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.Header("Content-Type"), "application/json");
  return resp.body;
}

TEST(Health, Shapes) {
  testsupport::TempDir dir;
  auto store = storage::OpenStorage(dir.File("t.db"));
  ASSERT_TRUE(store.Ok());
  auto api = NewAPI(**store, "s3cret");
  auto now = std::chrono::steady_clock::now();
  // The lambda captures `now` by reference, so adding to `now` later moves the API's clock.
  api->SetClock([&] { return now; });
  // Nothing is ingested in this test; these direct bumps are the whole source of "batches":2 and
  // "rejected":1 in the full answers below.
  api->Ingest().batches += 2;
  // The comparison covers the whole body, including key order, the version text and the final
  // newline, so a new field or a version change has to be made here too.
  api->Ingest().rejected += 1;
  // No daemon: no input key, and the all-zero cloud record.
  EXPECT_EQ(health(*api),
            "{\"auth_enabled\":true,\"cloud\":{\"enabled\":false,\"connected\":false,\"auth_failed\":false,"
            "\"plan_exhausted\":false,\"last_send_at\":0,\"last_status\":0,\"trace_sample_rate\":0,"
            "\"sent_traces\":0,\"sent_aggregates\":0,\"dropped_traces\":0,\"dropped_quota\":0,"
            "\"buffered_files\":0,\"buffered_bytes\":0,\"pending_traces\":0,\"sites\":0,\"control_messages\":0},"
            "\"ingest\":{\"batches\":2,\"traces\":0,\"dropped\":0,\"duplicates\":0,\"rejected\":1},"
            "\"otlp\":{\"enabled\":false},\"status\":\"ok\",\"traces\":0,\"version\":\"0.15.8\"}\n");

  // The ring carries one drop in its own counter but the provider reports none as recent, so the
  // status stays "ok". The empty last member, the unreadable inputs, leaves that key out of the
  // answer.
  collector::InputStatus glob{"ring", "/dev/shm/vembra-*", "", true,
                              std::vector<collector::RingStatus>{{"/dev/shm/vembra-a", 2, 10, 1, 12.5}}, {}};
  api->SetMetrics(std::make_shared<RingMetrics>(glob));
  api->SetCloud(std::make_shared<Shipper>());
  EXPECT_EQ(health(*api),
            "{\"auth_enabled\":true,\"cloud\":{\"enabled\":true,\"endpoint\":\"https://cloud.test\","
            "\"connected\":true,\"auth_failed\":false,\"plan_exhausted\":false,\"last_send_at\":0,"
            "\"last_error\":\"HTTP 503\",\"last_status\":503,\"backoff_until\":1700000100,"
            "\"trace_sample_rate\":10,\"sent_traces\":5,\"sent_aggregates\":0,\"dropped_traces\":0,"
            "\"dropped_quota\":0,\"buffered_files\":0,\"buffered_bytes\":0,\"pending_traces\":0,\"sites\":2,"
            "\"control_messages\":0},"
            "\"ingest\":{\"batches\":2,\"traces\":0,\"dropped\":0,\"duplicates\":0,\"rejected\":1},"
            "\"input\":{\"mode\":\"ring\",\"shm_path\":\"/dev/shm/vembra-*\",\"jsonl_path\":\"\",\"glob\":true,"
            "\"rings\":[{\"path\":\"/dev/shm/vembra-a\",\"version\":2,\"records\":10,\"drops\":1,\"fill_pct\":12.5}]},"
            "\"otlp\":{\"enabled\":true,\"endpoint\":\"http://otel.test:4318/v1/traces\",\"protocol\":\"http/protobuf\","
            "\"exported_traces\":7,\"exported_spans\":90,\"failed_requests\":1,\"dropped_traces\":0,"
            "\"skipped_traces\":0,\"rejected_spans\":0,\"buffered_files\":1,\"buffered_bytes\":512,"
            "\"queued_traces\":0,\"last_status\":503,\"last_error\":\"HTTP 503\",\"last_export_at\":1700000000},"
            "\"status\":\"ok\",\"traces\":0,\"version\":\"0.15.8\"}\n");

  // Writes failing: degraded, with the reason, still answered 200 so that the reason is read.
  const collector::InputStatus jsonl{"jsonl", "", "/tmp/v.jsonl", false, {}, {}};
  // The empty rings member of `jsonl` is an absent optional, which is written as null rather than
  // as an empty list.
  api->SetMetrics(std::make_shared<RingMetrics>(jsonl, "database or disk is full"));
  const std::string full = health(*api);
  EXPECT_NE(full.find("\"input\":{\"mode\":\"jsonl\",\"shm_path\":\"\",\"jsonl_path\":\"/tmp/v.jsonl\","
                      "\"glob\":false,\"rings\":null},\"otlp\":{"),
            std::string::npos)
      << full;
  EXPECT_NE(full.find("},\"reason\":\"storage unavailable: database or disk is full\","
                      "\"reasons\":[\"storage unavailable: database or disk is full\"],"
                      "\"status\":\"degraded\",\"traces\":0,"),
            std::string::npos)
      << full;

  // Every cause at once: storage, an input that cannot be read (with its fix in the input
  // object), writers that dropped traces lately.
  collector::InputStatus unreadable{"auto", "/dev/shm/vembra", "/var/log/vembra/vembra.jsonl",
                                    false, std::nullopt,
                                    {{"/dev/shm/vembra", "open /dev/shm/vembra: permission denied",
                                      "add www-data to SupplementaryGroups="}}};
  api->SetMetrics(std::make_shared<RingMetrics>(unreadable, "database is locked", 12));
  // The reasons are matched as one run of text, which fixes their order: storage first, then
  // input, then drops.
  const std::string all = health(*api);
  EXPECT_NE(all.find("\"glob\":false,\"rings\":null,\"unreadable\":[{\"path\":\"/dev/shm/vembra\","
                     "\"error\":\"open /dev/shm/vembra: permission denied\",\"fix\":\"add www-data "
                     "to SupplementaryGroups=\"}]},"),
            std::string::npos)
      << all;
  EXPECT_NE(all.find("\"reasons\":[\"storage unavailable: database is locked\",\"input "
                     "/dev/shm/vembra cannot be read: open /dev/shm/vembra: permission denied\","
                     "\"12 traces dropped by PHP in the last 5 minutes: the ring buffer was full\"],"
                     "\"status\":\"degraded\","),
            std::string::npos)
      << all;
  // Drops long ago, no unreadable input, storage well: ok.
  api->SetMetrics(std::make_shared<RingMetrics>(glob));
  // Causes are judged afresh from the current provider; nothing from the degraded answers above
  // lingers.
  EXPECT_NE(health(*api).find("\"status\":\"ok\""), std::string::npos);

  // A store that cannot even count: degraded, and no made-up trace count.
  api->SetMetrics(std::make_shared<RingMetrics>(jsonl));
  // Closing comes last because the store cannot be counted afterwards. This provider reports no
  // storage trouble, so the reason expected below comes from the failed count itself.
  ASSERT_TRUE((*store)->Close().Ok());
  // Without this step the count cached by the earlier calls would still be fresh and the closed
  // store would go unnoticed.
  now += AnswerCache::kFresh;  // past the last count
  const std::string closed = health(*api);
  EXPECT_NE(closed.find("\"input\":{\"mode\":\"jsonl\",\"shm_path\":\"\",\"jsonl_path\":\"/tmp/v.jsonl\","
                        "\"glob\":false,\"rings\":null},\"otlp\":{\"enabled\":true,"),
            std::string::npos)
      << closed;
  // "status" directly followed by "version" proves that "traces" is left out.
  EXPECT_NE(closed.find("\"reason\":\"storage unavailable: count traces: database is closed\","
                        "\"reasons\":[\"storage unavailable: count traces: database is closed\"],"
                        "\"status\":\"degraded\",\"version\""),
            std::string::npos)
      << closed;
}

// Health polled many times a second counts the stored traces about once a second; the rest of
// the answer is read on every call.
TEST(Health, TraceCountAtMostOnceASecond) {
  testsupport::TempDir dir;
  auto store = storage::OpenStorage(dir.File("t.db"));
  ASSERT_TRUE(store.Ok());
  auto api = NewAPI(**store, "");
  auto now = std::chrono::steady_clock::now();
  api->SetClock([&] { return now; });
  // Searches from the end because "traces" also occurs inside the "ingest" object, ahead of the
  // top-level one. The offset skips the key, two quotes and a colon: 9 characters for "traces",
  // after which stoll reads up to the first non-digit. A missing key gives -1, distinct from a
  // real 0.
  auto field = [](const std::string& body, const std::string& key) {
    const size_t at = body.rfind("\"" + key + "\":");
    return at == std::string::npos ? -1 : std::stoll(body.substr(at + key.size() + 3));
  };
  // Also primes the cache: the count of 0 is taken at the current `now`, and its age runs from
  // here.
  EXPECT_EQ(field(health(*api), "traces"), 0);

  sim::TraceGenerator g(3);
  std::vector<intake::Trace> batch;
  for (int i = 0; i < 3; i++) batch.push_back(g.Next(1700000000 + i));
  // Written straight to the store, past the API, so only a new count can reveal the three traces.
  ASSERT_TRUE((*store)->StoreBatch(batch).Ok());
  api->Ingest().rejected += 4;
  now += AnswerCache::kFresh - std::chrono::milliseconds(1);
  const std::string soon = health(*api);
  EXPECT_EQ(field(soon, "traces"), 0) << soon;  // the count of a moment ago
  EXPECT_EQ(field(soon, "rejected"), 4) << soon;
  // Brings the age to exactly kFresh, which is already stale. The call one millisecond earlier did
  // not renew it: age runs from the count, not from the last request.
  now += std::chrono::milliseconds(1);
  EXPECT_EQ(field(health(*api), "traces"), 3);
}

}  // namespace
}  // namespace api
