// The ingest handler in process with a stepped clock: normalisation of ingested traces, batch
// de-duplication and its expiry, the answer's server time, and what reaches the sink.
#include "api/ingest.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <set>

#include <atomic>
#include <mutex>
#include <thread>

#include "api/api.h"
#include "base/timefmt.h"
#include "temp_dir.h"

namespace api {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr int64_t kNow = 1700000000;

intake::Trace withLists(int calls, int queries) {
  intake::Trace t;
  for (int i = 0; i < calls; i++) t.HTTPCalls.push_back({"u", 1.5, 200, 0, {}});
  for (int i = 0; i < queries; i++) t.Queries.push_back({"SELECT 1", 1, 0, 0, 0, {}});
  return t;
}

TEST(NormalizeIngestedTrace, Times) {
  const struct {
    int64_t ts, want;
  } cases[] = {
      {1700000123, 1700000123},
      {1700000123456, 1700000123},       // 13 digits: milliseconds
      {1000000000000, kNow},  // not above the bound: read as seconds, then far too late
      {1000000000001, 1000000000},
      {0, kNow},
      {-5, kNow},
      {1, 1},
      {INT64_MIN, kNow},
      // More than a day ahead, also once read as milliseconds: the time of receipt.
      {INT64_MAX, kNow},
      {kNow + 86400, kNow + 86400},
      {kNow + 86401, kNow},
      {(kNow + 86401) * 1000, kNow},
      {(kNow + 86400) * 1000 + 999, kNow + 86400},
      {999, 999},
  };
  for (const auto& c : cases) {
    intake::Trace t;
    t.Ts = c.ts;
    NormalizeIngestedTrace(t, kNow);
    EXPECT_EQ(t.Ts, c.want) << c.ts;
  }
}

TEST(NormalizeIngestedTrace, CountersAndShares) {
  // Counters come from the lists only when absent; a present 0 stays.
  intake::Trace t = withLists(3, 2);
  NormalizeIngestedTrace(t, kNow);
  EXPECT_EQ(t.HTTPCount, 3);
  EXPECT_EQ(t.HTTPMs, 4.5);
  EXPECT_EQ(t.DBCount, 2);
  EXPECT_EQ(t.DBMs, 0);  // left as sent

  t = withLists(3, 2);
  t.HTTPCount = 0;
  t.DBCount = 0;
  t.HTTPMs = 0;
  NormalizeIngestedTrace(t, kNow);
  EXPECT_EQ(t.HTTPCount, 0);
  EXPECT_EQ(t.HTTPMs, 0);
  EXPECT_EQ(t.DBCount, 0);

  t = withLists(2, 0);
  t.HTTPMs = 9;  // a total that was sent is kept
  NormalizeIngestedTrace(t, kNow);
  EXPECT_EQ(t.HTTPCount, 2);
  EXPECT_EQ(t.HTTPMs, 9);
  EXPECT_FALSE(t.DBCount.has_value());

  // More entries than a 16-bit counter holds: the counter saturates rather than wrapping.
  t = withLists(70000, 65536);
  NormalizeIngestedTrace(t, kNow);
  EXPECT_EQ(t.HTTPCount, 65535);
  EXPECT_EQ(t.DBCount, 65535);

  // Entries the decoder cut were made by the request all the same.
  t = withLists(2, 3);
  t.Cut.HTTPCalls = 10;
  t.Cut.Queries = 65535;
  NormalizeIngestedTrace(t, kNow);
  EXPECT_EQ(t.HTTPCount, 12);
  EXPECT_EQ(t.DBCount, 65535);

  t = intake::Trace{};
  t.DurationMs = 200;
  t.Components = {{"a", 50, 0, 0, 1, 0}, {"b", 20, 0, 0, 1, 7}, {"c", 0, 0, 0, 1, 0},
                  {"d", -3, 0, 0, 1, 0}};
  NormalizeIngestedTrace(t, kNow);
  EXPECT_EQ(t.Components[0].Pct, 25);
  EXPECT_EQ(t.Components[1].Pct, 7);  // sent: kept
  EXPECT_EQ(t.Components[2].Pct, 0);
  EXPECT_EQ(t.Components[3].Pct, 0);

  for (double d : {0.0, -100.0}) {
    t.DurationMs = d;
    t.Components = {{"a", 50, 0, 0, 1, 0}};
    NormalizeIngestedTrace(t, kNow);
    EXPECT_EQ(t.Components[0].Pct, 0) << d;
  }
}

TEST(BatchKey, IsAFixedLengthDigestOfTheSenderAndTheIdsBytes) {
  EXPECT_EQ(BatchKey("s", ""), "");
  const std::string a = BatchKey("s", "b1");
  EXPECT_EQ(a.size(), 64u);
  EXPECT_EQ(a, BatchKey("s", "b1"));
  EXPECT_EQ(BatchKey("s", std::string(100000, 'x')).size(), 64u);
  // Any difference in the sender or the id's bytes makes another key, field boundaries too.
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"s", "b2"},      {"t", "b1"},        {"", "sb1"},         {"sb", "1"},
      {"s", "odd-\xff"}, {"s", "odd-\xfe"}, {"s", "odd-\xef\xbf\xbd"}, {"s", std::string("b1\0", 3)},
  };
  std::set<std::string> keys{a};
  for (const auto& [sender, id] : pairs) keys.insert(BatchKey(sender, id));
  EXPECT_EQ(keys.size(), pairs.size() + 1);
}

