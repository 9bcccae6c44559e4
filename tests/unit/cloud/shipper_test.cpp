// The shipper against a fake cloud service on a loopback port: delivery and its headers, the
// privacy reductions in what is sent, back-off and replay from the buffer, the 401 and 429
// rules, the buffer's cap, a restart with a full buffer, and control messages.
#include "cloud/shipper.h"

#include <gtest/gtest.h>
#include <simdjson.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <thread>

#include "base/clock.h"
#include "base/quote.h"
#include "fake_cloud.h"
#include "log_capture.h"
#include "temp_dir.h"

namespace cloud {

// Each test gets its own buffer directory, clock, service and log. Most tests never call Start:
// they run single sender steps through the wrappers below, on their own thread, so requests come
// in a fixed order and time moves only when the fake clock is advanced.
class ShipperTest : public ::testing::Test {
 protected:
  static void FlushTraces(Shipper& s) { s.flushTraces(); }
  static void FlushAggregates(Shipper& s, bool final) { s.flushAggregates(final); }
  static void Replay(Shipper& s) { s.replayBuffer(); }
  static base::Result<int> Poll(Shipper& s) { return s.pollControl(); }

  // Every shipper made in one test shares the same buffer directory, so a second call stands for a
  // restart that finds the files of the first. On failure it reports the error and returns null,
  // which is why callers assert the result before using it.
  std::unique_ptr<Shipper> make(const std::string& url, bool mask = false, int64_t capMB = 0,
                                int64_t rate = 100) {
    config::CloudConfig c;
    c.Enabled = true;
    c.Endpoint = url + "/";  // a trailing slash must not double up
    c.ServerKey = kKey;
    c.BufferDir = dir_.File("buffer");
    c.BufferMaxMB = capMB;
    c.TraceSampleRate = rate;
    c.MaskHost = mask;
    c.ControlEnabled = true;
    auto s = NewShipper(c, clock_);
    EXPECT_TRUE(s) << (s ? "" : s.Err().Message());
    return s ? std::move(*s) : nullptr;
  }

  // An ordinary trace: status 200 and no errors, so sampling may leave it out. The query has b
  // before a, which lets a test see the sorting.
  static intake::Trace trace(const std::string& id, const std::string& level = "normal") {
    intake::Trace t;
    t.Ts = 1700000000;
    t.ID = id;
    t.Host = "shop.example.com";
    t.Docroot = "/var/www/shop";
    t.URI = "/p?b=2&a=1";
    t.Method = "GET";
    t.Status = 200;
    t.DurationMs = 12.5;
    t.Level = level;
    return t;
  }

  static constexpr char kKey[] = "sk_live_verysecret";
  testsupport::TempDir dir_;
  base::FakeClock clock_{1700000000};
  cloudtest::FakeCloud cloud_;
  testsupport::LogCapture log_;

