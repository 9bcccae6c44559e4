// A collector without a secret as a web page would try it through the operator's browser:
// Host names (DNS rebinding), cross-origin and form-shaped writes, live-stream upgrades, no
// CORS; the same requests with a secret; tokens kept out of the log; the startup warning.
#include "api/net_policy.h"

#include <gtest/gtest.h>

#include "api/api.h"
#include "api/middleware.h"
#include "log_capture.h"
#include "temp_dir.h"

namespace api {
namespace {

// One request and the answer expected for it. An empty string leaves a header out, so a row names
// just the headers that matter to it. upgrade and fetch_site come last with defaults, which lets
// the rows that need neither stop at want.
struct PolicyCase {
  const char* name;
  const char* method;
  const char* host;  // "" leaves the header out, as for the others
  const char* origin;
  const char* content_type;
  int want;  // 0: passes
  const char* upgrade = "";
  const char* fetch_site = "";
};

// Turns a row into a request with a fixed path, so that outcomes differ by method and headers
// alone. There is no query, hence path and target are the same.
Request request(const PolicyCase& c) {
  Request r;
  r.method = c.method;
  r.path = r.target = "/api/v1/ingest";
  auto add = [&](const char* name, const char* value) {
    // An absent header and an empty one are different input to the policy. Skipping empty values
    // makes "" mean absent, as the rows without Host or Origin need.
    if (*value != '\0') r.headers.emplace_back(name, value);
  };
  add("Host", c.host);
  add("Origin", c.origin);
  add("Content-Type", c.content_type);
  add("Upgrade", c.upgrade);
  add("Sec-Fetch-Site", c.fetch_site);
  return r;
}

TEST(NetPolicy, WithoutSecretOnlyThisMachinesNamesAndOwnPages) {
  // false stands for no secret. The blank entry beside the real name checks that an empty item in
  // the list disturbs none of the rows below.
  const NetPolicy policy(false, {"collector.lan", " "});
  const char* h = "127.0.0.1:9191";
  const char* self = "http://127.0.0.1:9191";
  const char* json = "application/json";
  // The first rows vary Host on plain reads, the later ones vary Origin, type and fetch headers
  // with a Host that passes. A 403 there can therefore come only from the rule the row is about.
  // For example, "other port" differs from "own page posts JSON" only in 9192 against 9191.
  const PolicyCase cases[] = {
      {"IPv4 literal", "GET", h, "", "", 0},
      {"IPv6 literal", "GET", "[::1]:9191", "", "", 0},
      {"LAN address", "GET", "192.168.1.20", "", "", 0},
      {"localhost, any case, trailing dot", "GET", "LocalHost.:9191", "", "", 0},
      {"configured name", "GET", "Collector.LAN:80", "", "", 0},
      {"no Host at all", "GET", "", "", "", 0},
      {"rebound name", "GET", "evil.example:9191", "", "", 403},
      {"name ending in localhost", "GET", "localhost.evil.example", "", "", 403},
      {"configured name as a suffix", "GET", "xcollector.lan", "", "", 403},
      {"broken Host", "GET", "a:b:c", "", "", 403},
      {"cross-origin read (no CORS lets it be read)", "GET", h, "http://evil.example", "", 0},
      {"own page posts JSON", "POST", h, self, json, 0},
      {"agent posts JSON without Origin", "POST", h, "", json, 0},
      {"agent posts without a type", "POST", h, "", "", 0},
      {"own origin on the default port", "POST", "127.0.0.1", "http://127.0.0.1", json, 0},
      {"foreign page posts", "POST", h, "http://evil.example:8000", json, 403},
      {"opaque origin", "POST", h, "null", json, 403},
      {"other port", "POST", h, "http://127.0.0.1:9192", json, 403},
      {"other scheme", "POST", "127.0.0.1", "https://127.0.0.1", json, 403},
      {"same address, other name", "POST", h, "http://localhost:9191", json, 403},
      {"text/plain", "POST", h, "", "text/plain;charset=UTF-8", 403},
      {"text/plain from the own page", "POST", h, self, "Text/Plain", 403},
      {"url-encoded form", "POST", h, "", "application/x-www-form-urlencoded", 403},
      {"multipart form", "DELETE", h, "", "multipart/form-data; boundary=x", 403},
      {"cross-site fetch without Origin", "POST", h, "", json, 403, "", "cross-site"},
      {"same-site is another origin too", "POST", h, "", json, 403, "", "same-site"},
      {"same-origin fetch", "POST", h, self, json, 0, "", "same-origin"},
      {"stream from a foreign page", "GET", h, "http://evil.example", "", 403, "websocket"},
      {"stream from the own page", "GET", h, self, "", 0, "WebSocket"},
      {"stream from a tool", "GET", h, "", "", 0, "websocket"},
      {"preflight", "OPTIONS", h, "http://evil.example", "text/plain", 0},
  };
  for (const auto& c : cases) {
    auto got = policy.Check(request(c));
    // Check returns nothing for a request that passes, which is mapped to 0 to compare with want.
    EXPECT_EQ(got ? got->status : 0, c.want) << c.name;
  }
  EXPECT_FALSE(policy.CorsOpen());
  // This machine's own names pass as well.
  for (const auto& name : MachineNames()) {
    // The row keeps just the pointer from c_str(), which is valid here because name outlives the
    // whole expression.
    EXPECT_FALSE(policy.Check(request({"own name", "GET", name.c_str(), "", "", 0})).has_value())
        << name;
  }

  // With a secret, tokens decide: none of these rules applies.
  const NetPolicy open(true, {});
  EXPECT_TRUE(open.CorsOpen());
  // The same table runs again, so the rows refused with 403 above must now pass too, even with an
  // empty list of names.
  for (const auto& c : cases) EXPECT_FALSE(open.Check(request(c)).has_value()) << c.name;
}

// Two APIs over one store, one without a secret and one with it, so a test can send the same
// request to both and compare. Members are destroyed in reverse order: the APIs go first, then the
// store they were built on, then the directory holding its file. Keep the declarations in this
// order.
class SecretlessAPI : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = storage::OpenStorage(dir_.File("t.db"));
    // A fatal failure here also keeps the test body from running, so no test meets null pointers.
    ASSERT_TRUE(store.Ok()) << store.Err().Message();
    store_ = std::move(*store);
    open_ = NewAPI(*store_, "");
    secured_ = NewAPI(*store_, kSecret);
  }
  // Builds a request from a target as it stands on the request line. "/api/v1/ingest?token=x.y.z"
  // gives the path "/api/v1/ingest" and a query parsed from "token=x.y.z", while target keeps the
  // full text. No Host is set unless the caller passes one.
  static Request make(const std::string& method, const std::string& target,
                      const Fields& headers = {}) {
    Request r;
    r.method = method;
    r.target = target;
    // Without a '?' find gives npos, and substr then takes the whole target.
    r.path = target.substr(0, target.find('?'));
    if (target.find('?') != std::string::npos) r.query = ParseQuery(target.substr(target.find('?') + 1));
    // Loopback by default, because the API without a secret refuses ingest from outside. Tests
    // about other peers overwrite it.
    r.remote_addr = "127.0.0.1:40000";
    r.headers = headers;
    return r;
  }

