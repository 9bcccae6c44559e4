// Tenants stay apart: over every route and the live stream, a token limited to a domain sees
// exactly the hosts that domain admits (the domain itself and the hosts below it, whatever
// their case or port), never a host that merely contains the name, and no LIKE wildcard in a
// name widens it. Host i of kHosts has 2^i traces, so every count names the set of hosts
// behind it.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <regex>
#include <set>

#include "api_client.h"
#include "api_process.h"
#include "cli_env.h"
#include "storage/storage.h"
#include "temp_dir.h"
#include "ws_client.h"

namespace apitest {
namespace {

using clitest::RunCli;
using Hosts = std::set<std::string>;

constexpr const char* kSecret = "tenant-secret";
const std::vector<std::string> kHosts = {"example.com", "a.example.com", "myexample.com",
                                         "example.com.evil.net", "EXAMPLE.COM"};
const std::string kWindow = "window=180";

// The traces of the hosts in set: host i counts 2^i.
int64_t weight(const Hosts& set) {
  int64_t n = 0;
  for (size_t i = 0; i < kHosts.size(); i++) {
    if (set.count(kHosts[i]) != 0) n += int64_t{1} << i;
  }
  return n;
}

// The values of "key":"..." in a JSON text.
Hosts valuesOf(const std::string& body, const std::string& key) {
  Hosts out;
  const std::regex re("\"" + key + "\":\"([^\"]*)\"");
  for (auto it = std::sregex_iterator(body.begin(), body.end(), re); it != std::sregex_iterator();
       ++it) {
    out.insert((*it)[1]);
  }
  return out;
}

// The number after "key": in a JSON text, -1 when absent.
int64_t numberOf(const std::string& body, const std::string& key) {
  std::smatch m;
  if (!std::regex_search(body, m, std::regex("\"" + key + "\":(-?[0-9]+)"))) return -1;
  return std::stoll(m[1]);
}

struct Tenant {
  std::string name, domains;
  Hosts admitted;
  // The answer for the stats and diagnostics of each named domain: the hosts counted, or
  // nullopt for 403.
  std::map<std::string, std::optional<Hosts>> named;
  std::string token;
};

class TenantTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testsupport::TempDir();
    db_ = dir_->File("tenants.db");
    seed();
    api_ = new ApiProcess(db_, kSecret);
    const Hosts all(kHosts.begin(), kHosts.end());
    const Hosts ex = {"example.com", "a.example.com", "EXAMPLE.COM"};
    const std::optional<Hosts> refused;
    tenants_ = new std::vector<Tenant>{
        {"admin",
         "",
         all,
         {{"example.com", all},
          {"a.example.com", Hosts{"a.example.com"}},
          {"myexample.com", Hosts{"myexample.com"}},
          {"example.com.evil.net", Hosts{"example.com.evil.net"}},
          {"EXAMPLE.COM", all},
          {"e", all}},
         ""},
        {"example.com",
         "example.com",
         ex,
         {{"example.com", ex},
          {"a.example.com", Hosts{"a.example.com"}},
          {"myexample.com", refused},
          {"example.com.evil.net", refused},
          {"EXAMPLE.COM", ex},
          {"e", refused}},
         ""},
        {"shop.example.com", "shop.example.com", {}, {}, ""},
        {"%", "%", {}, {}, ""},
    };
    for (Tenant& t : *tenants_) {
      std::vector<std::string> args{"token", "-secret", kSecret, "-sub", "u", "-role"};
      if (t.domains.empty()) {
        args.push_back("admin");
      } else {
        args.insert(args.end(), {"user", "-domains", t.domains});
      }
      auto r = RunCli(args);
      ASSERT_EQ(r.exit_code, 0) << r.err;
      t.token = r.out.substr(0, r.out.size() - 1);
      if (t.named.empty()) {
        for (const std::string& h : kHosts) t.named[h] = refused;
        t.named["e"] = refused;
      }
    }
  }
  static void TearDownTestSuite() {
    delete api_;
    delete tenants_;
    delete dir_;
  }