  // Runs after every test, so each path exercised here, failures included, is also checked for
  // leaking the key into the log.
  void TearDown() override {
    EXPECT_EQ(log_.Text().find(kKey), std::string::npos) << "the server key must never be logged";
  }
};

namespace {

// Returns the trace IDs in the order they were sent, which the replay tests depend on. A body that
// does not parse gives an empty list.
std::vector<std::string> ids(const std::string& body) {
  std::vector<std::string> out;
  simdjson::dom::parser p;
  simdjson::dom::element doc;
  if (p.parse(body).get(doc)) return out;
  for (auto t : doc["traces"].get_array()) out.emplace_back(std::string_view(t["id"].get_string()));
  return out;
}

}  // namespace

TEST_F(ShipperTest, DeliveryWithPrivacyReductions) {
  auto s = make(cloud_.URL(), /*mask=*/true);
  ASSERT_TRUE(s);
  intake::Trace t = trace("a");
  t.Queries.push_back({"SELECT * FROM users WHERE email = 'bob@example.com'", 1.5, 0, 0, 0, {}});
  // 300 characters, to be cut to 200 on sending.
  t.Errors.push_back({"E_WARNING", std::string(300, 'm'), 1});
  s->Observe(t);
  s->Observe(trace("summary-only", "summary"));  // aggregated, never sent in full
  FlushTraces(*s);

  auto reqs = cloud_.Requests();
  // Both traces were observed, but only the full one is sent here; the summary shows up later in
  // the minute counts.
  ASSERT_EQ(reqs.size(), 1u);
  const auto& r = reqs[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/v1/traces");
  EXPECT_EQ(r.headers.at("authorization"), std::string("Bearer ") + kKey);
  EXPECT_EQ(r.headers.at("user-agent"), "vembra-collector/0.15.8");
  EXPECT_EQ(r.headers.at("content-type"), "application/json");
  EXPECT_EQ(ids(r.body), std::vector<std::string>{"a"});
  const std::string site = SiteID("shop.example.com", "/var/www/shop");
  // The host is replaced by an ID derived from host and docroot, so the plain name must not appear
  // anywhere in the body.
  EXPECT_NE(r.body.find("\"host\":\"" + site + "\""), std::string::npos) << r.body;
  EXPECT_EQ(r.body.find("shop.example.com"), std::string::npos);
  EXPECT_EQ(r.body.find("bob@example.com"), std::string::npos);
  // The query keeps its keys, sorted, and loses its values: b=2&a=1 becomes a=*&b=*, with the
  // ampersand escaped by the JSON writer.
  EXPECT_NE(r.body.find(R"("uri":"/p?a=*\u0026b=*")"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("\"msg\":\"" + std::string(200, 'm') + "\""), std::string::npos);
  // Together with the line above this fixes the cut at exactly 200: a run of 200 is present, one
  // of 201 is not.
  EXPECT_EQ(r.body.find(std::string(201, 'm')), std::string::npos);
  EXPECT_NE(r.body.find(",\"site_id\":\"" + site + "\"}"), std::string::npos);

  auto st = s->CloudStatus();
  EXPECT_TRUE(st.Connected);
  EXPECT_EQ(st.SentTraces, 1);
  EXPECT_EQ(st.LastSendAt, 1700000000);

  // Minutes go once closed, keys sorted, with both traces counted.
  FlushAggregates(*s, /*final=*/true);
  reqs = cloud_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].path, "/v1/aggregates");
  EXPECT_NE(reqs[1].body.find("\"requests\":2"), std::string::npos) << reqs[1].body;
  // rfind with position 0 can match only at the start, so this checks how the body begins; the
  // rest of the batch ID is left open.
  EXPECT_EQ(reqs[1].body.rfind("{\"agent\":\"collector/0.15.8\",\"batch_id\":\"b_", 0), 0u);
  EXPECT_EQ(s->CloudStatus().SentAggregates, 1);
}

TEST_F(ShipperTest, ServerErrorsBackOffThenTheBufferIsReplayedOldestFirst) {
  auto s = make(cloud_.URL());
  ASSERT_TRUE(s);
  // Every request fails until the script is replaced further down.
  cloud_.Script([](const cloudtest::Recorded&) { return cloudtest::Reply{503, "down\n", {}}; });
  s->Observe(trace("first"));
  FlushTraces(*s);
  auto st = s->CloudStatus();
  EXPECT_FALSE(st.Connected);
  EXPECT_EQ(st.LastStatus, 503);
  EXPECT_EQ(st.LastError, "console error 503: down");
  // The first failure waits 5 seconds, counted from the fake clock's time.
  EXPECT_EQ(st.BackoffUntil, 1700000000 + 5);
  EXPECT_EQ(st.BufferedFiles, 1);

  s->Observe(trace("second"));
  FlushTraces(*s);  // inside the back-off: no request, straight to the buffer
  // Still the single request from the first flush.
  EXPECT_EQ(cloud_.Requests().size(), 1u);
  EXPECT_EQ(s->CloudStatus().BufferedFiles, 2);

  // Moves exactly to the end of the wait, where a new attempt is allowed.
  clock_.Advance(std::chrono::seconds(5));
  Replay(*s);  // still failing: the wait doubles
  EXPECT_EQ(s->CloudStatus().BackoffUntil, 1700000005 + 10);

  cloud_.Script([](const cloudtest::Recorded&) { return cloudtest::Reply{}; });
  clock_.Advance(std::chrono::seconds(10));
  Replay(*s);
  auto reqs = cloud_.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  // The third request overall carries both buffered files, merged into one batch with the older
  // trace in front.
  EXPECT_EQ(ids(reqs[2].body), (std::vector<std::string>{"first", "second"}));
  st = s->CloudStatus();
  EXPECT_EQ(st.SentTraces, 2);
  EXPECT_EQ(st.BufferedFiles, 0);
  EXPECT_TRUE(st.Connected);
  // The files were removed once accepted, so another replay finds nothing.
  Replay(*s);
  EXPECT_EQ(cloud_.Requests().size(), 3u) << "nothing is sent twice";
  // The outage was logged once, not once per attempt.
  int lines = 0;
  // The comparison adds 1 for each matching line and 0 otherwise.
  for (const auto& l : log_.Lines()) lines += l.find("console error 503") != std::string::npos;
  EXPECT_EQ(lines, 1);
}

TEST_F(ShipperTest, UnauthorizedStopsEverythingRateLimitWaitsRetryAfter) {
  {
    // The inner block ends the first shipper's life. The traces it kept after the 429 and its last
    // minute stay in the directory for the second one.
    auto s = make(cloud_.URL());
    ASSERT_TRUE(s);
    cloud_.Script([](const cloudtest::Recorded&) {
      return cloudtest::Reply{429, "", {"Retry-After: 30"}};
    });
    s->Observe(trace("a"));
    FlushTraces(*s);
    auto st = s->CloudStatus();
    // The service's own 30 seconds take the place of the usual first wait of 5.
    EXPECT_EQ(st.BackoffUntil, 1700000000 + 30);
    EXPECT_EQ(st.LastError, "429 rate limited, retry after 30s");
    EXPECT_EQ(st.BufferedFiles, 1);
  }
  cloud_.Script([](const cloudtest::Recorded&) { return cloudtest::Reply{401, "", {}}; });
  // A full minute is well past the 30 seconds asked for, so the old wait cannot be what holds
  // requests back.
  clock_.Advance(std::chrono::seconds(60));
  auto s = make(cloud_.URL());
  ASSERT_TRUE(s);
  // The first buffered file meets the 401, and from then on the shipper keeps its data but sends
  // nothing.
  Replay(*s);
  const size_t before = cloud_.Requests().size();
  auto st = s->CloudStatus();
  EXPECT_TRUE(st.AuthFailed);
  EXPECT_FALSE(st.Connected);
  EXPECT_EQ(st.LastError, "401 unauthorized: server_key rejected or rotated");
  // New traces are still taken in and buffered, not lost, which adds the third file counted below.
  s->Observe(trace("b"));
  FlushTraces(*s);
  Replay(*s);
  EXPECT_EQ(cloud_.Requests().size(), before) << "after a 401 nothing is sent";
  // The first run's traces and its last minute (buffered at its stop), and the new traces.
  EXPECT_EQ(s->CloudStatus().BufferedFiles, 3);
}

// Replay once posted every file of the directory verbatim, a link's target and garbage
// included. Only what the buffer writes is sent; everything else is moved aside once, with one
// log line, and never sent.
TEST_F(ShipperTest, ReplaySendsOnlyTheBuffersOwnFiles) {
  auto s = make(cloud_.URL());
  ASSERT_TRUE(s);
  const std::string buf = dir_.File("buffer");
  // Builds a body the service would accept, so the badly named files below can be refused only for
  // their names.
  auto body = [](const std::string& id) {
    return R"({"batch_id":"b_)" + id + R"(","sent_at":1,"agent":"a","traces":[{"id":")" + id +
           R"("}]})";
  };
  // Stands for a private file elsewhere on the disk. Its content is a valid batch, so following
  // the link would send it.
  const std::string outside = dir_.File("outside.json");
  testsupport::WriteFile(outside, body("secret"));
  auto file = [&](const std::string& content) {
    // The content is captured by value because the returned function runs later, when the argument
    // no longer exists.
    return [&, content](const std::string& p) { testsupport::WriteFile(p, content); };
  };
  // One foreign entry: its name, how to create it at a given path, and the reason expected in the
  // log.
  struct Case {
    std::string name;
    std::function<void(const std::string&)> make;
    std::string reason;
  };
  // The first rows have proper names but unusable content or are no regular files; the later ones
  // have names that break one part of the pattern each, such as a short number, a hex digit, an
  // unknown kind or an empty ID. Opening the named pipe for reading could block, so its type has
  // to be known first.
  const std::vector<Case> cases = {
      {"00000000000000000002-traces-garbage.json", file("not json at all"),
       "does not parse as traces JSON"},
      {"00000000000000000003-traces-array.json", file(R"([{"id":"x"}])"),
       "does not parse as traces JSON"},
      {"00000000000000000004-traces-nolist.json", file(R"({"batch_id":"b_1","minutes":[]})"),
       "does not parse as traces JSON"},
      {"00000000000000000005-aggregates-nolist.json", file(R"({"traces":[{"id":"x"}]})"),
       "does not parse as aggregates JSON"},
      {"00000000000000000006-traces-link.json",
       [&](const std::string& p) { ASSERT_EQ(::symlink(outside.c_str(), p.c_str()), 0); },
       "not a regular file (a symbolic link)"},
      {"00000000000000000007-traces-dangling.json",
       [&](const std::string& p) { ASSERT_EQ(::symlink("/nonexistent/x", p.c_str()), 0); },
       "not a regular file (a symbolic link)"},
      {"00000000000000000008-traces-dir.json",
       [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0755), 0); },
       "not a regular file (a directory)"},
      {"00000000000000000009-traces-fifo.json",
       [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); },
       "not a regular file (a named pipe)"},
      {"notes.txt", file(body("notes")), "not a name the buffer writes"},
      {"123-traces-short.json", file(body("short")), "not a name the buffer writes"},
      {"0000000000000000001a-traces-x.json", file(body("hex")), "not a name the buffer writes"},
      {"00000000000000000010-other-x.json", file(body("kind")), "not a name the buffer writes"},
      {"00000000000000000011-traces-.json", file(body("noid")), "not a name the buffer writes"},
      {"00000000000000000012-traces-a b.json", file(body("space")), "not a name the buffer writes"},
      {"00000000000000000013-traces-x.json\nforged log line", file(body("nl")),
       "not a name the buffer writes"},
  };
  // The two good files carry the numbers 1 and 14, on either side of the foreign entries, so bad
  // entries in between must not stop the replay from reaching the later one.
  testsupport::WriteFile(buf + "/00000000000000000001-traces-good.json", body("good"));
  testsupport::WriteFile(buf + "/00000000000000000014-traces-late.json", body("late"));
  // A .tmp name marks a write still in progress, so it is neither sent nor moved.
  testsupport::WriteFile(buf + "/00000000000000000015-traces-x.json.tmp", body("unfinished"));
  for (const Case& c : cases) c.make(buf + "/" + c.name);

  Replay(*s);
  auto reqs = cloud_.Requests();
  // A file that fails to read ends a merge, as before: the two good files go one by one.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(ids(reqs[0].body), std::vector<std::string>{"good"});
  EXPECT_EQ(ids(reqs[1].body), std::vector<std::string>{"late"});
  EXPECT_EQ(s->CloudStatus().SentTraces, 2);
  // Neither the unfinished file nor the rejected folder counts as buffered.
  EXPECT_EQ(s->CloudStatus().BufferedFiles, 0);

  const auto lines = log_.Lines();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    struct stat st {};
    // lstat looks at the entry itself. With stat the dangling link would seem to be gone even
    // while it was still there.
    EXPECT_NE(::lstat((buf + "/" + c.name).c_str(), &st), 0) << "still in the buffer";
    EXPECT_EQ(::lstat((buf + "/rejected/" + c.name).c_str(), &st), 0) << "not moved aside";
    // The name is quoted, so the one with a line break stays on a single log line and cannot fake
    // a second one.
    const std::string want = "cloud: buffer: " + base::Quote(c.name) + " moved to " + buf +
                             "/rejected, never sent (" + c.reason + ")";
    EXPECT_EQ(std::count(lines.begin(), lines.end(), want), 1) << log_.Text();
  }
  // Only the link was moved; the file it points to keeps its place and content.
  EXPECT_EQ(testsupport::ReadFile(outside), body("secret"));
  EXPECT_EQ(testsupport::ReadFile(buf + "/00000000000000000015-traces-x.json.tmp"),
            body("unfinished"));

  // Nothing more to say or send on the next rounds.
  const size_t logged = lines.size();
  Replay(*s);
  Replay(*s);
  EXPECT_EQ(cloud_.Requests().size(), 2u);
  EXPECT_EQ(log_.Lines().size(), logged) << log_.Text();
}