  static constexpr const char* kSecret = "s3cret";
  testsupport::TempDir dir_;
  std::unique_ptr<storage::Storage> store_;
  std::unique_ptr<API> open_, secured_;
};

// Both methods are tried because a preflight and a plain read could get their CORS headers on
// different paths. The API with a secret serves as the control: it shows that the headers are
// missing for want of a secret, not because of the request.
TEST_F(SecretlessAPI, NoCorsWithoutSecretAndCorsAsBeforeWithOne) {
  for (const char* method : {"GET", "OPTIONS"}) {
    Request r = make(method, "/api/v1/traces", {{"Origin", "http://evil.example"}});
    Response resp = open_->Serve(r);
    EXPECT_EQ(resp.Header("Access-Control-Allow-Origin"), "") << method;
    EXPECT_EQ(resp.Header("Access-Control-Allow-Methods"), "") << method;
    Request s = make(method, "/api/v1/traces", {{"Origin", "http://evil.example"}});
    resp = secured_->Serve(s);
    EXPECT_EQ(resp.Header("Access-Control-Allow-Origin"), "*") << method;
    EXPECT_EQ(resp.Header("Access-Control-Allow-Methods"), "GET, POST, OPTIONS") << method;
  }
  // A refusal of the rules is a JSON error like any other.
  Request post = make("POST", "/api/v1/ingest", {{"Content-Type", "text/plain"}});
  post.body = "[{\"host\":\"a.org\",\"uri\":\"/\"}]";
  Response resp = open_->Serve(post);
  EXPECT_EQ(resp.status, 403);
  EXPECT_EQ(resp.body,
            "{\"error\":\"content type \\\"text/plain\\\" refused without a secret: send "
            "application/json\"}\n");
  // The refused post counts neither as a rejected batch nor as an accepted one: it was stopped
  // before the ingest counters.
  EXPECT_EQ(open_->Ingest().rejected.load() + open_->Ingest().batches.load(), 0);

  // Names added by the operator pass.
  Request named = make("GET", "/api/v1/auth/status", {{"Host", "stats.example:9191"}});
  EXPECT_EQ(open_->Serve(named).status, 403);
  // The same request goes from 403 to 200 with nothing changed but this list, so the new names
  // must apply to an API already in use. The name is given without a port and still matches
  // "stats.example:9191".
  open_->SetAllowedHosts({"stats.example"});
  EXPECT_EQ(open_->Serve(named).status, 200);
}

