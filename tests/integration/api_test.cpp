// The api command as a process over a database imported from a fixture: routes and guards,
// token errors, the domain restriction, and the JSON of every query endpoint (long shapes as
// golden files). The fixture's traces lie in the past, so "window=100000000" selects all of
// them and the default window none.
#include <gtest/gtest.h>

#include <memory>
#include <regex>

#include "api/token.h"
#include "api_client.h"
#include "api_process.h"
#include "cli_env.h"
#include "golden.h"
#include "temp_dir.h"

namespace apitest {
namespace {

using clitest::kBinary;
using clitest::RunCli;
using testsupport::ChildProcess;

// The secured server starts with this secret, the token command signs with it, and TokenErrors
// uses it for its expired token. All three must agree, or valid tokens would fail on their
// signature.
constexpr const char* kSecret = "it-secret";
// The window counts minutes, so this one reaches back about 190 years. It carries no "?" or "&",
// so each target supplies the separator itself.
const std::string kAll = "window=100000000";

// Shares one imported database and two servers over it, one with a secret and one without, between
// all its tests. The expected numbers, such as 30 traces in total and 23 under example.com, hold
// only while no test stores further traces, so the ingest requests here are all ones the server
// refuses.
class ApiTest : public ::testing::Test {
 protected:
  // The import has to finish before the servers start, because the banner reports the trace count
  // at startup. A failed ASSERT only returns from this function; pointers not yet set stay null,
  // and deleting null does nothing.
  static void SetUpTestSuite() {
    dir_ = new testsupport::TempDir();
    db_ = dir_->File("traces.db");
    auto r = RunCli({"import", "-f", clitest::kFixtures + "/api.jsonl", "-s", db_});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The constructor returns once the port accepts a connection, or after recording a failure, so
    // the tests need no wait of their own.
    secured_ = new ApiProcess(db_, kSecret);
    open_ = new ApiProcess(db_, "");
    auto t = RunCli({"token", "-secret", kSecret, "-sub", "root", "-role", "admin"});
    ASSERT_EQ(t.exit_code, 0) << t.err;
    // The command ends its output with a newline, which must not end up inside the Authorization
    // header or a query string.
    admin_ = t.out.substr(0, t.out.size() - 1);
  }
  static void TearDownTestSuite() {
    // The servers go before the directory, because their database lies inside it.
    delete secured_;
    delete open_;
    delete dir_;
  }

  // Gets its token from the command itself, so the domain tests also cover how the command writes
  // the claims. An empty domains argument must leave the flag out, since the command refuses an
  // empty list. The check is an EXPECT because ASSERT needs a void function; if the output is
  // empty, size() - 1 wraps around and substr still yields an empty string.
  static std::string tokenFor(const std::string& role, const std::string& domains) {
    std::vector<std::string> args{"token", "-secret", kSecret, "-sub", "u", "-role", role};
    if (!domains.empty()) args.insert(args.end(), {"-domains", domains});
    auto t = RunCli(args);
    EXPECT_EQ(t.exit_code, 0) << t.err;
    return t.out.substr(0, t.out.size() - 1);
  }
  // The default argument is evaluated at each call, so it picks up the token that SetUpTestSuite
  // stored. Passing an empty token sends no Authorization header at all.
  static HttpAnswer get(const std::string& target, const std::string& token = admin_) {
    std::vector<std::pair<std::string, std::string>> h;
    if (!token.empty()) h.emplace_back("Authorization", "Bearer " + token);
    return Http(secured_->port(), "GET", target, h);
  }