// Keeps what it is given and the keys of what it kept, or refuses the next `refuse` batches.
class RecordingSink : public collector::TraceSink {
 public:
  base::Result<collector::IngestResult> IngestBatch(std::vector<intake::Trace> traces,
                                                    std::string key) override {
    std::lock_guard lock(mu);
    if (refuse > 0) {
      refuse--;
      return base::Error("disk I/O error", base::ErrorKind::kUnavailable);
    }
    if (!key.empty() && !keys.insert(key).second) return collector::IngestResult{0, true};
    const auto n = static_cast<int64_t>(traces.size());
    for (auto& t : traces) got.push_back(std::move(t));
    return collector::IngestResult{n, false};
  }
  std::mutex mu;
  int refuse = 0;
  std::vector<intake::Trace> got;
  std::set<std::string> keys;
};

class IngestHandler : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = storage::OpenStorage(dir_.File("t.db"));
    ASSERT_TRUE(s.Ok());
    store_ = std::move(*s);
    api_ = NewAPI(*store_, "");
    api_->SetIngestClock(&clock_);
  }
  Response post(const std::string& body) {
    Request r;
    r.method = "POST";
    r.path = r.target = "/api/v1/ingest";
    r.remote_addr = "127.0.0.1:4000";
    r.body = body;
    return api_->Serve(r);
  }

  testsupport::TempDir dir_;
  base::FakeClock clock_{kNow};
  std::unique_ptr<storage::Storage> store_;
  std::unique_ptr<API> api_;
};

TEST_F(IngestHandler, NoSink) {
  Response r = post("[]");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "{\"error\":\"ingest unavailable: no trace sink in this process\"}\n");
  EXPECT_EQ(api_->Ingest().rejected.load(), 1);
}

