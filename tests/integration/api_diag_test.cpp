// The alert, diagnostics, report and health endpoints of the api command on loopback, over the
// API fixture and a few stored alerts, with admin and domain-restricted tokens.
#include <gtest/gtest.h>

#include <memory>

#include "api_client.h"
#include "api_process.h"
#include "cli_env.h"
#include "storage/storage.h"
#include "temp_dir.h"

namespace apitest {
namespace {

using clitest::kBinary;
using clitest::RunCli;

// The server and the token command get the same secret, so the server accepts the tokens made
// here.
constexpr const char* kSecret = "diag-secret";
// A window wide enough to reach the fixture's traces; with the default of 60 minutes the
// diagnostics find none of them.
const std::string kAll = "window=100000000";

// Alerts 1..5: shop (critical, newest), example.com:8080 (warning), other.net (warning),
// server-wide (critical), shop (warning, acknowledged).
class ApiDiagTest : public ::testing::Test {
 protected:
  // Builds one database and starts one server for the whole suite, so a change made by one test is
  // seen by those after it.
  static void SetUpTestSuite() {
    dir_ = new testsupport::TempDir();
    db_ = dir_->File("traces.db");
    auto r = RunCli({"import", "-f", clitest::kFixtures + "/api.jsonl", "-s", db_});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    {
      auto store = storage::OpenStorage(db_);
      ASSERT_TRUE(store.Ok());
      // Created falls as the insertion order rises, so the newest-first order of the answers is
      // also the ascending order of ids, which keeps the expected lists easy to read.
      const struct {
        std::string severity, domain;
        int64_t created;
      } alerts[] = {{"critical", "shop.example.com", 500}, {"warning", "example.com:8080", 400},
                    {"warning", "other.net", 300},         {"critical", "", 200},
                    {"warning", "shop.example.com", 100}};
      for (const auto& a : alerts) {
        storage::AlertEvent e;
        e.RuleName = "slow_avg";
        e.Severity = a.severity;
        e.Metric = "avg_duration";
        e.CurrentValue = 2500.5;
        e.ThresholdValue = 2000;
        e.Domain = a.domain;
        e.Message = "Average response time on " + a.domain;
        e.CreatedAt = a.created;
        ASSERT_TRUE((*store)->StoreAlert(e).Ok());
      }
      // Relies on ids being given out from 1 in insertion order: the fifth alert is the last one
      // stored above.
      ASSERT_TRUE((*store)->AcknowledgeAlert(5).Ok());
      // The store is closed before the server opens the same file, so the setup holds no
      // connection while the tests run.
      ASSERT_TRUE((*store)->Close().Ok());
    }
    server_ = new ApiProcess(db_, kSecret);
    // An admin token without domains is the unrestricted caller in the tests below.
    admin_ = token("admin", "");
  }
  static void TearDownTestSuite() {
    // The server goes first, because its database lies in the directory that is removed next.
    delete server_;
    delete dir_;
  }
  static std::string token(const std::string& role, const std::string& domains) {
    std::vector<std::string> args{"token", "-secret", kSecret, "-sub", "u", "-role", role};
    // Without domains the flag is left out altogether instead of being passed with an empty value.
    if (!domains.empty()) args.insert(args.end(), {"-domains", domains});
    auto t = RunCli(args);
    EXPECT_EQ(t.exit_code, 0) << t.err;
    // Cuts the line end that the command prints after the token; left in, it would break the
    // Authorization header in two.
    return t.out.substr(0, t.out.size() - 1);
  }
  static HttpAnswer call(const std::string& method, const std::string& target, const std::string& tok) {
    return Http(server_->port(), method, target, {{"Authorization", "Bearer " + tok}});
  }
  // The acknowledged flag of every alert, in id order.
  static std::string ackState() {
    // Reads the database directly and not through the server, so the test sees what was stored and
    // not just what the answer claims.
    auto store = storage::OpenStorage(db_);
    EXPECT_TRUE(store.Ok());
    std::string s;
    // Asks for acknowledged alerts as well, with a limit far above the five stored.
    auto all = (*store)->GetAlerts(100, true, "");
    EXPECT_TRUE(all.Ok());
    // Alerts come newest first from the store; the map puts them in id order, so the character at
    // index 0 belongs to alert 1. After the setup the text is "00001".
    std::map<int64_t, bool> byId;
    for (const auto& a : *all) byId[a.ID] = a.Acknowledged;
    for (const auto& [id, ack] : byId) s += ack ? '1' : '0';
    (void)(*store)->Close();
    return s;
  }