  // These are static because gtest builds a new fixture object for each test, while the servers
  // and the database must outlive them all.
  static inline testsupport::TempDir* dir_ = nullptr;
  static inline std::string db_;
  static inline ApiProcess* secured_ = nullptr;
  static inline ApiProcess* open_ = nullptr;
  static inline std::string admin_;
};

TEST_F(ApiTest, BannerOfTheCommand) {
  std::string out = secured_->proc().Stdout();
  // rfind with position 0 can match only at the very start, so this is a prefix test. The expected
  // text stops before the port, which differs from run to run.
  EXPECT_EQ(out.rfind("🔦 Vembra API Server v0.15.8\n  Database: " + db_ + " (30 traces)\n  Listen:   127.0.0.1:", 0), 0u) << out;
  EXPECT_NE(out.find("\n  Auth:     JWT enabled (HS256)\n\nEndpoints:\n  GET /api/v1/overview              — server summary\n"),
            std::string::npos);
  EXPECT_NE(out.find("  WS  /ws/traces                    — live trace stream\n\n"), std::string::npos);
  EXPECT_NE(open_->proc().Stdout().find("  Auth:     disabled (no secret configured)\n"), std::string::npos);
}

TEST_F(ApiTest, RoutesAndGuards) {
  // The rows also fix the order of the checks. An unknown API path gives 401 without a token and
  // 404 only with one, so the token is checked before the route. On ingest the token likewise
  // comes before the empty body. The UID 4294967296 is 2^32, one more than 32 bits can hold, and
  // must be refused rather than wrap to 0.
  const struct {
    std::string method, target;
    bool with_token;
    int status;
    std::string body;  // exact when it starts with '{'; otherwise a substring
  } cases[] = {
      {"GET", "/api/v1/auth/status", false, 200, "{\"auth_enabled\":true}\n"},
      {"GET", "/api/v1/overview", false, 401, "{\"error\":\"missing authentication token\"}\n"},
      {"GET", "/api/v1/no-such", false, 401, "{\"error\":\"missing authentication token\"}\n"},
      {"GET", "/api/v1/no-such", true, 404, "{\"error\":\"not found\"}\n"},
      {"POST", "/api/v1/overview", true, 405, "{\"error\":\"method not allowed\"}\n"},
      {"GET", "/metrics", false, 200, "vembra_info{version=\"0.15.8\"} 1\n"},
      {"GET", "/index.html", false, 404, "{\"error\":\"not found\"}\n"},
      {"GET", "/", false, 200, "<title>🔦 Vembra</title>"},
      {"GET", "/api/v1/health", false, 200, "\"status\":\"ok\""},
      {"POST", "/api/v1/ingest", false, 401, "{\"error\":\"missing authentication token\"}\n"},
      {"POST", "/api/v1/ingest", true, 400, "{\"error\":\"empty body\"}\n"},
      {"GET", "/ws/traces", false, 401, "{\"error\":\"missing authentication token\"}\n"},
      {"GET", "/api/v1/alerts", true, 200, "{\"alerts\":null,\"count\":0}\n"},
      {"GET", "/api/v1/traces/abc", true, 400, "{\"error\":\"invalid trace id\"}\n"},
      {"GET", "/api/v1/traces/999999", true, 404, "{\"error\":\"trace not found\"}\n"},
      {"GET", "/api/v1/users/-1", true, 400, "{\"error\":\"invalid UID\"}\n"},
      {"GET", "/api/v1/users/4294967296", true, 400, "{\"error\":\"invalid UID\"}\n"},
      {"GET", "/api/v1/traces/%ff%fe", true, 400, "{\"error\":\"invalid trace id\"}\n"},
      {"GET", "/api/v1/traces?domain=%ff%fe&limit=1", true, 200, "{\"traces\":null,\"count\":0,"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    std::vector<std::pair<std::string, std::string>> h;
    if (c.with_token) h.emplace_back("Authorization", "Bearer " + admin_);
    auto a = Http(secured_->port(), c.method, c.target, h);
    EXPECT_EQ(a.status, c.status);
    // A whole-body comparison needs the closing newline as well as the opening brace. The row with
    // domain=%ff%fe starts with '{' but has no newline, so it is only searched for. An expected
    // body must not be empty, because front() and back() are undefined on an empty string.
    if (c.body.front() == '{' && c.body.back() == '\n') {
      EXPECT_EQ(a.body, c.body);
    } else {
      EXPECT_NE(a.body.find(c.body), std::string::npos) << a.body;
    }
    // With authentication on, these two headers belong to error answers as much as to successful
    // ones.
    EXPECT_EQ(a.Header("access-control-allow-origin"), "*");
    EXPECT_EQ(a.Header("x-content-type-options"), "nosniff");
    // Errors are JSON on every path, even for /index.html. Only successful answers outside /api,
    // such as the page at / and the metrics text, have another type.
    if (c.status != 200 || c.target.rfind("/api", 0) == 0) {
      EXPECT_EQ(a.Header("content-type"), "application/json");
    }
  }
  // OPTIONS is answered before any guard.
  auto pre = Http(secured_->port(), "OPTIONS", "/api/v1/traces");
  // A browser sends its preflight without the Authorization header, so a token check ahead of this
  // answer would block cross-origin use of the API altogether.
  EXPECT_EQ(pre.status, 204);
  EXPECT_EQ(pre.body, "");
  EXPECT_EQ(pre.Header("access-control-allow-methods"), "GET, POST, OPTIONS");
  EXPECT_EQ(pre.Header("access-control-allow-headers"), "Content-Type, Authorization");

  // Without a secret everything is open, and ingest from loopback passes its guard.
  EXPECT_EQ(Http(open_->port(), "GET", "/api/v1/auth/status").body, "{\"auth_enabled\":false}\n");
  // No token is sent, so the 200 shows that the open server asks for none.
  auto overview = Http(open_->port(), "GET", "/api/v1/overview");
  EXPECT_EQ(overview.status, 200);
  // ... to this machine's clients, not to pages of other origins: no CORS header.
  EXPECT_EQ(overview.Header("access-control-allow-origin"), "");
  // The 400 comes from the empty body, which is looked at only after the guard; a refusal by the
  // guard would be 401 or 403.
  EXPECT_EQ(Http(open_->port(), "POST", "/api/v1/ingest").status, 400);
  // The connection still comes from loopback, so it is the foreign Origin alone that turns the 400
  // above into a 403.
  EXPECT_EQ(Http(open_->port(), "POST", "/api/v1/ingest", {{"Origin", "http://evil.example"}}).status,
            403);
}

TEST_F(ApiTest, HostileRequests) {
  // An over-long URL or header is refused with a JSON error and the server goes on serving.
  auto long_url = Http(secured_->port(), "GET", "/api/v1/traces?x=" + std::string(100000, 'a'));
  // The same status covers both cases: a request line of about 100000 bytes here and a single
  // header of 70000 bytes below.
  EXPECT_EQ(long_url.status, 431);
  EXPECT_EQ(long_url.body, "{\"error\":\"request header too large\"}\n");
  auto long_header = Http(secured_->port(), "GET", "/metrics", {{"X-Junk", std::string(70000, 'b')}});
  EXPECT_EQ(long_header.status, 431);
  // Bytes that are not UTF-8 in parameters come back as replacement characters, never raw.
  auto odd = get("/api/v1/domains/%ff%fe/stats");
  EXPECT_EQ(odd.status, 200);
  // Each invalid byte becomes its own replacement character, so %ff%fe gives two. The doubled
  // backslashes make the test look for the JSON escape as ASCII text, not for the encoded
  // character.
  EXPECT_NE(odd.body.find("\"domain\":\"\\ufffd\\ufffd\""), std::string::npos) << odd.body;
  EXPECT_EQ(Http(secured_->port(), "GET", "/api/v1/auth/status").status, 200);
}

// Raw bytes on one connection, the connection half-closed after them; what came back.
std::string rawExchange(uint16_t port, const std::string& bytes) {
  int fd = ConnectLoopback(port);
  // An empty result cannot start with the wanted status line, so a failed connection shows up as a
  // failure of the calling case.
  if (fd < 0) return {};
  size_t sent = 0;
  while (sent < bytes.size()) {
    // send may take only part of the bytes, hence the loop. The server may also refuse and close
    // before it has read everything; without MSG_NOSIGNAL the resulting SIGPIPE would end the test
    // process.
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    // A failed send is not an error here, since the answer may already be waiting to be read.
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  std::string raw;
  char buf[65536];
  // Reads until the server closes the connection or an error occurs, so the result holds
  // everything sent back, including any interim response ahead of the final one.
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) raw.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return raw;
}

// Requests that once ended the process, read bodies nobody uses, let another site's page make
// the server work, or let two Host headers disagree: each answered, and the process serves on.
TEST_F(ApiTest, RequestsThatOnceHurtTheProcess) {
  const std::string big(65536, 'a');
  // Ends with the blank line that closes the header block, so a case must put its other headers
  // before it and its chunks after it.
  const std::string chunked = "Host: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  // In the chunked cases the line "0" ends the body and what follows is the trailer. The status
  // depends on the route: ingest reads a body and reports the oversized trailer as 431, while
  // routes that take no body refuse with 413. The dashboard case only announces 8000000 bytes and
  // never sends them, so the answer must come from the header alone.
  const struct {
    const char* name;
    std::string bytes;
    const char* want;
  } cases[] = {
      {"trailer of 64 KiB on ingest",
       "POST /api/v1/ingest HTTP/1.1\r\nContent-Type: application/json\r\n" + chunked +
           "2\r\n[]\r\n0\r\nX-T: " + big + "\r\n\r\n",
       "HTTP/1.1 431"},
      {"trailer of 64 KiB on a route without a body",
       "POST /nope HTTP/1.1\r\n" + chunked + "1\r\nx\r\n0\r\nX-T: " + big + "\r\n\r\n",
       "HTTP/1.1 413"},
      {"trailer name of 64 KiB on metrics",
       "POST /metrics HTTP/1.1\r\n" + chunked + "0\r\n" + big + ": v\r\n\r\n", "HTTP/1.1 413"},
      {"a body for the dashboard page",
       "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\nContent-Length: 8000000\r\n"
       "\r\n",
       "HTTP/1.1 413"},
      {"cross-site read",
       "GET /api/v1/overview HTTP/1.1\r\nHost: 127.0.0.1\r\nSec-Fetch-Site: cross-site\r\n\r\n",
       "HTTP/1.1 403"},
      {"two Hosts",
       "GET /api/v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: evil.example\r\n\r\n",
       "HTTP/1.1 400"},
  };
  for (const auto& c : cases) {
    // The open server is used so that no missing token can answer 401 before the check under test
    // is reached.
    const std::string got = rawExchange(open_->port(), c.bytes);
    EXPECT_EQ(got.rfind(c.want, 0), 0u) << c.name << ": " << got.substr(0, 300);
    // An interim "100 Continue" would invite the client to send a body that the server is going to
    // refuse.
    EXPECT_EQ(got.find("100 Continue"), std::string::npos) << c.name;
    // Asking again after each case, on a separate connection, ties a dead or stuck server to the
    // request that caused it.
    EXPECT_EQ(Http(open_->port(), "GET", "/api/v1/health").status, 200) << c.name;
  }
  EXPECT_TRUE(open_->proc().Running()) << open_->proc().Stderr();
}

// 0 means the default for the option as for the configuration key.
TEST_F(ApiTest, ZeroConnectionsPerAddressIsTheDefault) {
  // Runs its own server, since the shared ones start without this option. If 0 were taken
  // literally as no connections at all, the health request could not succeed.
  ApiProcess p(db_, "", "127.0.0.1", {"-max-conns-per-ip", "0"});
  EXPECT_EQ(Http(p.port(), "GET", "/api/v1/health").status, 200);
}

// Uses no shared server: each run of the command here is expected to exit by itself, with 2 for
// wrong usage and 1 for a failure at startup.
TEST(ApiCommand, Failures) {
  testsupport::TempDir dir;
  auto bad_flag = RunCli({"api", "-nope"});
  EXPECT_EQ(bad_flag.exit_code, 2);
  EXPECT_NE(bad_flag.err.find("Usage of api:"), std::string::npos) << bad_flag.err;
  EXPECT_NE(bad_flag.err.find("JWT secret (or set VEMBRA_JWT_SECRET)"), std::string::npos);

  // A regular file in the place of a directory makes the path below it impossible to open for any
  // user, root included, which a permission bit would not guarantee.
  testsupport::WriteFile(dir.File("not-a-dir"), "x");
  auto bad_db = RunCli({"api", "-s", dir.File("not-a-dir") + "/t.db", "-addr", "127.0.0.1:0"});
  EXPECT_EQ(bad_db.exit_code, 1);
  EXPECT_NE(bad_db.err.find("Error opening database: "), std::string::npos) << bad_db.err;

  // The address of a running server is taken.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed port lets the kernel choose a free one, and getsockname reads it back. The socket
  // stays open until the command has finished, so the address is certain to be taken.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string addr = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  auto busy = RunCli({"api", "-s", dir.File("t.db"), "-addr", addr});
  ::close(fd);
  EXPECT_EQ(busy.exit_code, 1);
  // The banner's database line appears although the start fails, so the database is opened and
  // counted before the address is bound.
  EXPECT_NE(busy.out.find("  Database: " + dir.File("t.db") + " (0 traces)\n"), std::string::npos) << busy.out;
  EXPECT_NE(busy.err.find("Server error: listen tcp " + addr + ": bind: address already in use\n"),
            std::string::npos)
      << busy.err;
}

TEST_F(ApiTest, TokenErrors) {
  std::string other = api::GenerateToken("other", "root", "admin", {}, 0, 0).Value();
  // Signed with the server's own secret, so that only the expiry can be the reason for the
  // refusal.
  std::string expired = api::GenerateToken(kSecret, "root", "admin", {}, 1000, 0).Value();
  std::string edited = admin_;
  // Changes the third character of the payload, the part after the first dot, by flipping its
  // lowest bit. A payload that opens with a brace, a quote and a letter encodes as "eyJ...", so J
  // becomes K. The signature was made over the old text and no longer fits.
  edited[edited.find('.') + 3] ^= 1;
  const struct {
    std::string header, query;
    int status;
    std::string error;
  } cases[] = {
      {"Bearer nodots", "", 401, "invalid token: invalid token format"},
      {"Bearer " + other, "", 401, "invalid token: invalid signature"},
      {"Bearer " + edited, "", 401, "invalid token: invalid signature"},
      {"Bearer " + expired, "", 401, "invalid token: token expired"},
      {"Bearer ", "?token=" + admin_, 200, ""},       // empty bearer falls back to the query
      {"bearer " + admin_, "", 401, "missing authentication token"},  // case-sensitive prefix
      {"Bearer " + admin_, "?token=garbage", 200, ""},  // the header wins on API routes
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header + " " + c.query);
    auto a = Http(secured_->port(), "GET", "/api/v1/php-versions" + c.query,
                  {{"Authorization", c.header}});
    EXPECT_EQ(a.status, c.status);
    // An empty error marks a row that must be let in; its body is left unchecked.
    if (!c.error.empty()) {
      EXPECT_EQ(a.body, "{\"error\":\"" + c.error + "\"}\n");
    }
  }
  // On the stream route the query wins over the header.
  auto ws = Http(secured_->port(), "GET", "/ws/traces?token=garbage",
                 {{"Authorization", "Bearer " + admin_}});
  // The query value has no dots, so this message can only stem from it; the valid token in the
  // header would not have produced it.
  EXPECT_EQ(ws.body, "{\"error\":\"invalid token: invalid token format\"}\n");
}

TEST_F(ApiTest, TokenCommand) {
  auto opts = clitest::UtcOptions();
  // The run below passes no -secret, so verifying with this value shows that the command took the
  // secret from the environment.
  opts.env["VEMBRA_JWT_SECRET"] = "from-env";
  auto r = testsupport::Run(kBinary, {"token", "-sub", "ann", "-role", "user", "-domains",
                                      " a.com, ,b.org ", "-exp", "1h"}, opts);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto claims = api::VerifyToken("from-env", r.out.substr(0, r.out.size() - 1));
  ASSERT_TRUE(claims.Ok()) << claims.Err().Message();
  // The list " a.com, ,b.org " is split at the commas, each part is trimmed and the blank one
  // dropped, which leaves two names.
  EXPECT_EQ(claims->Domains, (std::vector<std::string>{"a.com", "b.org"}));
  // Comparing the two claims with each other keeps the check independent of the clock: 1h is 3600
  // seconds.
  EXPECT_EQ(claims->Exp - claims->Iat, 3600);

  const std::string usage =
      "Usage: vembra-collector token -secret <key> -sub <user> -role <admin|user> "
      "[-domains \"example.com,example.org\"] [-exp 720h]\n";
  // nullopt removes the variable from the child's environment. With the earlier value still set,
  // the first case would find a secret and not fail as expected.
  opts.env["VEMBRA_JWT_SECRET"] = std::nullopt;
  // A -domains flag that names nothing has to be an error, because a token without domains is
  // valid for every domain. Accepting ", ," or an empty value would turn an intended restriction
  // into full access.
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"token", "-sub", "a", "-role", "user"},
       "Error: -secret flag or VEMBRA_JWT_SECRET env required\n"},
      {{"token", "-secret", "k", "-role", "user"}, "Error: -sub and -role flags are required\n" + usage},
      {{"token", "-secret", "k", "-sub", "a", "-role", "root"}, "Error: -role must be 'admin' or 'user'\n"},
      {{"token", "-secret", "k", "-sub", "a", "-role", "user", "-exp", "soon"},
       "Error: invalid -exp duration: time: invalid duration \"soon\"\n"},
      {{"token", "-secret", "k", "--sub", "a"}, "Error: -sub and -role flags are required\n" + usage},
      {{"token", "-secret", "k", "-sub", "a", "-role", "user", "-domains", ", ,"},
       "Error: -domains \", ,\" names no domain; leave -domains out for a token of every "
       "domain\n"},
      {{"token", "-secret", "k", "-sub", "a", "-role", "user", "-domains", ""},
       "Error: -domains \"\" names no domain; leave -domains out for a token of every domain\n"},
  };
  for (const auto& c : cases) {
    auto f = testsupport::Run(kBinary, c.args, opts);
    EXPECT_EQ(f.exit_code, 1) << c.err;
    EXPECT_EQ(f.err, c.err);
    // Nothing may appear on stdout after a failure, so a script that captures the token never
    // picks up an error text in its place.
    EXPECT_EQ(f.out, "");
  }
  // The shared flag parser: an unknown flag, or one without its value, is a usage error (2).
  for (const auto& [args, first] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"token", "-secret", "k", "-bogus"}, "flag provided but not defined: -bogus\n"},
           {{"token", "-secret", "k", "-sub", "a", "-role", "admin", "-exp"},
            "flag needs an argument: -exp\n"}}) {
    auto f = testsupport::Run(kBinary, args, opts);
    EXPECT_EQ(f.exit_code, 2) << f.err;
    EXPECT_EQ(f.err.rfind(first + "Usage of token:\n", 0), 0u) << f.err;
  }
  // Default expiry: 720 hours.
  auto d = testsupport::Run(kBinary, {"token", "-secret", "k", "-sub", "a", "-role", "admin"}, opts);
  ASSERT_EQ(d.exit_code, 0) << d.err;
  auto dc = api::VerifyToken("k", d.out.substr(0, d.out.size() - 1));
  ASSERT_TRUE(dc.Ok());
  // 720 hours are 2592000 seconds, or 30 days.
  EXPECT_EQ(dc->Exp - dc->Iat, 720 * 3600);
  EXPECT_TRUE(dc->Domains.empty());
}