// Where the rejected folder cannot be made (a file holds its name), a foreign entry is logged
// once and left alone: neither sent nor deleted.
TEST_F(ShipperTest, AForeignFileThatCannotBeMovedAsideIsIgnoredOnce) {
  auto s = make(cloud_.URL());
  ASSERT_TRUE(s);
  const std::string buf = dir_.File("buffer");
  // A plain file holds the name of the folder, so creating the folder fails.
  testsupport::WriteFile(buf + "/rejected", "a file where the folder would go");
  const std::string garbage = buf + "/00000000000000000001-traces-garbage.json";
  // Cut-off JSON under a proper name, so only its content is at fault.
  testsupport::WriteFile(garbage, "{\"traces\":");
  // Three rounds over the same entry, to show that the complaint is not repeated.
  for (int i = 0; i < 3; i++) Replay(*s);
  EXPECT_TRUE(cloud_.Requests().empty());
  EXPECT_EQ(testsupport::ReadFile(garbage), "{\"traces\":");
  int lines = 0;
  for (const auto& l : log_.Lines()) {
    // Other log lines are of no interest here; only the buffer's own messages are counted and
    // compared.
    if (l.find("cloud: buffer: ") == std::string::npos) continue;
    lines++;
    EXPECT_EQ(l, "cloud: buffer: \"00000000000000000001-traces-garbage.json\" ignored, never sent "
                 "(does not parse as traces JSON); cannot move it aside: " +
                     buf + "/rejected is not a directory");
  }
  EXPECT_EQ(lines, 1) << log_.Text();
}