TEST_F(IngestHandler, AnswersOnTheIngestClock) {
  auto sink = std::make_shared<RecordingSink>();
  api_->SetSink(sink);
  clock_.Advance(std::chrono::milliseconds(250));
  Response r = post(
      "{\"batch_id\":\"b1\",\"traces\":[{\"id\":\"x\",\"host\":\"h\",\"ts\":0},"
      "{\"id\":\"y\",\"uri\":\"/\",\"ts\":1600000000999},{\"id\":\"z\"}]}");
  EXPECT_EQ(r.status, 202);
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.body,
            "{\"accepted\":2,\"dropped\":1,\"dropped_quota\":0,\"server_time\":1700000000250}\n");
  ASSERT_EQ(sink->got.size(), 2u);
  EXPECT_EQ(sink->got[0].ID, "x");
  EXPECT_EQ(sink->got[0].Ts, kNow);
  EXPECT_EQ(sink->got[1].Ts, 1600000000);

  // The sink found the id committed: answered as a duplicate with nothing taken; another id is
  // new.
  r = post("{\"batch_id\":\"b1\",\"traces\":[{\"host\":\"h\"}]}");
  EXPECT_EQ(r.status, 202);
  EXPECT_EQ(r.body,
            "{\"accepted\":0,\"dropped\":0,\"dropped_quota\":0,\"duplicate\":true,"
            "\"server_time\":1700000000250}\n");
  EXPECT_EQ(sink->got.size(), 2u);
  r = post("{\"batch_id\":\"b2\",\"traces\":[{\"host\":\"h\"}]}");
  EXPECT_EQ(r.body,
            "{\"accepted\":1,\"dropped\":0,\"dropped_quota\":0,\"server_time\":1700000000250}\n");
  EXPECT_EQ(sink->got.size(), 3u);
  Request local;
  local.remote_addr = "127.0.0.1:4000";
  const std::string sender = BatchSender(local);
  EXPECT_EQ(sink->keys, (std::set<std::string>{BatchKey(sender, "b1"), BatchKey(sender, "b2")}));

  const auto& c = api_->Ingest();
  EXPECT_EQ(c.batches.load(), 2);
  EXPECT_EQ(c.traces.load(), 3);
  EXPECT_EQ(c.dropped.load(), 1);
  EXPECT_EQ(c.duplicates.load(), 1);
  EXPECT_EQ(c.rejected.load(), 0);
}

// A batch the sink did not take is answered 503, and the agent's retry with the same batch id is
// taken, not answered as a duplicate of what was lost.
TEST_F(IngestHandler, RefusedBatchIsSentAgain) {
  auto sink = std::make_shared<RecordingSink>();
  sink->refuse = 1;
  api_->SetSink(sink);
  const std::string body = "{\"batch_id\":\"r1\",\"traces\":[{\"id\":\"x\",\"host\":\"h\"}]}";
  Response r = post(body);
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "{\"error\":\"ingest unavailable: disk I/O error\"}\n");
  EXPECT_EQ(r.Header("Retry-After"), std::to_string(kIngestRetryAfterSeconds));
  EXPECT_TRUE(sink->got.empty());
  r = post(body);
  EXPECT_EQ(r.status, 202) << r.body;
  ASSERT_EQ(sink->got.size(), 1u);
  EXPECT_EQ(sink->got[0].ID, "x");
  const auto& c = api_->Ingest();
  EXPECT_EQ(c.rejected.load(), 1);
  EXPECT_EQ(c.batches.load(), 1);
  EXPECT_EQ(c.traces.load(), 1);
  EXPECT_EQ(c.duplicates.load(), 0);
}

// Storage refusing the whole batch (here: the store is closed) reaches the agent as a refusal.
TEST_F(IngestHandler, StoreSinkReportsARefusedBatch) {
  api_->SetSink(std::make_shared<StoreSink>(*store_, nullptr));
  ASSERT_TRUE(store_->Close().Ok());
  Response r = post("[{\"id\":\"s1\",\"host\":\"a.test\"}]");
  EXPECT_EQ(r.status, 503) << r.body;
  EXPECT_EQ(api_->Ingest().traces.load(), 0);
}

TEST_F(IngestHandler, StoreSinkWritesTheBatch) {
  api_->SetSink(std::make_shared<StoreSink>(*store_, nullptr));
  Response r = post(
      "[{\"id\":\"s1\",\"host\":\"a.test\",\"ts\":1700000000,\"queries\":[{\"sql\":\"SELECT 1\","
      "\"ms\":2}]},{\"id\":\"s2\",\"host\":\"b.test\"}]");
  EXPECT_EQ(r.status, 202) << r.body;
  auto n = store_->GetTraceCount();
  ASSERT_TRUE(n.Ok());
  EXPECT_EQ(*n, 2);
  auto q = store_->WithConnection([](storage::Db& db) {
    return db.QueryInt("SELECT db_count FROM traces WHERE vembra_id = 's1'");
  });
  ASSERT_TRUE(q.Ok());
  EXPECT_EQ(*q, 1);
}

