// Token extraction, the guards, the restriction helpers, the loopback test and the lenient
// query readers with the window rule.
#include "api/auth.h"

#include <gtest/gtest.h>

#include <limits>

#include "api/query.h"

namespace api {
namespace {

// Calls the request-side helpers directly on hand-built Request values, with no server or store
// involved. A guard returns an optional refusal: empty means the request passes, and a token that
// was checked leaves its claims on the request. Restriction and DefaultDomain then read those
// claims, so the helper here sets them directly and its tests need no token. Most tests walk a
// table of inputs with the wanted results beside them and print the input on failure.
Request withClaims(std::string role, std::vector<std::string> domains) {
  Request r;
  r.claims = JWTClaims{"u", std::move(role), std::move(domains), 0, 0};
  return r;
}

TEST(ExtractToken, BearerThenQuery) {
  const struct {
    std::string header, query, want_api, want_ws;
  } cases[] = {
      {"Bearer abc", "", "abc", "abc"},
      {"Bearer abc", "token=q", "abc", "q"},  // the stream route prefers the query
      {"Bearer ", "token=q", "q", "q"},
      {"bearer abc", "token=q", "q", "q"},  // the prefix is case-sensitive
      {"Basic abc", "", "", ""},
      {"Bearer", "", "", ""},
  };
  for (const auto& c : cases) {
    Request r;
    // The header name is lower case here and capitalised in the Guards test, and both must be
    // found, so the lookup has to ignore case.
    if (!c.header.empty()) r.headers.emplace_back("authorization", c.header);
    r.query = ParseQuery(c.query);
    EXPECT_EQ(extractToken(r), c.want_api) << c.header << " " << c.query;
    // The stream guard: observe which token it checked through the error it gives.
    auto refusal = WSAuthGuard("k")(r);
    // No case holds a well-formed token, so the guard must refuse every one. An empty want_ws
    // expects the message for no token at all; the format error shows that one was found and then
    // failed to parse.
    ASSERT_TRUE(refusal.has_value());
    if (c.want_ws.empty()) {
      EXPECT_NE(refusal->body.find("missing authentication token"), std::string::npos);
    } else {
      EXPECT_NE(refusal->body.find("invalid token: invalid token format"), std::string::npos);
    }
  }
}

TEST(Guards, AttachClaimsOrRefuse) {
  auto token = *GenerateToken("k", "ann", "user", {"a.com"}, 0, 0);
  Request r;
  r.headers.emplace_back("Authorization", "Bearer " + token);
  // The guard writes the claims into the request it is given, so it has to run before anything
  // that reads r.claims.
  EXPECT_FALSE(AuthGuard("k")(r).has_value());
  ASSERT_TRUE(r.claims.has_value());
  EXPECT_EQ(r.claims->Domains, std::vector<std::string>{"a.com"});

  Request plain;
  // An empty secret lets the request through without claims, and a request without claims is
  // unrestricted in the Restriction test below.
  EXPECT_FALSE(AuthGuard("")(plain).has_value());  // authentication off
  EXPECT_FALSE(plain.claims.has_value());
  auto refusal = AuthGuard("k")(plain);
  ASSERT_TRUE(refusal.has_value());
  EXPECT_EQ(refusal->status, 401);
  EXPECT_EQ(refusal->body, "{\"error\":\"missing authentication token\"}\n");
  EXPECT_EQ(refusal->Header("content-type"), "application/json");

  // With an empty secret the sender's address decides, and anything but loopback gets 403. With a
  // secret set, the remote sender without a token gets 401 instead.
  const struct {
    std::string remote, secret;
    int want;  // 0: passes
  } ingest[] = {
      {"[::1]:5000", "", 0},      {"127.0.0.5:80", "", 0},          {"10.0.0.5:80", "", 403},
      {"10.0.0.5:80", "k", 401},  {"[::ffff:127.0.0.1]:1", "", 0},  {"@", "", 403},
      {"", "", 403},
  };
  for (const auto& c : ingest) {
    Request q;
    q.remote_addr = c.remote;
    auto res = IngestGuard(c.secret)(q);
    EXPECT_EQ(res ? res->status : 0, c.want) << c.remote;
  }
}

// The whole 127 block counts, with or without a port, as does its IPv4-mapped form. Names are not
// resolved, so "localhost:80" is false, and so are an empty address and "@".
TEST(Loopback, Addresses) {
  const struct {
    const char* addr;
    bool loop;
  } cases[] = {{"127.0.0.1:80", true},  {"127.255.0.1:80", true}, {"[::1]:5000", true},
               {"::1", true},           {"", false},              {"@", false},
               {"[::ffff:127.0.0.9]:1", true}, {"128.0.0.1:80", false}, {"[::2]:1", false},
               {"localhost:80", false}, {"10.0.0.5", false}};
  for (const auto& c : cases) EXPECT_EQ(isLoopbackAddr(c.addr), c.loop) << c.addr;
}

TEST(Restriction, FilterCheckAndDefault) {
  Request user = withClaims("user", {"example.com", "shop.org"});
  std::string fragment;
  std::vector<storage::SqlValue> args;
  // The fragment starts with AND so that it can follow an existing condition. Each domain adds one
  // placeholder and one argument, in the same order, which keeps the domain text out of the SQL.
  Restriction(user).AppendSql("host", &fragment, &args);
  EXPECT_EQ(fragment, " AND (vembra_domain_admits(host, ?) OR vembra_domain_admits(host, ?))");
  ASSERT_EQ(args.size(), 2u);
  EXPECT_EQ(std::get<std::string>(args[0]), "example.com");
  // Three ways to be unrestricted: no claims, the admin role even with domains listed, and a user
  // whose list is empty.
  for (const Request& open :
       {Request{}, withClaims("admin", {"example.com"}), withClaims("user", {})}) {
    std::string none;
    Restriction(open).AppendSql("host", &none, &args);
    EXPECT_TRUE(none.empty());
    EXPECT_TRUE(Restriction(open).Allows("anything"));
    EXPECT_TRUE(Restriction(open).Allows("anything"));
    EXPECT_TRUE(AllowedDomains(open).empty());
  }
  // Hosts and named domains pass the same rule (the table of cases is the storage test's).
  EXPECT_TRUE(Restriction(user).Allows("SHOP.Example.COM:8080"));
  EXPECT_FALSE(Restriction(user).Allows("other.net"));
  EXPECT_TRUE(Restriction(user).Allows("www.example.com"));
  EXPECT_TRUE(Restriction(user).Allows("EXAMPLE.COM"));
  EXPECT_FALSE(Restriction(user).Allows("example"));  // once enough by being contained
  EXPECT_FALSE(Restriction(user).Allows("e"));

  // A token with a single domain fills in an empty name. With two the choice is ambiguous and the
  // caller is refused, while without claims the name stays empty.
  auto one = DefaultDomain(withClaims("user", {"a.com"}), "");
  EXPECT_FALSE(one.refusal.has_value());
  EXPECT_EQ(one.domain, "a.com");
  auto two = DefaultDomain(user, "");
  ASSERT_TRUE(two.refusal.has_value());
  EXPECT_EQ(two.refusal->body, "{\"error\":\"specify a domain from your allowed list\"}\n");
  auto outside = DefaultDomain(user, "other.net");
  ASSERT_TRUE(outside.refusal.has_value());
  EXPECT_EQ(outside.refusal->status, 403);
  EXPECT_EQ(DefaultDomain(Request{}, "").domain, "");
}

TEST(QueryReaders, LenientDefaults) {
  // Both readers get every query, with 50 and 1.5 as their defaults. "1e3" is no integer, so it
  // gives 50 and 1000; of repeated names the first wins.
  const struct {
    const char* query;
    int64_t want_int;
    double want_float;
  } cases[] = {
      {"", 50, 1.5},
      {"n=", 50, 1.5},
      {"n=abc", 50, 1.5},
      {"n=-1", -1, -1},
      {"n=%2B7", 7, 7},
      {"n=12&n=99", 12, 12},
      {"n=1.5", 50, 1.5},
      {"n=1e3", 50, 1000},
      {"n=+", 50, 1.5},
      {"n=+5", 5, 5},  // a literal plus is the sign, as the server receives it from a URL
      {"n=+2.5", 50, 2.5},
      {"n=+-5", 50, 1.5},
      {"n=%2B%2B5", 50, 1.5},
      {"n=%207", 50, 1.5},
      {"n=5+", 50, 1.5},
      {"n=9223372036854775807", std::numeric_limits<int64_t>::max(), 9223372036854775807.0},
      {"n=9223372036854775808", 50, 9223372036854775808.0},
      {"n=-9223372036854775808", std::numeric_limits<int64_t>::min(), -9223372036854775808.0},
      {"n=1e999", 50, 1.5},
      {"n=%zz&n=3", 3, 3},  // a broken escape drops only its pair
  };
  for (const auto& c : cases) {
    Request r;
    // The target keeps the undecoded text. A plus and %20 both decode to a space, yet "+5" must
    // read as 5 and "%207" as the default.
    r.target = std::string("/api/v1/traces?") + c.query;
    r.query = ParseQuery(c.query);
    EXPECT_EQ(queryInt(r, "n", 50), c.want_int) << c.query;
    EXPECT_EQ(queryFloat(r, "n", 1.5), c.want_float) << c.query;
  }
  Request r;
  r.query = ParseQuery("a+b=c%20d&&x&y=%e2%82%ac");
  EXPECT_EQ(r.QueryText("a b"), "c d");
  // A name without "=" is present with an empty value, which Query keeps apart from an absent one.
  EXPECT_EQ(r.Query("x"), std::optional<std::string>(""));
  EXPECT_EQ(r.QueryText("y"), "\xe2\x82\xac");
}

TEST(Window, CutoffRule) {
  EXPECT_EQ(WindowCutoff(1000000, 60), 1000000 - 3600);
  EXPECT_EQ(WindowCutoff(1000000, 0), 1000000);
  EXPECT_EQ(WindowCutoff(1000000, -5), 1000300);  // a negative window looks into the future
  // Minutes become seconds by a factor of 60, which would overflow here, so the result has to stop
  // at the end of the int64 range.
  EXPECT_EQ(WindowCutoff(1000000, std::numeric_limits<int64_t>::max()),
            std::numeric_limits<int64_t>::min());
  EXPECT_EQ(WindowCutoff(1000000, std::numeric_limits<int64_t>::min()),
            std::numeric_limits<int64_t>::max());
}

}  // namespace
}  // namespace api