  static inline testsupport::TempDir* dir_ = nullptr;
  static inline std::string db_;
  static inline ApiProcess* server_ = nullptr;
  static inline std::string admin_;
};

// The ids in an alerts answer, in order.
std::string ids(const std::string& body) {
  std::string out;
  // Each alert object is found by its opening key, so no JSON parser is needed. Searching on from
  // p + 1 passes the match just handled.
  for (size_t p = body.find("{\"id\":"); p != std::string::npos; p = body.find("{\"id\":", p + 1)) {
    if (!out.empty()) out += ",";
    // The opening {"id": has 6 characters, so the number runs from p + 6 to the next comma:
    // {"id":12,"rule_name" gives 12.
    out += body.substr(p + 6, body.find(',', p) - p - 6);
  }
  return out;
}

// Expects alert 5 alone to be acknowledged, so it has to run before the Acknowledgement test,
// which changes the shared database. Tests run in the order of definition unless shuffled.
TEST_F(ApiDiagTest, AlertListAndCount) {
  // This token reaches alerts 1, 2 and 5: an allowed domain takes in its subdomains and the same
  // name with a port, but not the server-wide alert 4.
  const std::string shop = token("user", "example.com");
  // Naming the subdomain leaves out example.com:8080, so alerts 1 and 3 remain.
  const std::string two = token("user", "shop.example.com,other.net");
  const struct {
    std::string name, token, target, ids;
    std::string count;  // the "count" of the answer
  } cases[] = {
      {"unacknowledged, newest first", admin_, "/api/v1/alerts", "1,2,3,4", "4"},
      {"ack=1 includes acknowledged", admin_, "/api/v1/alerts?ack=1", "1,2,3,4,5", "5"},
      {"ack=2 is like 0", admin_, "/api/v1/alerts?ack=2", "1,2,3,4", "4"},
      {"severity exact", admin_, "/api/v1/alerts?severity=critical", "1,4", "2"},
      {"severity no match", admin_, "/api/v1/alerts?severity=Critical", "", "0"},
      {"limit", admin_, "/api/v1/alerts?limit=2&ack=1", "1,2", "2"},
      {"restricted: the domain's hosts, no server-wide", shop, "/api/v1/alerts?ack=1", "1,2,5", "3"},
      {"restricted: severity too", shop, "/api/v1/alerts?severity=warning", "2", "1"},
      {"restricted: two domains", two, "/api/v1/alerts?limit=-1", "1,3", "2"},
      {"restricted: limit", two, "/api/v1/alerts?limit=1", "1", "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = call("GET", c.target, c.token);
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(ids(a.body), c.ids);
    // An empty list is written as null and not as [], and the whole body is compared to pin that
    // down.
    if (c.ids.empty()) {
      EXPECT_EQ(a.body, "{\"alerts\":null,\"count\":0}\n");
    } else {
      // Looking for the end of the list together with the count and the closing line end ties the
      // number to the answer itself, not to a field within an alert.
      EXPECT_NE(a.body.find("],\"count\":" + c.count + "}\n"), std::string::npos) << a.body;
    }
  }
  auto one = call("GET", "/api/v1/alerts?ack=1&limit=5", admin_);
  EXPECT_NE(one.body.find("{\"id\":5,\"rule_name\":\"slow_avg\",\"severity\":\"warning\",\"metric\":\"avg_duration\","
                          "\"current_value\":2500.5,\"threshold_value\":2000,\"domain\":\"shop.example.com\","
                          "\"message\":\"Average response time on shop.example.com\",\"created_at\":100,"
                          "\"acknowledged\":true,\"ack_at\":"),
            std::string::npos)
      << one.body;
  // The object closes right after the flag, which shows that an unacknowledged alert carries no
  // ack_at.
  EXPECT_NE(one.body.find("\"created_at\":500,\"acknowledged\":false}"), std::string::npos);

  // The count covers unacknowledged alerts: 4 of 5 for the admin, and alerts 1 and 2 for the
  // restricted token, whose alert 5 is already acknowledged.
  EXPECT_EQ(call("GET", "/api/v1/alerts/count", admin_).body, "{\"count\":4}\n");
  EXPECT_EQ(call("GET", "/api/v1/alerts/count", shop).body, "{\"count\":2}\n");
  EXPECT_EQ(call("GET", "/api/v1/alerts/count", token("user", "nothing.test")).body, "{\"count\":0}\n");
}

TEST_F(ApiDiagTest, Acknowledgement) {
  const std::string other = token("user", "other.net");
  const std::string shop = token("user", "example.com");
  // The cases build on one another, so the starting state is checked first; a different one would
  // make each later expectation misleading.
  ASSERT_EQ(ackState(), "00001");
  // The second id is 2 to the power of 63, one more than an int64 can hold. An unknown id gets the
  // same 403 as another domain's alert when the token is restricted, while an admin gets a plain
  // ok.
  const struct {
    std::string name, token, id;
    int status;
    std::string body, state;  // the answer, and the flags afterwards
  } cases[] = {
      {"not a number", admin_, "abc", 400, "{\"error\":\"invalid alert id\"}\n", "00001"},
      {"too big", admin_, "9223372036854775808", 400, "{\"error\":\"invalid alert id\"}\n", "00001"},
      {"unknown, unrestricted", admin_, "999999", 200, "{\"ok\":true,\"id\":999999}\n", "00001"},
      {"unknown, restricted", other, "999999", 403, "{\"error\":\"domain not in your allowed list\"}\n", "00001"},
      {"outside the token's domains", other, "1", 403, "{\"error\":\"domain not in your allowed list\"}\n", "00001"},
      {"server-wide alert, restricted", shop, "4", 403, "{\"error\":\"domain not in your allowed list\"}\n", "00001"},
      {"inside", other, "3", 200, "{\"ok\":true,\"id\":3}\n", "00101"},
      {"already acknowledged", shop, "5", 200, "{\"ok\":true,\"id\":5}\n", "00101"},
      {"admin, server-wide", admin_, "4", 200, "{\"ok\":true,\"id\":4}\n", "00111"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = call("POST", "/api/v1/alerts/" + c.id + "/ack", c.token);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.body);
    // Checked after refused requests too, to show that they changed nothing.
    EXPECT_EQ(ackState(), c.state);
  }
}

TEST_F(ApiDiagTest, Diagnostics) {
  // With one allowed domain, a request that names none is answered for that domain.
  const std::string one = token("user", "example.com");
  // With two there is no single domain to fall back on, so a request that names none is refused.
  const std::string two = token("user", "example.com,other.net");
  // The counts come from the fixture: 30 traces in all, 23 for example.com with its subdomains, 20
  // of these for shop.example.com and 2 for other.net. An answer without traces has a different
  // shape, with window_min in place of window_minutes.
  const struct {
    std::string name, token, target;
    int status;
    std::string want;  // exact when it ends in a newline, else a substring
  } cases[] = {
      {"all domains", admin_, "/api/v1/diagnostics?" + kAll, 200,
       "{\"domain\":\"\",\"window_minutes\":100000000,\"trace_count\":30,\"findings\":"},
      {"all domains summary", admin_, "/api/v1/diagnostics?" + kAll, 200, "\"summary\":\"All domains: "},
      {"domain in the path", admin_, "/api/v1/diagnostics/example.com?" + kAll, 200,
       "{\"domain\":\"example.com\",\"window_minutes\":100000000,\"trace_count\":23,"},
      {"domain as a parameter", admin_, "/api/v1/diagnostics?domain=other.net&" + kAll, 200,
       "{\"domain\":\"other.net\",\"window_minutes\":100000000,\"trace_count\":2,"},
      {"the path wins", admin_, "/api/v1/diagnostics/other.net?domain=example.com&" + kAll, 200,
       "\"trace_count\":2,"},
      {"no traces", admin_, "/api/v1/diagnostics/example.com", 200,
       "{\"domain\":\"example.com\",\"window_min\":60,\"trace_count\":0,\"findings\":[],\"health_score\":100,"
       "\"summary\":\"No traces found for the specified domain and time window.\"}\n"},
      {"negative window", admin_, "/api/v1/diagnostics?window=-5", 200,
       "{\"domain\":\"\",\"window_min\":-5,\"trace_count\":0,\"findings\":[],"},
      {"restricted default domain", one, "/api/v1/diagnostics?" + kAll, 200,
       "{\"domain\":\"example.com\",\"window_minutes\":100000000,\"trace_count\":23,"},
      {"restricted, several domains", two, "/api/v1/diagnostics?" + kAll, 403,
       "{\"error\":\"specify a domain from your allowed list\"}\n"},
      {"restricted, outside", one, "/api/v1/diagnostics/other.net?" + kAll, 403,
       "{\"error\":\"domain not in your allowed list\"}\n"},
      {"restricted, contained", one, "/api/v1/diagnostics/shop.example.com?" + kAll, 200, "\"trace_count\":20,"},
      // Being part of an allowed name is not enough: "com" is not below example.com.
      {"restricted, short name", one, "/api/v1/diagnostics/com?" + kAll, 403,
       "{\"error\":\"domain not in your allowed list\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = call("GET", c.target, c.token);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.Header("content-type"), "application/json");
    // Expected texts with a final line end are whole bodies; the others are fragments, since the
    // findings in between are not spelled out here.
    if (c.want.back() == '\n') {
      EXPECT_EQ(a.body, c.want);
    } else {
      EXPECT_NE(a.body.find(c.want), std::string::npos) << a.body;
    }
  }
  // A finding as JSON: its keys in order, evidence present.
  auto a = call("GET", "/api/v1/diagnostics/example.com?" + kAll, admin_);
  EXPECT_NE(a.body.find("{\"rule\":\"n1_queries\",\"severity\":\""), std::string::npos) << a.body;
  EXPECT_NE(a.body.find("\",\"impact\":\""), std::string::npos);
  EXPECT_NE(a.body.find("\"evidence\":[\""), std::string::npos);
}

TEST_F(ApiDiagTest, ReportDownload) {
  // Format names are matched exactly: HTML in capitals and the unknown txt both fall back to
  // Markdown, as does a missing format.
  const struct {
    std::string query, type, ext, starts;
  } cases[] = {
      {"", "text/markdown; charset=utf-8", "md", "# Vembra Diagnostic Report — example.com\n"},
      {"&format=md", "text/markdown; charset=utf-8", "md", "# Vembra"},
      {"&format=markdown", "text/markdown; charset=utf-8", "md", "# Vembra"},
      {"&format=txt", "text/markdown; charset=utf-8", "md", "# Vembra"},
      {"&format=text", "text/plain; charset=utf-8", "txt", "Vembra Diagnostic Report — example.com\n"},
      {"&format=html", "text/html; charset=utf-8", "html", "<!doctype html>\n"},
      {"&format=HTML", "text/markdown; charset=utf-8", "md", "# Vembra"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto a = call("GET", "/api/v1/diagnostics/example.com/report?" + kAll + c.query, admin_);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.Header("content-type"), c.type);
    EXPECT_EQ(a.Header("content-disposition"), "attachment; filename=\"vembra-report-example.com." + c.ext + "\"");
    // A search backwards from position 0 can match only at the very start, so this tests the
    // prefix without scanning the body.
    EXPECT_EQ(a.body.rfind(c.starts, 0), 0u) << a.body.substr(0, 100);
  }
  auto anon = call("GET", "/api/v1/diagnostics/example.com/report?format=html&anonymize=1&" + kAll, admin_);
  // The name must be gone from the whole document, not just from its title.
  EXPECT_EQ(anon.body.find("example.com"), std::string::npos);
  // The replacement works inside longer names as well: shop.example.com turns into "shop.the
  // site".
  EXPECT_NE(anon.body.find("shop.the site"), std::string::npos);
  // The value true does not switch anonymizing on, so the title still carries the name.
  auto named = call("GET", "/api/v1/diagnostics/example.com/report?format=html&anonymize=true&" + kAll, admin_);
  EXPECT_NE(named.body.find("<h1>Performance report — example.com</h1>"), std::string::npos);

  // No traces: the rules still run over nothing.
  auto empty = call("GET", "/api/v1/diagnostics/nowhere.test/report?format=text", admin_);
  EXPECT_NE(empty.body.find("nowhere.test looks healthy! No issues detected in 0 requests.\n"), std::string::npos);
  // A quote or line end in the name cannot leave the header's file name.
  auto odd = call("GET", "/api/v1/diagnostics/a%22b%0d%0aX-Evil:%201/report", admin_);
  EXPECT_EQ(odd.status, 200);
  // The path decodes to a quote, a carriage return, a line feed and a space among other
  // characters; these four become underscores, while the colon stays.
  EXPECT_EQ(odd.Header("content-disposition"), "attachment; filename=\"vembra-report-a_b__X-Evil:_1.md\"");
  // Had the line end reached the header unchanged, the client would have parsed the rest as a
  // header of its own.
  EXPECT_EQ(odd.Header("x-evil"), "");

  auto outside = call("GET", "/api/v1/diagnostics/other.net/report", token("user", "example.com"));
  EXPECT_EQ(outside.status, 403);
  EXPECT_EQ(outside.body, "{\"error\":\"domain not in your allowed list\"}\n");
  // Calls Http directly, because call adds an Authorization header; without one the report answers
  // 401.
  EXPECT_EQ(Http(server_->port(), "GET", "/api/v1/diagnostics/example.com/report").status, 401);
}

TEST_F(ApiDiagTest, HealthNeedsNoToken) {
  // Sent without an Authorization header, on the same server that answers 401 for a report
  // requested this way.
  auto a = Http(server_->port(), "GET", "/api/v1/health");
  EXPECT_EQ(a.status, 200);
  // The whole body is compared, key order and version included, so a new field or version number
  // needs a change here. The ingest counters are 0 although 30 traces are stored, since those came
  // in through the import command and not through this server.
  EXPECT_EQ(a.body,
            "{\"auth_enabled\":true,\"cloud\":{\"enabled\":false,\"connected\":false,\"auth_failed\":false,"
            "\"plan_exhausted\":false,\"last_send_at\":0,\"last_status\":0,\"trace_sample_rate\":0,"
            "\"sent_traces\":0,\"sent_aggregates\":0,\"dropped_traces\":0,\"dropped_quota\":0,"
            "\"buffered_files\":0,\"buffered_bytes\":0,\"pending_traces\":0,\"sites\":0,\"control_messages\":0},"
            "\"ingest\":{\"batches\":0,\"traces\":0,\"dropped\":0,\"duplicates\":0,\"rejected\":0},"
            "\"otlp\":{\"enabled\":false},\"status\":\"ok\",\"traces\":30,\"version\":\"0.15.8\"}\n");
}

}  // namespace
}  // namespace apitest