// What the server asks before reading a body: the rules and the route's guard, and nothing
// for what only the handler can decide.
TEST_F(SecretlessAPI, ScreenRefusesFromTheHeaderAlone) {
  // Each row picks its API by pointer and gives the peer address, since without a secret the
  // address decides as well. The unknown path under the API expects 401, while "/nowhere" expects
  // 0 and is left to the handler.
  const struct {
    const char* name;
    API* api;
    std::string method, target, remote;
    Fields headers;
    int want;  // 0: go on and read the body
  } cases[] = {
      {"ingest without token", secured_.get(), "POST", "/api/v1/ingest", "10.0.0.5:1", {}, 401},
      {"ack without token", secured_.get(), "POST", "/api/v1/alerts/1/ack", "127.0.0.1:1", {}, 401},
      {"unknown path under the API", secured_.get(), "POST", "/api/v1/nothing", "127.0.0.1:1", {},
       401},
      {"ingest with a bad token", secured_.get(), "POST", "/api/v1/ingest?token=x.y.z",
       "127.0.0.1:1", {}, 401},
      {"ingest from outside without secret", open_.get(), "POST", "/api/v1/ingest", "10.0.0.5:1",
       {}, 403},
      {"ingest from a foreign page", open_.get(), "POST", "/api/v1/ingest", "127.0.0.1:1",
       {{"Origin", "http://evil.example"}}, 403},
      {"ingest from loopback", open_.get(), "POST", "/api/v1/ingest", "127.0.0.1:1", {}, 0},
      {"path no route has", open_.get(), "POST", "/nowhere", "127.0.0.1:1", {}, 0},
      {"preflight", secured_.get(), "OPTIONS", "/api/v1/ingest", "10.0.0.5:1", {}, 0},
  };
  for (const auto& c : cases) {
    Request r = make(c.method, c.target, c.headers);
    r.remote_addr = c.remote;
    // The request has no body set, so the answer can rest on the method, target, headers and
    // address only.
    auto got = c.api->Screen(r);
    EXPECT_EQ(got ? got->status : 0, c.want) << c.name;
  }
  auto token = GenerateToken(kSecret, "agent", "user", {}, 0, 0);
  ASSERT_TRUE(token.Ok());
  Request r = make("POST", "/api/v1/ingest", {{"Authorization", "Bearer " + *token}});
  r.remote_addr = "10.0.0.5:1";
  // The address that got 401 without a token passes with one: with a secret the token decides, not
  // where the peer is.
  EXPECT_FALSE(secured_->Screen(r).has_value());
}

// Names keep their spelling and only values are replaced. The encoded rows differ in depth:
// "%74oken" becomes "token" after one decoding, "%2574oken" after two and "%252574oken" after
// three. The last rows guard the other side: a longer name, a name without a value and "token=" in
// the path stay as they are.
TEST(RedactTarget, EveryTokenValueAndNothingElse) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"/ws/traces?token=abc", "/ws/traces?token=REDACTED"},
      {"/a?window=5&token=abc&limit=2", "/a?window=5&token=REDACTED&limit=2"},
      {"/a?token=abc&token=def", "/a?token=REDACTED&token=REDACTED"},
      {"/a?%74oken=abc", "/a?%74oken=REDACTED"},
      {"/a?token=", "/a?token=REDACTED"},
      {"/a?tokens=abc&xtoken=abc", "/a?tokens=abc&xtoken=abc"},
      // What was likely meant as a token is not logged either: other letter cases, control
      // bytes, another layer of percent-encoding, ";" between items, a name that cannot be
      // decoded.
      {"/a?TOKEN=abc", "/a?TOKEN=REDACTED"},
      {"/a?Token=abc&x=1", "/a?Token=REDACTED&x=1"},
      {"/a?token%00=abc", "/a?token%00=REDACTED"},
      {"/a?%00token%20=abc", "/a?%00token%20=REDACTED"},
      {"/a?%2574oken=abc", "/a?%2574oken=REDACTED"},
      {"/a?%252574oken=abc", "/a?%252574oken=REDACTED"},
      {"/a?x=1;token=abc", "/a?x=1;token=REDACTED"},
      {"/a?x=1;TOKEN=abc&y=2", "/a?x=1;TOKEN=REDACTED&y=2"},
      {"/a?token=ab;c=d&y=2", "/a?token=REDACTED&y=2"},  // the reader's value is "ab;c=d"
      {"/a?to%zzken=abc", "/a?to%zzken=REDACTED"},
      {"/a?tok=abc&en=abc", "/a?tok=abc&en=abc"},
      {"/a?token", "/a?token"},
      {"/token=abc", "/token=abc"},
      {"/a?", "/a?"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactTarget(c.in), c.out) << c.in;
}