  // Host i gets 2^i traces an hour ago, all in one minute, each with one query and one
  // profiled component named after the host's index, and one alert.
  static void seed() {
    auto store = storage::OpenStorage(db_);
    ASSERT_TRUE(store.Ok()) << store.Err().Message();
    const int64_t minute = (static_cast<int64_t>(::time(nullptr)) - 3600) / 60 * 60;
    std::vector<intake::Trace> batch;
    for (size_t i = 0; i < kHosts.size(); i++) {
      for (int k = 0; k < (1 << i); k++) {
        intake::Trace t;
        t.Ts = minute + 5;
        t.UID = 1000;
        t.ID = "t" + std::to_string(i) + "-" + std::to_string(k);
        t.Host = kHosts[i];
        t.Method = "GET";
        t.URI = "/";
        t.Status = 200;
        t.DurationMs = 100;
        t.Level = "full";
        t.PhpVer = "8.2.1";
        t.Profiled = 1;
        t.Components = {{"plugins/p" + std::to_string(i), 10, 0, 0, 1, 10}};
        t.Queries = {{"SELECT " + std::to_string(i), 5, 1, 0, 0, {}}};
        batch.push_back(std::move(t));
      }
    }
    ASSERT_TRUE((*store)->StoreBatch(batch).Ok());
    ASSERT_TRUE((*store)->Aggregate1m(minute).Ok());
    for (const std::string& h : kHosts) {
      storage::AlertEvent a;
      a.RuleName = "p95_warning";
      a.Severity = "warning";
      a.Domain = h;
      a.CreatedAt = minute;
      ASSERT_TRUE((*store)->StoreAlert(a).Ok());
    }
    ASSERT_TRUE((*store)->Close().Ok());
  }

  static HttpAnswer call(const std::string& method, const std::string& target,
                         const std::string& token, const std::string& body = "") {
    return Http(api_->port(), method, target, {{"Authorization", "Bearer " + token}}, body);
  }
  static HttpAnswer get(const std::string& target, const std::string& token) {
    return call("GET", target, token);
  }

  static inline testsupport::TempDir* dir_ = nullptr;
  static inline std::string db_;
  static inline ApiProcess* api_ = nullptr;
  static inline std::vector<Tenant>* tenants_ = nullptr;
};