TEST_F(ShipperTest, RestartReplaysTheBufferLeftByTheLastRun) {
  // The address stays right after Down and Up, because the fake service keeps its port.
  const std::string url = cloud_.URL();
  cloud_.Down();
  {
    auto s = make(url);
    ASSERT_TRUE(s);
    s->Observe(trace("x"));
    // Stop has to save what it cannot deliver; nothing would be left to replay otherwise.
    s->Stop();  // final flush: the service is unreachable, so it is buffered
    EXPECT_EQ(s->CloudStatus().BufferedFiles, 2);  // the traces and the minute
  }
  cloud_.Up();
  // A new shipper with empty memory: everything it sends must come from the directory.
  auto s = make(url);
  ASSERT_TRUE(s);
  Replay(*s);
  auto reqs = cloud_.Requests();
  // Traces and minutes go to different paths, so the two files cannot share a request.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(ids(reqs[0].body), std::vector<std::string>{"x"});
  EXPECT_EQ(reqs[1].path, "/v1/aggregates");
  auto st = s->CloudStatus();
  EXPECT_EQ(st.SentTraces, 1);
  EXPECT_EQ(st.SentAggregates, 1);
  EXPECT_EQ(st.BufferedFiles, 0);
}

TEST_F(ShipperTest, ProfileMessageWritesTheControlTable) {
  // Made before the shipper, which is given a plain pointer to it, so the table is destroyed after
  // the shipper.
  auto table = control::OpenControlTable(dir_.File("ctl"), clock_);
  ASSERT_TRUE(table);
  auto s = make(cloud_.URL());
  ASSERT_TRUE(s);
  s->SetControlTable(table->get());
  const std::string site = SiteID("shop.example.com", "/var/www/shop");
  // The first message names a site the shipper has seen, the second asks for a rate above 100, and
  // the third names an unknown site. Other paths, the acknowledgement among them, get a plain 200.
  cloud_.Script([site](const cloudtest::Recorded& r) {
    if (r.path == "/v1/control")
      return cloudtest::Reply{200,
                              R"({"messages":[{"id":"m1","type":"profile","site_id":")" + site +
                                  R"(","url_prefix":"/wp","sample_rate":50,"until":1700000600},)"
                                  R"({"id":"m2","type":"config","traces":{"sample_rate":150}},)"
                                  R"({"id":"m3","type":"profile","site_id":"0000000000000000"}]})",
                              {}};
    return cloudtest::Reply{};
  });
  // Besides connecting, this trace shows the shipper which docroot belongs to the site ID; the
  // control message carries the ID alone.
  s->Observe(trace("a"));
  FlushTraces(*s);  // an accepted delivery makes the shipper connected
  auto n = Poll(*s);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 3);

  auto entries = (*table)->List();
  // Only the first message leads to an entry.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].DocrootHash, control::DocrootHash("/var/www/shop"));
  EXPECT_EQ(entries[0].URLPrefix, "/wp");
  EXPECT_EQ(entries[0].SampleRate, 50);
  EXPECT_EQ(entries[0].Until, 1700000600);

  auto reqs = cloud_.Requests();
  ASSERT_EQ(reqs.back().path, "/v1/control/ack");
  // All three are acknowledged, even those without effect, in the order they were received.
  EXPECT_EQ(reqs.back().body, R"({"ids":["m1","m2","m3"]})");
  auto st = s->CloudStatus();
  EXPECT_EQ(st.ControlMessages, 3);
  // The 150 from the second message did not raise the rate above the configured 100.
  EXPECT_EQ(st.TraceSampleRate, 100);
  const std::string logText = log_.Text();
  EXPECT_NE(logText.find("cloud: control m3: profile site=0000000000000000 — docroot unknown"),
            std::string::npos);
}