// The batch id is kept in the database with the traces: a new sink over the reopened file (a
// restarted collector) still answers the retry as a duplicate, and stores nothing for it.
TEST_F(IngestHandler, StoreSinkDuplicatesSurviveAReopen) {
  const std::string body = "{\"batch_id\":\"keep\",\"traces\":[{\"id\":\"k1\",\"host\":\"a.test\"}]}";
  api_->SetSink(std::make_shared<StoreSink>(*store_, nullptr));
  ASSERT_EQ(post(body).status, 202);
  api_.reset();
  ASSERT_TRUE(store_->Close().Ok());
  auto s = storage::OpenStorage(dir_.File("t.db"));
  ASSERT_TRUE(s.Ok());
  store_ = std::move(*s);
  api_ = NewAPI(*store_, "");
  api_->SetIngestClock(&clock_);
  api_->SetSink(std::make_shared<StoreSink>(*store_, nullptr));
  Response r = post(body);
  EXPECT_EQ(r.status, 202);
  EXPECT_NE(r.body.find("\"duplicate\":true"), std::string::npos) << r.body;
  EXPECT_EQ(*store_->GetTraceCount(), 1);
}

// Ids that differ only where a text reader would put U+FFFD (bytes that are not UTF-8, lone
// surrogates, U+FFFD itself) are different batches; each of them sent again is a duplicate.
TEST_F(IngestHandler, BatchIdsAreComparedByTheirBytes) {
  api_->SetSink(std::make_shared<StoreSink>(*store_, nullptr));
  const std::vector<std::string> ids = {"odd-\xff",     "odd-\xfe",     "odd-\\ufffd",
                                        "odd-\\ud800", "odd-\\udbff", "odd-\\udc00",
                                        "odd-\\ud800\\u0041"};
  for (int round = 0; round < 2; round++) {
    for (size_t i = 0; i < ids.size(); i++) {
      SCOPED_TRACE(::testing::Message() << "round " << round << ", id " << i);
      Response r = post("{\"batch_id\":\"" + ids[i] + "\",\"traces\":[{\"id\":\"b" +
                        std::to_string(i) + "\",\"host\":\"a.test\"}]}");
      EXPECT_EQ(r.status, 202);
      EXPECT_EQ(r.body.find("\"duplicate\":true") != std::string::npos, round == 1) << r.body;
    }
  }
  EXPECT_EQ(*store_->GetTraceCount(), static_cast<int64_t>(ids.size()));
}

// A batch id is a key, not a payload: one longer than any agent needs is refused before
// anything is stored or recorded.
TEST_F(IngestHandler, BatchIdsHaveABoundedLength) {
  api_->SetSink(std::make_shared<StoreSink>(*store_, nullptr));
  auto body = [](size_t n) {
    return "{\"batch_id\":\"" + std::string(n, 'i') + "\",\"traces\":[{\"host\":\"a.test\"}]}";
  };
  EXPECT_EQ(post(body(kMaxBatchIDBytes)).status, 202);
  Response r = post(body(kMaxBatchIDBytes + 1));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "{\"error\":\"batch_id exceeds 256 bytes\"}\n");
  EXPECT_EQ(api_->Ingest().rejected.load(), 1);
  EXPECT_EQ(*store_->GetTraceCount(), 1);
}