TEST_F(TenantTest, EveryRouteShowsExactlyTheAdmittedHosts) {
  for (const Tenant& t : *tenants_) {
    SCOPED_TRACE("token for " + t.name);
    const bool restricted = !t.domains.empty();
    const int64_t n = weight(t.admitted);
    auto ok = [&](const std::string& target) {
      auto a = get(target, t.token);
      EXPECT_EQ(a.status, 200) << target << ": " << a.body;
      return a.body;
    };

    EXPECT_EQ(numberOf(ok("/api/v1/overview?" + kWindow), "total_requests"), n);
    const std::string traces = ok("/api/v1/traces?limit=100&" + kWindow);
    EXPECT_EQ(valuesOf(traces, "host"), t.admitted);
    EXPECT_EQ(numberOf(traces, "count"), n);
    EXPECT_EQ(valuesOf(ok("/api/v1/domains?" + kWindow), "host"), t.admitted);
    EXPECT_EQ(valuesOf(ok("/api/v1/queries/slow?limit=100"), "host"), t.admitted);
    EXPECT_EQ(valuesOf(ok("/api/v1/queries/frequent?limit=100"), "host"), t.admitted);
    EXPECT_EQ(numberOf(ok("/api/v1/timeseries?bucket=86400&" + kWindow), "reqs"),
              n == 0 ? -1 : n);  // no point at all without traces
    const std::string versions = ok("/api/v1/php-versions?" + kWindow);
    EXPECT_EQ(numberOf(versions, "request_count"), n == 0 ? -1 : n);
    Hosts by_component;
    for (const std::string& c : valuesOf(ok("/api/v1/components?" + kWindow), "name")) {
      by_component.insert(kHosts.at(static_cast<size_t>(std::stoi(c.substr(9)))));
    }
    EXPECT_EQ(by_component, t.admitted);
    EXPECT_EQ(valuesOf(ok("/api/v1/alerts?ack=1"), "domain"), t.admitted);
    EXPECT_EQ(numberOf(ok("/api/v1/alerts/count"), "count"),
              static_cast<int64_t>(t.admitted.size()));

    // One trace of each host: host i's first trace has id 2^i.
    for (size_t i = 0; i < kHosts.size(); i++) {
      const std::string id = std::to_string(int64_t{1} << i);
      auto a = get("/api/v1/traces/" + id, t.token);
      if (t.admitted.count(kHosts[i]) != 0) {
        EXPECT_EQ(a.status, 200) << kHosts[i];
      } else {  // as for an id that does not exist: no tenant learns which ids do
        EXPECT_EQ(a.status, 404) << kHosts[i];
        EXPECT_EQ(a.body, get("/api/v1/traces/999999", t.token).body);
      }
    }

    // A domain named in the path or the query: refused unless admitted, and then only the
    // admitted hosts containing it are counted.
    for (const auto& [name, hosts] : t.named) {
      SCOPED_TRACE("named " + name);
      auto stats = get("/api/v1/domains/" + name + "/stats?" + kWindow, t.token);
      auto diag = get("/api/v1/diagnostics/" + name + "?" + kWindow, t.token);
      auto report = get("/api/v1/diagnostics/" + name + "/report?" + kWindow, t.token);
      auto aggs = get("/api/v1/aggregates?domain=" + name + "&" + kWindow, t.token);
      if (!hosts) {
        for (const HttpAnswer* a : {&stats, &diag, &report, &aggs}) {
          EXPECT_EQ(a->status, 403) << a->body;
          EXPECT_EQ(a->body, "{\"error\":\"domain not in your allowed list\"}\n");
        }
        continue;
      }
      EXPECT_EQ(numberOf(stats.body, "requests"), weight(*hosts)) << stats.body;
      EXPECT_EQ(numberOf(diag.body, "trace_count"), weight(*hosts)) << diag.body;
      EXPECT_EQ(report.status, 200);
      // Aggregates name one host exactly.
      const bool is_host = std::find(kHosts.begin(), kHosts.end(), name) != kHosts.end();
      EXPECT_EQ(valuesOf(aggs.body, "Host"), is_host ? Hosts{name} : Hosts{}) << aggs.body;
    }

    // Without a named domain: a token of one domain gets that domain, an admin everything.
    auto diag = get("/api/v1/diagnostics?" + kWindow, t.token);
    auto aggs = get("/api/v1/aggregates?" + kWindow, t.token);
    EXPECT_EQ(diag.status, 200);
    EXPECT_EQ(aggs.status, 200);
    if (restricted) {
      EXPECT_EQ(numberOf(diag.body, "trace_count"), n) << diag.body;
      EXPECT_EQ(valuesOf(aggs.body, "Host"),
                t.admitted.empty() ? Hosts{} : Hosts{t.domains}) << aggs.body;
    } else {
      EXPECT_EQ(numberOf(diag.body, "trace_count"), weight(t.admitted));
      EXPECT_EQ(valuesOf(aggs.body, "Host"), t.admitted);
    }

    // Users span tenants.
    EXPECT_EQ(get("/api/v1/users?" + kWindow, t.token).status, restricted ? 403 : 200);
    EXPECT_EQ(get("/api/v1/users/1000?" + kWindow, t.token).status, restricted ? 403 : 200);
  }

  // Acknowledging an alert needs its domain admitted (alert i is host i's); the admin goes
  // last so that the others' attempts find the alerts still open.
  for (const Tenant& t : *tenants_) {
    if (t.domains.empty()) continue;
    SCOPED_TRACE("token for " + t.name);
    for (size_t i = 0; i < kHosts.size(); i++) {
      auto a = call("POST", "/api/v1/alerts/" + std::to_string(i + 1) + "/ack", t.token);
      EXPECT_EQ(a.status, t.admitted.count(kHosts[i]) != 0 ? 200 : 403) << kHosts[i];
    }
  }
  const Tenant& admin = tenants_->front();
  EXPECT_EQ(numberOf(get("/api/v1/alerts/count", admin.token).body, "count"), 2);  // not acked
}