TEST_F(ShipperTest, SamplingTakesImportantTracesAlwaysAndOthersAtTheLowerRate) {
  // One pair of rates, configured and announced by the service, with the bounds for the outcome.
  struct Case {
    int64_t configured;
    std::string header;  // the service's rate in its answer; empty: none
    int low, high;       // of 1000 ordinary traces, how many are queued
  };
  // The lower rate wins: 100 with an announced 20 gives about 200 of 1000, and 10 with an
  // announced 50 stays near 100. Strictly between 0 and 100 the bounds leave room for chance.
  for (const Case& c : std::vector<Case>{{0, "", 0, 0}, {100, "", 1000, 1000}, {30, "", 250, 350},
                                         {100, "20", 150, 250}, {10, "50", 60, 140}}) {
    SCOPED_TRACE(c.configured);
    testsupport::TempDir d;
    cloudtest::FakeCloud fake;
    fake.Script([&](const cloudtest::Recorded&) {
      cloudtest::Reply r;
      if (!c.header.empty()) r.headers.push_back("X-Vembra-Trace-Sample: " + c.header);
      return r;
    });
    auto s = make(fake.URL(), false, 0, c.configured);
    ASSERT_TRUE(s);
    // A server error status is enough to make a trace important, even at rate 0.
    intake::Trace failing = trace("500");
    failing.Status = 500;
    s->Observe(failing);  // important: taken at any rate
    intake::Trace fatal = trace("fatal");
    fatal.Errors.push_back({"E_ERROR", "boom", 1});
    s->Observe(fatal);
    FlushTraces(*s);  // the answer may lower the rate
    // Both important traces went out, also in the case where the configured rate is 0.
    EXPECT_EQ(s->CloudStatus().SentTraces, 2);
    for (int i = 0; i < 1000; i++) s->Observe(trace("t"));
    // The flush emptied the queue and no other follows, so this counts only the 1000 ordinary
    // traces.
    const int queued = s->CloudStatus().PendingTraces;
    EXPECT_GE(queued, c.low);
    EXPECT_LE(queued, c.high);
  }
}