// Sends a real token in many spellings through served, screened and refused requests, then
// searches everything logged.
TEST_F(SecretlessAPI, NoTokenReachesTheLog) {
  auto token = GenerateToken(kSecret, "me", "admin", {}, 0, 0);
  ASSERT_TRUE(token.Ok());
  // The capture must exist before the first request, or its lines would be missed.
  testsupport::LogCapture log;
  const std::string targets[] = {
      "/api/v1/overview?token=" + *token,
      "/api/v1/traces?window=5&token=" + *token + "&limit=1",
      "/api/v1/overview?%74oken=" + *token,
      "/ws/traces?token=" + *token,
      "/api/v1/nothing?token=" + *token,
      "/api/v1/overview?token=" + *token + "x",  // refused: a wrong token is still a secret
      // Near misses are refused, and their values are secrets all the same.
      "/api/v1/overview?TOKEN=" + *token,
      "/api/v1/overview?token%00=" + *token,
      "/api/v1/overview?%2574oken=" + *token,
      "/api/v1/overview?x=1;token=" + *token,
  };
  for (const auto& t : targets) {
    Request r = make("GET", t);
    (void)secured_->Serve(r);
    Request s = make("POST", t);
    (void)secured_->Screen(s);
    // The foreign Host makes the API without a secret refuse the request, so the log line of a
    // refusal is covered too.
    Request o = make("GET", t, {{"Host", "evil.example"}});
    (void)open_->Serve(o);
  }
  const std::string text = log.Text();
  // Proves that something was logged; with an empty log the search for the signature below would
  // pass for nothing.
  EXPECT_NE(text.find("token=REDACTED"), std::string::npos) << text;
  // Any long piece of the token would do; its signature is the part that must never leak.
  const std::string signature = token->substr(token->rfind('.') + 1);
  EXPECT_EQ(text.find(signature), std::string::npos) << text;
  size_t redacted = 0;
  // Adds one for each line with a match, however many it holds. It looks for "=REDACTED" without
  // the name because rows such as "TOKEN" and "token%00" keep their own spelling.
  for (const auto& line : log.Lines()) redacted += line.find("=REDACTED") != std::string::npos;
  // Ten targets, each served by both APIs, make at least 20 lines. The Screen calls are not
  // counted on, hence "at least".
  EXPECT_GE(redacted, 2 * std::size(targets));  // every request served was logged
}

TEST(ExposureWarning, OnlyBeyondLoopbackWithoutSecret) {
  const struct {
    const char* addr;
    bool secret;
    bool warns;
  } cases[] = {
      {":9191", false, true},           {"0.0.0.0:9191", false, true},
      {"[::]:9191", false, true},       {"192.168.1.5:9191", false, true},
      {"collector.lan:9191", false, true}, {"127.0.0.1:9191", false, false},
      {"127.1.2.3:80", false, false},   {"[::1]:9191", false, false},
      {"localhost:9191", false, false}, {":9191", true, false},
  };
  for (const auto& c : cases) {
    std::string w = ExposureWarning(c.addr, c.secret);
    EXPECT_EQ(!w.empty(), c.warns) << c.addr;
    // The warning must quote the address as configured, so the operator can tell which setting it
    // is about.
    if (c.warns) {
      EXPECT_NE(w.find(c.addr), std::string::npos) << w;
    }
  }
  // Names are split at commas and trimmed, and empty items are dropped, so stray commas never
  // yield an empty host name.
  EXPECT_EQ(SplitNames(" a.example, ,b.example,,"),
            (std::vector<std::string>{"a.example", "b.example"}));
}

}  // namespace
}  // namespace api