// The traces of a batch, one per host, with a URI of their own and a time long past (outside
// the windows of the other tests).
std::string batchOfEveryHost(const std::string& uri) {
  std::string body = "[";
  for (size_t i = 0; i < kHosts.size(); i++) {
    if (i > 0) body += ",";
    body += R"({"ts":1000000000,"id":")" + uri.substr(1) + std::to_string(i) + R"(","host":")" +
            kHosts[i] + R"(","method":"GET","uri":")" + uri + R"(","status":200,"duration_ms":1})";
  }
  return body + "]";
}

// A NUL byte ends a name for SQLite, so that "x%00" would stand for every host containing "x"
// and "%00" for every host: such a domain is refused, in the path and in the parameter.
TEST_F(TenantTest, ADomainWithANulByteIsRefused) {
  for (const Tenant& t : *tenants_) {
    SCOPED_TRACE("token for " + t.name);
    for (const std::string& target : std::vector<std::string>{
             "/api/v1/domains/%00/stats?" + kWindow, "/api/v1/domains/example.com%00x/stats",
          "/api/v1/diagnostics/%00?" + kWindow, "/api/v1/diagnostics/%00/report",
          "/api/v1/traces?domain=%00&" + kWindow, "/api/v1/domains?domain=e%00&" + kWindow,
          "/api/v1/aggregates?domain=%00", "/api/v1/components?domain=%00&" + kWindow,
          "/api/v1/overview?domain=%00"}) {
      auto a = get(target, t.token);
      EXPECT_EQ(a.status, 400) << target << ": " << a.body;
      EXPECT_EQ(a.body, "{\"error\":\"invalid domain: it holds a NUL byte\"}\n") << target;
    }
  }
}

// Batch ids belong to their sender: one tenant's id does not make another's batch a duplicate,
// so no tenant can have another's traces thrown away, while each one's retries stay duplicates.
TEST_F(TenantTest, TwoTokensUseTheSameBatchIdAndBothBatchesAreStored) {
  const Tenant& admin = tenants_->front();
  const Tenant& example = (*tenants_)[1];
  const std::string other = RunCli({"token", "-secret", kSecret, "-sub", "other", "-role", "user",
                                    "-domains", "example.com"})
                                .out;
  ASSERT_FALSE(other.empty());
  const std::string other_token = other.substr(0, other.size() - 1);
  // Two traces of hosts every sender here may store, long ago (outside the other windows).
  auto envelope = [](const std::string& uri) {
    std::string traces;
    for (const char* host : {"example.com", "a.example.com"}) {
      traces += std::string(traces.empty() ? "" : ",") + R"({"ts":1000000000,"host":")" + host +
                R"(","method":"GET","uri":")" + uri + R"(","status":200,"duration_ms":1})";
    }
    return R"({"batch_id":"wp-7f3a-566365","traces":[)" + traces + "]}";
  };
  // The first sender claims the id with an empty batch; every other sender's real batch under
  // that id is still stored, and each one's retry is its own duplicate.
  auto first = call("POST", "/api/v1/ingest", example.token,
                    R"({"batch_id":"wp-7f3a-566365","traces":[]})");
  ASSERT_EQ(first.status, 202) << first.body;
  const struct {
    const char* who;
    std::string token, uri;
    int64_t accepted;
  } senders[] = {
      {"admin", admin.token, "/same-id-admin", 2},
      {"another subject with the same domains", other_token, "/same-id-other", 2},
  };
  for (const auto& s : senders) {
    SCOPED_TRACE(s.who);
    auto a = call("POST", "/api/v1/ingest", s.token, envelope(s.uri));
    ASSERT_EQ(a.status, 202) << a.body;
    EXPECT_EQ(numberOf(a.body, "accepted"), s.accepted) << a.body;
    EXPECT_EQ(a.body.find("duplicate"), std::string::npos) << a.body;
    const std::string all = get("/api/v1/traces?limit=1000&window=100000000", admin.token).body;
    EXPECT_EQ(static_cast<int64_t>(valuesOf(all, "uri").count(s.uri)), 1);
    auto retry = call("POST", "/api/v1/ingest", s.token, envelope(s.uri));
    EXPECT_EQ(numberOf(retry.body, "accepted"), 0) << retry.body;
    EXPECT_NE(retry.body.find("\"duplicate\":true"), std::string::npos) << retry.body;
  }
  auto again = call("POST", "/api/v1/ingest", example.token,
                    R"({"batch_id":"wp-7f3a-566365","traces":[]})");
  EXPECT_NE(again.body.find("\"duplicate\":true"), std::string::npos) << again.body;
}