TEST_F(ShipperTest, OversizeBatchesSplitAndRefusalsAreCounted) {
  auto traceCount = [](const cloudtest::Recorded& r) { return ids(r.body).size(); };
  // Refuses any batch of more than four traces as too large.
  cloud_.Script([&](const cloudtest::Recorded& r) {
    return cloudtest::Reply{traceCount(r) > 4 ? 413 : 200, "{}", {}};
  });
  auto s = make(cloud_.URL());
  ASSERT_TRUE(s);
  for (int i = 0; i < 7; i++) s->Observe(trace(std::to_string(i)));
  FlushTraces(*s);
  std::vector<size_t> sizes;
  for (const auto& r : cloud_.Requests()) sizes.push_back(traceCount(r));
  // The batch of 7 is refused and split into halves of 3 and 4, which both pass, so all traces
  // arrive in order.
  EXPECT_EQ(sizes, (std::vector<size_t>{7, 3, 4}));
  EXPECT_EQ(s->CloudStatus().SentTraces, 7);

  // Now even one trace is too large. It cannot be split further, so it has to be dropped and
  // counted, not tried again.
  cloud_.Script([](const cloudtest::Recorded&) { return cloudtest::Reply{413, "", {}}; });
  s->Observe(trace("huge"));
  FlushTraces(*s);
  EXPECT_EQ(s->CloudStatus().DroppedTraces, 1);
  EXPECT_NE(log_.Text().find("cloud: dropped 1 trace(s): record larger than the console accepts"),
            std::string::npos);

  // 426: traces given up with the rejection's text; minutes logged as rejected.
  cloud_.Script([](const cloudtest::Recorded&) { return cloudtest::Reply{426, "", {}}; });
  s->Observe(trace("old"));
  FlushTraces(*s);
  FlushAggregates(*s, true);
  // One from the 413 above and one from the 426.
  EXPECT_EQ(s->CloudStatus().DroppedTraces, 2);
  // A permanent refusal must not reach the buffer, or each replay would run into it again.
  EXPECT_EQ(s->CloudStatus().BufferedFiles, 0);
  EXPECT_NE(log_.Text().find("cloud: dropped 1 trace(s): cloud: rejected permanently"),
            std::string::npos);
  EXPECT_NE(log_.Text().find("cloud: aggregates rejected permanently"), std::string::npos);
}