// Counts the traces a token sees in the list, and the status of a few other answers.
TEST_F(ApiTest, DomainRestriction) {
  // Allowing a domain also allows its subdomains: of the 23 traces under example.com, 20 belong to
  // shop.example.com.
  const std::string one = tokenFor("user", "example.com");
  const std::string two = tokenFor("user", "example.com,blog.example.org");
  const std::string upper = tokenFor("user", "EXAMPLE.COM");
  // The admin role outweighs a domain list, so this token still sees all 30 traces. A user token
  // without a list is unrestricted as well.
  const std::string admin_doms = tokenFor("admin", "other.net");
  const std::string user_none = tokenFor("user", "");
  // Lists are narrowed silently, while naming a foreign domain gives 403. The name "e" occurs
  // inside example.com and must still be refused, so matching cannot be a plain substring search.
  // Aggregates fall back to the token's domain when there is just one; with two, the request has
  // to name one. The users endpoints refuse the domain-restricted token altogether.
  const struct {
    std::string name, token, target;
    int status;
    std::string want;  // substring of the body
  } cases[] = {
      {"list filtered", one, "/api/v1/traces?limit=100&" + kAll, 200, "\"count\":23,"},
      {"case-insensitive list", upper, "/api/v1/traces?limit=100&" + kAll, 200, "\"count\":23,"},
      {"admin with domains", admin_doms, "/api/v1/traces?limit=100&" + kAll, 200, "\"count\":30,"},
      {"user without domains", user_none, "/api/v1/traces?limit=100&" + kAll, 200, "\"count\":30,"},
      {"overview filtered", one, "/api/v1/overview?" + kAll, 200, "\"total_requests\":23,"},
      {"domains filtered", two, "/api/v1/domains?" + kAll, 200, "\"count\":3}"},
      // Another tenant's trace is answered exactly as one that does not exist.
      {"detail outside", one, "/api/v1/traces/30", 404, "{\"error\":\"trace not found\"}"},
      {"detail missing", one, "/api/v1/traces/99999", 404, "{\"error\":\"trace not found\"}"},
      {"detail inside", one, "/api/v1/traces/1", 200, "\"host\":\"shop.example.com\""},
      {"stats outside", one, "/api/v1/domains/other.net/stats", 403, "domain not in your allowed list"},
      {"stats check ignores case", upper, "/api/v1/domains/example.com/stats?" + kAll, 200,
       "\"requests\":23,"},
      {"stats of a name inside an allowed one", one, "/api/v1/domains/e/stats", 403, "not in your"},
      {"stats contained", one, "/api/v1/domains/shop.example.com/stats?" + kAll, 200, "\"requests\":20,"},
      {"users refused", one, "/api/v1/users", 403, "domain not in your allowed list"},
      {"user detail refused", one, "/api/v1/users/61001", 403, "domain not in your allowed list"},
      {"aggregates default domain", one, "/api/v1/aggregates", 200, "\"aggregates\":null"},
      {"aggregates needs a domain", two, "/api/v1/aggregates", 403, "specify a domain from your allowed list"},
      {"aggregates outside", two, "/api/v1/aggregates?domain=other.net", 403, "domain not in your allowed list"},
      {"slow filtered", one, "/api/v1/queries/slow", 200, "\"count\":3}"},
      {"slow outside", tokenFor("user", "other.net"), "/api/v1/queries/slow", 200, "{\"queries\":null,\"count\":0}"},
      {"php versions filtered", tokenFor("user", "blog.example.org"), "/api/v1/php-versions?" + kAll, 200,
       "{\"versions\":[{\"version\":\"8.3.1\",\"request_count\":5}],"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = get(c.target, c.token);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_NE(a.body.find(c.want), std::string::npos) << a.body;
  }
}

TEST_F(ApiTest, NumbersAndFilters) {
  // Unusable numbers fall back to the default, so limit=abc gives 50, while -1 is kept and returns
  // all 30. Offset 28 of 30 leaves 2 traces whatever the limit. Only n1=1 filters; n1=true is
  // ignored. The default bucket changes just past a limit: a window of 15 minutes gives 60 seconds
  // and 16 gives 300, 1440 gives 900 and 1441 gives 3600. An explicit bucket takes precedence.
  const struct {
    std::string target, want;
  } cases[] = {
      // Default window: the fixture is in the past, so the window is empty.
      {"/api/v1/overview",
       "{\"total_requests\":0,\"avg_duration_ms\":0,\"max_duration_ms\":0,\"p95_duration_ms\":0,"
       "\"error_count\":0,\"error_rate_pct\":0,\"n1_count\":0,\"n1_rate_pct\":0,\"total_queries\":0,"
       "\"total_http_calls\":0,\"unique_domains\":0,\"level_counts\":{},\"window_minutes\":60}\n"},
      {"/api/v1/traces", "{\"traces\":null,\"count\":0,\"offset\":0,\"limit\":50}\n"},
      {"/api/v1/traces?limit=abc&" + kAll, "\"count\":30,\"offset\":0,\"limit\":50}"},
      {"/api/v1/traces?limit=&" + kAll, "\"count\":30,\"offset\":0,\"limit\":50}"},
      {"/api/v1/traces?limit=-1&" + kAll, "\"count\":30,\"offset\":0,\"limit\":-1}"},
      {"/api/v1/traces?limit=+5&offset=+28&" + kAll, "\"count\":2,\"offset\":28,\"limit\":5}"},
      {"/api/v1/traces?limit=5&offset=28&" + kAll, "\"count\":2,\"offset\":28,\"limit\":5}"},
      {"/api/v1/traces?n1=true&" + kAll, "\"count\":30,"},
      {"/api/v1/traces?n1=1&" + kAll, "\"count\":3,"},
      {"/api/v1/traces?app=-&" + kAll, "\"count\":5,"},
      {"/api/v1/traces?app=laravel&" + kAll, "\"count\":5,"},
      {"/api/v1/traces?level=alert&" + kAll, "\"count\":2,"},
      {"/api/v1/traces?min_ms=1000&" + kAll, "\"count\":2,"},
      {"/api/v1/traces?domain=EXAMPLE.com&" + kAll, "\"count\":23,"},
      // 30 traces: the p95 is the second largest duration.
      {"/api/v1/overview?" + kAll, "\"max_duration_ms\":2000,\"p95_duration_ms\":1000,"},
      {"/api/v1/overview?domain=EXAMPLE.com&" + kAll, "{\"total_requests\":23,"},
      {"/api/v1/domains/example.com/stats?" + kAll, "\"domain\":\"example.com\",\"requests\":23,"},
      {"/api/v1/domain-owners",
       "{\"owners\":[],\"count\":0,\"source\":\"none\",\"note\":\"DirectAdmin data not available "
       "(no /usr/local/directadmin/data/users/ found)\"}\n"},
      {"/api/v1/timeseries?window=15", "\"bucket_sec\":60,\"window_min\":15}"},
      {"/api/v1/timeseries?window=16", "{\"points\":null,\"count\":0,\"bucket_sec\":300,"},
      {"/api/v1/timeseries?window=1440", "\"bucket_sec\":900,"},
      {"/api/v1/timeseries?window=1441", "\"bucket_sec\":3600,"},
      {"/api/v1/timeseries?window=1441&bucket=120", "\"bucket_sec\":120,"},
      {"/api/v1/queries/frequent?window=1", "{\"queries\":null,\"count\":0}\n"},
      {"/api/v1/queries/frequent?window=0&limit=1", "\"count\":1}"},
      {"/api/v1/components?" + kAll + "&category=plugin", "\"count\":2,\"profiled_traces\":1,"},
      {"/api/v1/components?" + kAll + "&category=plugin&limit=1",
       "{\"components\":[{\"name\":\"plugins/woocommerce\",\"total_ms\":80.5,"},
      {"/api/v1/components?" + kAll + "&category=plugin&limit=1", "\"count\":1,"},
      {"/api/v1/components?" + kAll + "&category=nothing", "{\"components\":[],\"count\":0,"},
      {"/api/v1/users", "{\"users\":null,\"count\":0,\"window\":60,\"sort_by\":\"avg_ms\"}\n"},
  };
  for (const auto& c : cases) {
    auto a = get(c.target);
    EXPECT_EQ(a.status, 200) << c.target << " " << a.body;
    // A trailing newline in the expected text asks for the whole body to match; without it the
    // text may stand anywhere in the answer.
    if (c.want.back() == '\n') {
      EXPECT_EQ(a.body, c.want) << c.target;
    } else {
      EXPECT_NE(a.body.find(c.want), std::string::npos) << c.target << "\n" << a.body;
    }
  }
}

// One golden file per long answer.
TEST_F(ApiTest, JsonShapes) {
  // The time series names its bucket because a window this long would otherwise use 3600 seconds.
  // The trace list takes 3 entries from offset 18, which keeps its file short.
  const struct {
    std::string name, target;
  } cases[] = {
      {"api_overview.json", "/api/v1/overview?" + kAll},
      {"api_traces.json", "/api/v1/traces?limit=3&offset=18&" + kAll},
      {"api_trace_detail.json", "/api/v1/traces/20"},
      {"api_trace_detail_plain.json", "/api/v1/traces/26"},
      {"api_domains.json", "/api/v1/domains?" + kAll},
      {"api_domain_stats.json", "/api/v1/domains/example.com/stats?" + kAll},
      {"api_slow_queries.json", "/api/v1/queries/slow"},
      {"api_timeseries.json", "/api/v1/timeseries?bucket=300&" + kAll},
      {"api_components.json", "/api/v1/components?" + kAll},
      {"api_php_versions.json", "/api/v1/php-versions?" + kAll},
      {"api_users.json", "/api/v1/users?sort=requests&" + kAll},
      {"api_user_detail.json", "/api/v1/users/61001?" + kAll},
  };
  for (const auto& c : cases) {
    auto a = get(c.target);
    EXPECT_EQ(a.status, 200) << c.target << " " << a.body;
    EXPECT_TRUE(testsupport::MatchesGolden(clitest::kGolden, c.name, a.body)) << c.target;
  }
}

TEST_F(ApiTest, Compression) {
  // Sends no Accept-Encoding, so it gives the uncompressed size to compare with, and further down
  // it shows that compression happens only on request.
  auto plain = get("/api/v1/traces?limit=5&" + kAll);
  for (const std::string enc : {"gzip", "deflate"}) {
    auto a = Http(secured_->port(), "GET", "/api/v1/traces?limit=5&" + kAll,
                  {{"Authorization", "Bearer " + admin_}, {"Accept-Encoding", enc}});
    EXPECT_EQ(a.Header("content-encoding"), enc);
    EXPECT_LT(a.body.size(), plain.body.size());
    // Vary tells caches to keep the variants apart; otherwise a compressed copy could reach a
    // client that cannot decode it.
    EXPECT_EQ(a.Header("vary"), "Accept-Encoding");
  }
  EXPECT_EQ(plain.Header("content-encoding"), "");
}

TEST_F(ApiTest, Metrics) {
  auto a = Http(secured_->port(), "GET", "/metrics");
  EXPECT_EQ(a.Header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
  // In this regex dialect a dot does not match a newline, so (.|\n)* is what skips over whole
  // lines. The level counts 2, 6, 4 and 18 add up to the 30 requests. The read counter is 0
  // because the import ran in another process.
  const std::regex shape(
      "# HELP vembra_traces_read_total Total traces read from input\n"
      "# TYPE vembra_traces_read_total counter\nvembra_traces_read_total 0\n"
      "(.|\n)*vembra_ring_buffers_open 0\n"
      "(.|\n)*# TYPE vembra_uptime_seconds gauge\nvembra_uptime_seconds [0-9]+\n"
      "# HELP vembra_info Vembra collector version info\n# TYPE vembra_info gauge\n"
      "vembra_info\\{version=\"0.15.8\"\\} 1\n"
      "# HELP vembra_traces_total Total traces in database by level\n"
      "# TYPE vembra_traces_total gauge\n"
      "vembra_traces_total\\{level=\"alert\"\\} 2\nvembra_traces_total\\{level=\"full\"\\} 6\n"
      "vembra_traces_total\\{level=\"normal\"\\} 4\nvembra_traces_total\\{level=\"summary\"\\} 18\n"
      "# HELP vembra_requests_total Total requests in database\n# TYPE vembra_requests_total gauge\n"
      "vembra_requests_total 30\n"
      "(.|\n)*vembra_avg_duration_ms 0.00\n(.|\n)*vembra_max_duration_ms 0.00\n"
      "(.|\n)*vembra_p95_duration_ms 0.00\n(.|\n)*vembra_slow_queries_total 3\n");
  // regex_match has to cover the entire text, so any metric printed after the slow query count
  // would fail here.
  EXPECT_TRUE(std::regex_match(a.body, shape)) << a.body;

  // GTEST_SKIP leaves the test at once, so the checks that need no external tool must stay above
  // this point.
  if (::access("/usr/bin/promtool", X_OK) != 0) {
    GTEST_SKIP() << "promtool not installed (Debian package prometheus); format check skipped";
  }
  testsupport::TempDir dir;
  testsupport::RunOptions o;
  o.stdin_data = a.body;
  auto check = testsupport::Run("/usr/bin/promtool", {"check", "metrics"}, o);
  // The text must parse (exit 1 and "error while linting" otherwise). The linter's naming
  // advice (gauges whose names end in _total, "ms" in names) is about names that dashboards
  // already read, so it is allowed.
  std::string problems = check.out + check.err;
  EXPECT_NE(check.exit_code, 1) << problems;
  // Each alternative takes in its whole line with the newline, so removing the matches leaves
  // nothing if all the output was tolerated advice. Any other message remains and fails the
  // comparison with the empty string.
  std::regex allowed(
      "[^\n]*(non-counter metrics should not have \"_total\" suffix|metric names should not "
      "contain abbreviated units)\n");
  EXPECT_EQ(std::regex_replace(problems, allowed, ""), "") << problems;
}

}  // namespace
}  // namespace apitest