TEST_F(TenantTest, LiveStreamShowsExactlyTheAdmittedHosts) {
  std::vector<std::unique_ptr<WsClient>> streams;
  for (const Tenant& t : *tenants_) {
    streams.push_back(std::make_unique<WsClient>(api_->port(), "/ws/traces?token=" + t.token));
    ASSERT_TRUE(streams.back()->Open()) << t.name << ": " << streams.back()->Body();
  }
  const Tenant& admin = tenants_->front();
  auto posted = call("POST", "/api/v1/ingest", admin.token, batchOfEveryHost("/live"));
  ASSERT_EQ(posted.status, 202) << posted.body;
  for (size_t k = 0; k < tenants_->size(); k++) {
    const Tenant& t = (*tenants_)[k];
    SCOPED_TRACE("token for " + t.name);
    Hosts seen;
    // The admin's stream gets every trace first; by then the others' are on their way too.
    const auto wait = k == 0 ? std::chrono::seconds(20) : std::chrono::seconds(2);
    for (size_t got = 0; got < kHosts.size(); got++) {
      auto msg = streams[k]->Read(std::chrono::duration_cast<std::chrono::milliseconds>(wait));
      if (!msg) break;
      for (const std::string& h : valuesOf(*msg, "host")) seen.insert(h);
      if (k != 0 && seen.size() == t.admitted.size()) break;
    }
    EXPECT_EQ(seen, t.admitted);
  }
}

TEST_F(TenantTest, RestrictedIngestStoresOnlyAdmittedHosts) {
  const Tenant& admin = tenants_->front();
  for (const Tenant& t : *tenants_) {
    SCOPED_TRACE("token for " + t.name);
    const std::string uri = "/in-" + std::to_string(&t - tenants_->data());
    auto a = call("POST", "/api/v1/ingest", t.token, batchOfEveryHost(uri));
    ASSERT_EQ(a.status, 202) << a.body;
    EXPECT_EQ(numberOf(a.body, "accepted"), static_cast<int64_t>(t.admitted.size()));
    EXPECT_EQ(numberOf(a.body, "dropped"),
              static_cast<int64_t>(kHosts.size() - t.admitted.size()));
    const std::string all = get("/api/v1/traces?limit=1000&window=100000000", admin.token).body;
    Hosts stored;
    const std::regex re("\"host\":\"([^\"]*)\",\"method\":\"GET\",\"uri\":\"" + uri + "\"");
    for (auto it = std::sregex_iterator(all.begin(), all.end(), re); it != std::sregex_iterator();
         ++it) {
      stored.insert((*it)[1]);
    }
    EXPECT_EQ(stored, t.admitted);
  }
  auto health = Http(api_->port(), "GET", "/api/v1/health");
  EXPECT_EQ(numberOf(health.body, "dropped"), 2 + 5 + 5);
}

}  // namespace
}  // namespace apitest