TEST_F(ShipperTest, PlanExhaustedStopsTracesButNotMinutes) {
  cloud_.Script([](const cloudtest::Recorded&) { return cloudtest::Reply{402, "", {}}; });
  auto s = make(cloud_.URL());
  ASSERT_TRUE(s);
  s->Observe(trace("a"));
  FlushTraces(*s);
  auto st = s->CloudStatus();
  EXPECT_TRUE(st.PlanExhausted);
  // A 402 is still an answer from a working service, so the connection counts as up.
  EXPECT_TRUE(st.Connected);
  EXPECT_EQ(st.DroppedTraces, 1);
  // Even an alert, which sampling would let through, is not queued.
  s->Observe(trace("b", "alert"));
  EXPECT_EQ(s->CloudStatus().PendingTraces, 0) << "no trace is queued after a 402";
  FlushAggregates(*s, true);
  st = s->CloudStatus();
  EXPECT_EQ(st.BufferedFiles, 1) << "a 402 on minutes keeps them for later";
  // Keeping the minutes does not start a back-off.
  EXPECT_EQ(st.BackoffUntil, 0);
}

// The tasks on a test clock: an alert is sent at once, the control task polls only once a
// delivery was accepted, and the sender clears expired control entries.
TEST_F(ShipperTest, TasksWakeOnAlertsPollWhenConnectedAndExpireEntries) {
  auto table = control::OpenControlTable(dir_.File("ctl"), clock_);
  ASSERT_TRUE(table);
  // Expires 10 seconds after the clock's start, so the first advance of 30 passes it.
  ASSERT_TRUE((*table)->Set("/var/www/old", "", 100, 1700000010));
  auto s = make(cloud_.URL());
  ASSERT_TRUE(s);
  s->SetControlTable(table->get());
  // Counts the requests for control messages only, not deliveries or acknowledgements.
  auto polls = [&] {
    int n = 0;
    for (const auto& r : cloud_.Requests()) n += r.path == "/v1/control";
    return n;
  };
  // The tasks run on their own threads, so the test waits in real time, at most 10 seconds, and
  // returns whether the condition was met.
  auto waitFor = [](const std::function<bool()>& cond) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!cond() && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return cond();
  };
  s->Start();
  // Both tasks must be waiting on the fake clock before it is advanced. Otherwise one could begin
  // its wait after the jump and sleep on.
  clock_.AwaitWaiters(2);
  clock_.Advance(std::chrono::seconds(30));  // not connected: no poll; the entry expires
  ASSERT_TRUE(waitFor([&] {
    return log_.Text().find("cloud: control table: 1 expired entry cleared") != std::string::npos;
  }));
  // Once both wait again, their round is over, so a poll would already have been recorded.
  clock_.AwaitWaiters(2);
  EXPECT_EQ(polls(), 0);
  EXPECT_TRUE((*table)->List().empty());

  s->Observe(trace("urgent", "alert"));
  // The clock does not move here, so only the alert itself can have woken the sender.
  ASSERT_TRUE(waitFor([&] { return s->CloudStatus().SentTraces == 1; }));
  clock_.AwaitWaiters(2);
  // The accepted delivery made the shipper connected, so this time the same 30 seconds lead to a
  // poll.
  clock_.Advance(std::chrono::seconds(30));
  EXPECT_TRUE(waitFor([&] { return polls() >= 1; }));
  s->Stop();
}

}  // namespace cloud