// A restricted token speaks only for the accounts that own its domains in the hosting panel's
// data: a uid of another account is replaced by the owner of the trace's host, or by 0 when
// the panel names no owner among them. Admins (and collectors without a secret) are trusted.
TEST(IngestOwners, ARestrictedTokenCannotSpeakForAnotherAccount) {
  constexpr const char* kSecret = "owners-secret";
  testsupport::TempDir dir;
  testsupport::WriteFile(dir.File("passwd"),
                         "alice:x:1001:1001::/home/alice:/bin/sh\n"
                         "bob:x:1002:1002::/home/bob:/bin/sh\n"
                         "carol:x:1003:1003::/home/carol:/bin/sh\n");
  for (const auto& [user, domain] :
       std::vector<std::pair<std::string, std::string>>{{"alice", "example.com"},
                                                        {"bob", "other.org"}}) {
    ASSERT_EQ(::mkdir(dir.File(user).c_str(), 0755), 0);
    testsupport::WriteFile(dir.File(user + "/domains.list"), domain + "\n");
  }
  storage::StorageOptions opts;
  opts.passwd_path = dir.File("passwd");
  for (const bool panel : {true, false}) {
    SCOPED_TRACE(panel ? "with the panel's data" : "without it");
    auto store = storage::OpenStorage(dir.File(panel ? "p.db" : "n.db"), opts);
    ASSERT_TRUE(store.Ok());
    if (panel) (*store)->InitDomainResolver(dir.path());
    auto api = NewAPI(**store, kSecret);
    auto sink = std::make_shared<RecordingSink>();
    api->SetSink(sink);
    const struct {
      std::string role, domains, host;
      uint32_t sent, stored, stored_without_panel;
    } cases[] = {
        {"user", "example.com", "example.com", 1001, 1001, 0},
        {"user", "example.com", "shop.example.com", 1002, 1001, 0},  // another account's uid
        {"user", "example.com", "example.com", 1003, 1001, 0},       // an account without sites
        {"user", "example.com", "example.com", 0, 1001, 0},
        {"user", "example.com,other.org", "example.com", 1002, 1002, 0},  // owns one of them
        {"user", "example.com,other.org", "other.org", 1001, 1001, 0},
        {"user", "unowned.net", "unowned.net", 1001, 0, 0},
        {"admin", "", "example.com", 1003, 1003, 1003},
        {"user", "", "example.com", 1003, 1003, 1003},  // a user token without domains
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.role + " " + c.domains + " sends uid " + std::to_string(c.sent) + " for " +
                   c.host);
      auto token = GenerateToken(kSecret, "agent", c.role, SplitNames(c.domains), 0, 0);
      ASSERT_TRUE(token.Ok());
      Request r;
      r.method = "POST";
      r.path = r.target = "/api/v1/ingest";
      r.remote_addr = "10.0.0.9:4000";
      r.headers = {{"Authorization", "Bearer " + *token}};
      r.body = "[{\"host\":\"" + c.host + "\",\"uid\":" + std::to_string(c.sent) + "}]";
      sink->got.clear();
      Response resp = api->Serve(r);
      ASSERT_EQ(resp.status, 202) << resp.body;
      ASSERT_EQ(sink->got.size(), 1u);
      EXPECT_EQ(sink->got[0].UID, panel ? c.stored : c.stored_without_panel);
    }
  }
}

// No maintenance task runs under the api command: the sink expires day-old batch ids itself,
// and keeps the ones that may still be retried.
TEST_F(IngestHandler, StoreSinkExpiresBatchIdsADayOld) {
  const int64_t now = base::NowUnix();
  ASSERT_TRUE(store_
                  ->WithConnection([&](storage::Db& db) {
                    return db.ExecArgs(
                        "INSERT INTO ingest_batches (id_hash, received_at) VALUES (?, ?), (?, ?)",
                        {std::string("old"), now - 25 * 3600, std::string("recent"),
                         now - 23 * 3600});
                  })
                  .Ok());
  api_->SetSink(std::make_shared<StoreSink>(*store_, nullptr));
  ASSERT_EQ(post("{\"batch_id\":\"new\",\"traces\":[{\"id\":\"n1\",\"host\":\"a.test\"}]}").status,
            202);
  auto left = store_->WithConnection([](storage::Db& db) {
    return db.QueryInt("SELECT COUNT(*) FROM ingest_batches WHERE id_hash != 'old'");
  });
  auto old = store_->WithConnection([](storage::Db& db) {
    return db.QueryInt("SELECT COUNT(*) FROM ingest_batches WHERE id_hash = 'old'");
  });
  ASSERT_TRUE(left.Ok() && old.Ok());
  EXPECT_EQ(*old, 0);
  EXPECT_EQ(*left, 2);  // the recent one and the new batch's
}

}  // namespace
}  // namespace api
