// The live-stream hub without sockets: the summary message, fan-out with per-client domain
// filters and one shared encoding, the broadcast queue's drop rule, a full client dropped while
// the others keep receiving, and producers racing registrations (run under ThreadSanitizer).
#include "api/live_hub.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "temp_dir.h"

namespace api {
namespace {

using namespace std::chrono_literals;

// Polls pred until it holds or 60 s pass (sanitizer builds on a busy machine are slow).
template <class Pred>
bool eventually(Pred pred) {
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

intake::Trace trace(std::string host, std::string id = "t1") {
  intake::Trace t;
  t.ID = std::move(id);
  t.Ts = 1700000000;
  t.UID = 1001;
  t.Host = std::move(host);
  t.Method = "GET";
  t.URI = "/";
  t.Status = 200;
  t.Level = "summary";
  return t;
}

// Everything the client has queued, in order; stops at the end or at the close mark.
std::vector<LiveMessage> drain(wsClient& c, bool* closed = nullptr) {
  std::vector<LiveMessage> out;
  for (;;) {
    auto it = c.Next();
    if (!it.msg) {
      if (closed != nullptr) *closed = it.closed;
      return out;
    }
    out.push_back(std::move(it.msg));
  }
}

TEST(LiveSummary, KeyOrderAndOmissions) {
  intake::Trace full = trace("shop.example.com", "abc123");
  full.URI = "/cart?x=\"1\"";
  full.Method = "POST";
  full.Status = 502;
  full.DurationMs = 123.5;
  full.CPUUserMs = 80;
  full.CPUSysMs = 4.25;
  full.MemoryMB = 12;
  full.DBCount = 7;
  full.DBMs = 33.3;
  full.HTTPCount = 1;
  full.HTTPMs = 10;
  full.FileCount = 2;
  full.FileMs = 0.5;
  full.WP = 1;
  full.N1 = 3;
  full.Level = "full";
  full.Errors = {{"E_WARNING", "a", 1}, {"E_NOTICE", "b", 2}};
  full.PhpVer = "8.2.1";
  full.Queries = {{"SELECT 1", 1, 1, 0, 1, {}}};  // not part of the summary
  full.RedisCount = 4;

  TraceSummary named = traceToSummary(full);
  named.Username = "alice";

  const struct {
    const char* name;
    TraceSummary summary;
    std::string want;
  } cases[] = {
      {"every field", named,
       R"({"id":"abc123","vembra_id":"abc123","timestamp":1700000000,"uid":1001,"username":"alice",)"
       R"("host":"shop.example.com","method":"POST","uri":"/cart?x=\"1\"","status":502,)"
       R"("duration_ms":123.5,"cpu_user_ms":80,"cpu_sys_ms":4.25,"memory_peak_mb":12,"db_count":7,)"
       R"("db_ms":33.3,"http_count":1,"http_ms":10,"file_count":2,"file_ms":0.5,"wp":1,"n1":3,)"
       R"("level":"full","error_count":2,"php_ver":"8.2.1"})"},
      // Absent counters are 0; an empty user name and PHP version are left out.
      {"bare trace", traceToSummary(trace("a.org")),
       R"({"id":"t1","vembra_id":"t1","timestamp":1700000000,"uid":1001,"host":"a.org",)"
       R"("method":"GET","uri":"/","status":200,"duration_ms":0,"cpu_user_ms":0,"cpu_sys_ms":0,)"
       R"("memory_peak_mb":0,"db_count":0,"db_ms":0,"http_count":0,"http_ms":0,"file_count":0,)"
       R"("file_ms":0,"wp":0,"n1":0,"level":"summary","error_count":0})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EncodeSummary(c.summary), c.want);
  }
}

TEST(LiveHub, FansOutOneSharedMessagePerTraceWithDomainFilters) {
  Hub hub;
  hub.Start();
  auto all = std::make_shared<wsClient>(std::vector<std::string>{});
  auto shop = std::make_shared<wsClient>(std::vector<std::string>{"example.com"});
  auto two = std::make_shared<wsClient>(std::vector<std::string>{"nothing.net", "A.ORG"});
  for (auto& c : {all, shop, two}) hub.Register(c);

  hub.Broadcast(trace("Shop.EXAMPLE.com:8080", "1"));  // host matched ignoring ASCII case
  hub.Broadcast(trace("a.org", "2"));
  hub.Broadcast(trace("example.org", "3"));
  ASSERT_TRUE(eventually([&] { return all->Queued() == 3; }));
  ASSERT_TRUE(eventually([&] { return hub.Stats().encoded == 3; }));

  auto a = drain(*all), s = drain(*shop), t = drain(*two);
  ASSERT_EQ(s.size(), 1u);
  EXPECT_NE(s[0]->find("\"id\":\"1\""), std::string::npos);
  ASSERT_EQ(t.size(), 1u);
  EXPECT_NE(t[0]->find("\"id\":\"2\""), std::string::npos);
  // The very same bytes, not a copy per client.
  EXPECT_EQ(a[0].get(), s[0].get());
  EXPECT_EQ(a[1].get(), t[0].get());
  EXPECT_EQ(hub.Stats().encoded, 3);
}

TEST(LiveHub, NothingEncodedWithoutClientsAndUnregisterClosesOnce) {
  Hub hub;
  hub.Start();
  for (int i = 0; i < 10; i++) EXPECT_TRUE(hub.Broadcast(trace("a.org")));
  auto c = std::make_shared<wsClient>(std::vector<std::string>{});
  hub.Register(c);
  EXPECT_EQ(hub.Clients(), 1);
  hub.Unregister(c);
  hub.Unregister(c);  // the reader's second report of an ended client changes nothing
  ASSERT_TRUE(eventually([&] { return c->Next().closed; }));
  EXPECT_EQ(hub.Clients(), 0);
  EXPECT_EQ(hub.Stats().encoded, 0);
  EXPECT_FALSE(c->Offer(std::make_shared<const std::string>("x")));
}

TEST(LiveHub, BroadcastQueueDropsWhatDoesNotFitWithoutWaiting) {
  Hub hub;  // not started: Run is "busy"
  auto c = std::make_shared<wsClient>(std::vector<std::string>{});
  hub.Register(c);
  int accepted = 0;
  for (int i = 0; i < 300; i++) accepted += hub.Broadcast(trace("a.org", std::to_string(i)));
  EXPECT_EQ(accepted, 256);
  EXPECT_EQ(hub.Stats().dropped, 44);
  hub.Start();
  ASSERT_TRUE(eventually([&] { return c->Queued() == 256; }));
  auto got = drain(*c);
  // The first 256 in order; the excess was dropped, not queued.
  EXPECT_NE(got.front()->find("\"id\":\"0\""), std::string::npos);
  EXPECT_NE(got.back()->find("\"id\":\"255\""), std::string::npos);
}

TEST(LiveHub, FullClientIsDroppedWhileOthersKeepReceiving) {
  Hub hub;
  hub.Start();
  auto stalled = std::make_shared<wsClient>(std::vector<std::string>{});
  auto reader = std::make_shared<wsClient>(std::vector<std::string>{});
  hub.Register(stalled);
  hub.Register(reader);
  std::vector<LiveMessage> got;
  for (int i = 0; i < 400; i++) {
    hub.Broadcast(trace("a.org", std::to_string(i)));
    // Paced by the reader, so the broadcast queue itself never overflows.
    ASSERT_TRUE(eventually([&] {
      auto more = drain(*reader);
      got.insert(got.end(), more.begin(), more.end());
      return got.size() == static_cast<size_t>(i + 1);
    }));
  }
  EXPECT_EQ(hub.Stats().dropped, 0);
  EXPECT_EQ(hub.Stats().clientsDropped, 1);
  EXPECT_EQ(hub.Clients(), 1);
  // The stalled client keeps its 256 messages, then learns its queue is closed.
  bool closed = false;
  auto left = drain(*stalled, &closed);
  EXPECT_EQ(left.size(), 256u);
  EXPECT_TRUE(closed);
  EXPECT_NE(left.back()->find("\"id\":\"255\""), std::string::npos);
}

TEST(LiveHub, UserNameFromTheResolver) {
  testsupport::TempDir dir;
  testsupport::WriteFile(dir.File("passwd"), "alice:x:1001:1001::/home/alice:/bin/sh\n");
  Hub hub(std::make_shared<storage::UserResolver>(dir.File("passwd")));
  hub.Start();
  auto c = std::make_shared<wsClient>(std::vector<std::string>{});
  hub.Register(c);
  auto known = trace("a.org");
  auto unknown = trace("a.org");
  unknown.UID = 4242;
  hub.Broadcast(known);
  hub.Broadcast(unknown);
  ASSERT_TRUE(eventually([&] { return c->Queued() == 2; }));
  auto got = drain(*c);
  EXPECT_NE(got[0]->find("\"uid\":1001,\"username\":\"alice\",\"host\""), std::string::npos);
  EXPECT_NE(got[1]->find("\"uid\":4242,\"username\":\"uid:4242\",\"host\""), std::string::npos);
}

// Producers on several threads while clients come and go and one reader drains with a wake-up
// callback: no message is lost for the reader that keeps up, none is torn, and the hub ends
// with exactly the clients that stayed.
TEST(LiveHub, ProducersRacingClients) {
  Hub hub(nullptr, 100000);  // room for everything: this test is about races, not drops
  hub.Start();
  auto reader = std::make_shared<wsClient>(std::vector<std::string>{}, 100000);
  std::atomic<int> wakes{0};
  reader->SetWake([&] { wakes.fetch_add(1); });
  hub.Register(reader);

  constexpr int kProducers = 4, kEach = 500;
  std::vector<std::jthread> threads;
  for (int p = 0; p < kProducers; p++) {
    threads.emplace_back([&hub, p] {
      for (int i = 0; i < kEach; i++) hub.Broadcast(trace("a.org", std::to_string(p * kEach + i)));
    });
  }
  threads.emplace_back([&hub] {
    for (int i = 0; i < 200; i++) {
      // Restricted to a host nobody sends, so that only registration races here.
      auto c = std::make_shared<wsClient>(std::vector<std::string>{"none.invalid"}, 4);
      hub.Register(c);
      if (i % 2 == 0) hub.Unregister(c);
    }
  });
  size_t got = 0;
  ASSERT_TRUE(eventually([&] {
    for (auto it = reader->Next(); it.msg; it = reader->Next()) {
      EXPECT_EQ(it.msg->front(), '{');
      EXPECT_EQ(it.msg->back(), '}');
      got++;
    }
    return got == kProducers * kEach;
  })) << got;
  threads.clear();
  EXPECT_GT(wakes.load(), 0);
  EXPECT_EQ(hub.Stats().dropped, 0);
  // The reader plus the 100 clients never unregistered.
  ASSERT_TRUE(eventually([&] { return hub.Clients() == 101; }));
  EXPECT_EQ(hub.Stats().clientsDropped, 0);
}

}  // namespace
}  // namespace api
