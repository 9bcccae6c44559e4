// POST /api/v1/ingest against the api command as a process: one table of bodies and headers
// with the answer and the rows stored afterwards, gzip bodies, duplicate batch ids (also from
// two connections at once), the guard with and without a secret, and the counters on /metrics.
#include <gtest/gtest.h>
#include <ifaddrs.h>

#include <atomic>
#include <barrier>
#include <memory>
#include <regex>
#include <thread>

#include "api_client.h"
#include "api_process.h"
#include "base/deflate.h"
#include "cli_env.h"
#include "storage/sqlite.h"
#include "temp_dir.h"

namespace apitest {
namespace {

using namespace std::string_literals;
using clitest::kBinary;
using clitest::RunCli;
using testsupport::ChildProcess;

// Starts two api processes for the whole suite, one without a secret and one with, and posts
// batches to them over HTTP. A check usually has three parts: the answer, the rows in the
// database, read through a separate connection, and the counters scraped from /metrics. The tests
// share these databases, so they compare counts before and after or look for ids of their own. New
// tests need fresh record and batch ids, because a batch id that was used before is answered as a
// duplicate.
constexpr const char* kSecret = "ingest-secret";
using Headers = std::vector<std::pair<std::string, std::string>>;

// A record with the given id; extra is spliced into the object.
std::string rec(const std::string& id, const std::string& extra = "") {
  // The extra text goes in raw, so it must be a valid piece of JSON such as "uid":5, without a
  // leading comma.
  return "{\"id\":\"" + id + "\",\"host\":\"ingest.test\",\"uri\":\"/p\",\"ts\":1700000000" +
         ",\"duration_ms\":12.5" + (extra.empty() ? "" : "," + extra) + "}";
}

// Numbers the ids from 0: records("gz", 3) holds gz0, gz1 and gz2.
std::string records(const std::string& prefix, int n) {
  std::string out = "[";
  for (int i = 0; i < n; i++) out += (i ? "," : "") + rec(prefix + std::to_string(i));
  return out + "]";
}

// The four exported ingest counters of /metrics.
struct Counters {
  // A value of -1 marks a counter that was not found on the page, which a real counter cannot be.
  int64_t batches = -1, traces = -1, dropped = -1, rejected = -1, read = -1;
  // Compares all the fields, so a test that expects one counter to move also proves that the
  // others did not.
  bool operator==(const Counters&) const = default;
};

Counters scrape(uint16_t port) {
  auto a = Http(port, "GET", "/metrics");
  auto value = [&](const std::string& name) -> int64_t {
    std::smatch m;
    // The newlines on both sides tie the match to a full line, so a longer metric name or a
    // comment line with the same name is not taken for the value.
    if (!std::regex_search(a.body, m, std::regex("\n" + name + " ([0-9]+)\n"))) return -1;
    return std::stoll(m[1]);
  };
  return {value("vembra_ingest_batches_total"), value("vembra_ingest_traces_total"),
          value("vembra_ingest_dropped_total"), value("vembra_ingest_rejected_total"),
          value("vembra_traces_read_total")};
}

// Uses the system clock because the result is compared with the server's own time, which comes
// from another process.
int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class IngestTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testsupport::TempDir();
    open_db_ = dir_->File("open.db");
    secured_db_ = dir_->File("secured.db");
    // All interfaces, so that a client can also reach it from a non-loopback address.
    open_ = new ApiProcess(open_db_, "", "");
    secured_ = new ApiProcess(secured_db_, kSecret, "127.0.0.1");
  }
  // The processes go first, since their databases lie in the directory deleted last.
  static void TearDownTestSuite() {
    delete open_;
    delete secured_;
    delete dir_;
  }

  // Opens a new connection for each count. The condition is pasted into the SQL while its values
  // are bound. A result of -1 means that the database could not be opened or queried, so it cannot
  // be mistaken for an empty table.
  static int64_t rows(const std::string& db, const std::string& where = "1",
                      const std::vector<storage::SqlValue>& args = {}) {
    auto conn = storage::Db::Open(db);
    if (!conn) return -1;
    auto n = conn->QueryInt("SELECT COUNT(*) FROM traces WHERE " + where, args);
    return n ? *n : -1;
  }
  static HttpAnswer post(const std::string& body, const Headers& h = {}) {
    return Http(open_->port(), "POST", "/api/v1/ingest", h, body);
  }

  static inline testsupport::TempDir* dir_ = nullptr;
  static inline std::string open_db_, secured_db_;
  static inline ApiProcess* open_ = nullptr;
  static inline ApiProcess* secured_ = nullptr;
};

// "{"accepted":A,"dropped":D,"dropped_quota":0,"server_time":<now>}" or the error object.
void expectAnswer(const HttpAnswer& a, int64_t before_ms, const std::string& want) {
  EXPECT_EQ(a.Header("content-type"), "application/json");
  // Answers other than 202 carry no time and are compared as they are, with the newline that err()
  // adds.
  if (a.status != 202) {
    EXPECT_EQ(a.body, want);
    return;
  }
  std::smatch m;
  ASSERT_TRUE(std::regex_match(a.body, m, std::regex("(\\{.*,\"server_time\":)([0-9]+)\\}\n")))
      << a.body;
  // The digits of server_time are replaced by T, so ...,"server_time":1700000000123} is compared
  // as ...,"server_time":T}. The time itself is checked separately, with a second of tolerance on
  // both sides.
  EXPECT_EQ(m[1].str() + "T}", want);
  const int64_t t = std::stoll(m[2]);
  EXPECT_GE(t, before_ms - 1000);
  EXPECT_LE(t, nowMs() + 1000);
}

std::string ok(int accepted, int dropped) {
  return "{\"accepted\":" + std::to_string(accepted) + ",\"dropped\":" + std::to_string(dropped) +
         ",\"dropped_quota\":0,\"server_time\":T}";
}
// The message is not escaped here. A caller that expects quotes or a backslash in it must write
// them as they look inside JSON.
std::string err(const std::string& msg) { return "{\"error\":\"" + msg + "\"}\n"; }

TEST_F(IngestTest, BodiesAndAnswers) {
  // 20,000 nested arrays come to just 40,000 bytes, so it is the depth that gets this body refused
  // and not its size.
  const std::string deep_body = std::string(20000, '[') + std::string(20000, ']');
  // Deep, but within the body's limit, under a key that the record's decoder skips.
  const std::string deep_record =
      "{\"host\":\"d\",\"x\":" + std::string(2000, '[') + std::string(2000, ']') + "}";
  // The padding alone is 8 MiB, so the brackets and the other fields push the body over the limit.
  const std::string over_8mib = "[" + rec("big", "\"pad\":\"" + std::string(8 << 20, 'a') + "\"") + "]";
  const std::string gz_ok = *base::Deflate("{\"batch_id\":\"gz-1\",\"traces\":" + records("gz", 3) + "}", 6);
  // A valid gzip stream of spaces that decodes past the limit: 16 MiB from about 16 KB.
  const std::string gz_over = *base::Deflate("[" + std::string(16 << 20, ' ') + "]", 6);
  // Each row is one request. In the mixed envelope e1 is kept and four entries are dropped: one
  // without host or uri, one whose status is a string, a bare number and a null, hence ok(1, 4).
  // Broken JSON refuses the whole body, even after good records. Among the huge numbers, the uid
  // does not fit 64 bits and 1e400 does not fit a double, while 1e308 does, hence ok(1, 2).
  const struct {
    std::string name, body;
    Headers headers;
    int status;
    // For a 202 the text contains the placeholder T where expectAnswer puts it; for errors it is
    // the exact body.
    std::string answer;  // ok(...) or err(...)
    int64_t stored;      // rows added
  } cases[] = {
      {"bare array", "[" + rec("a1") + "," + rec("a2") + "]", {}, 202, ok(2, 0), 2},
      {"envelope, bad records dropped",
       "{\"batch_id\":\"env-1\",\"sent_at\":1700000000,\"agent\":\"wp/1.0\",\"extra\":{\"k\":[1]},"
       "\"traces\":[" + rec("e1") + ",{\"id\":\"e2\"},{\"host\":\"h\",\"status\":\"500\"},7,null]}",
       {}, 202, ok(1, 4), 1},
      {"only a uri", "[{\"uri\":\"/only\"}]", {}, 202, ok(1, 0), 1},
      {"empty array counts as a batch", "[]", {}, 202, ok(0, 0), 0},
      {"envelope without traces", "{\"batch_id\":\"\"}", {}, 202, ok(0, 0), 0},
      {"leading white space", " \r\n\t{\"traces\":[" + rec("ws1") + "]}", {}, 202, ok(1, 0), 1},
      {"empty", "", {}, 400, err("empty body"), 0},
      {"white space only", " \n ", {}, 400, err("empty body"), 0},
      {"neither object nor array", "x[]", {}, 400,
       err("expected an ingest v1 envelope (JSON object) or a JSON array of trace records"), 0},
      {"cut short", "[" + rec("c1") + ",", {}, 400,
       err("invalid JSON array: unexpected end of JSON input"), 0},
      {"bad JSON after good records", "[" + rec("h1") + "," + rec("h2") + ",tru]", {}, 400,
       err("invalid JSON array: invalid character ']' in literal true"), 0},
      {"trailing data", "[] []", {}, 400,
       err("invalid JSON array: invalid character '[' after top-level value"), 0},
      {"wrong envelope type", "{\"batch_id\":7,\"traces\":[" + rec("t1") + "]}", {}, 400,
       err("invalid JSON envelope: \\\"batch_id\\\" must be a string, not number"), 0},
      {"traces not a list", "{\"traces\":{}}", {}, 400,
       err("invalid JSON envelope: \\\"traces\\\" must be an array, not object"), 0},
      {"deeply nested body", deep_body, {}, 400, err("invalid JSON array: exceeded max depth"), 0},
      {"deeply nested record", "[" + deep_record + "," + rec("dn1") + "]", {}, 202, ok(2, 0), 2},
      {"raw NUL in a string", "[{\"host\":\"a\0b\"}]"s, {}, 400,
       err("invalid JSON array: invalid character '\\\\x00' in string literal"), 0},
      {"huge numbers", "[" + rec("n1", "\"uid\":99999999999999999999") + "," +
                           rec("n2", "\"cpu_sys_ms\":1e400") + "," +
                           rec("n3", "\"cpu_user_ms\":1e308") + "]",
       {}, 202, ok(1, 2), 1},
      {"absurd values are stored as sent",
       "[" + rec("abs1", "\"duration_ms\":-5,\"memory_peak_mb\":-1") + "," +
           "{\"id\":\"abs2\",\"host\":\"h\",\"ts\":-9223372036854775808}," +
           "{\"id\":\"abs3\",\"host\":\"h\",\"ts\":9223372036854775807}]",
       {}, 202, ok(3, 0), 3},
      {"500 records", records("r500-", 500), {}, 202, ok(500, 0), 500},
      {"501 records", records("r501-", 501), {}, 413,
       err("batch exceeds 500 records, split in half and retry"), 0},
      {"raw body over 8 MiB", over_8mib, {}, 413, err("body exceeds the 8 MB limit"), 0},
      {"gzip", gz_ok, {{"Content-Encoding", "GZip"}}, 202, ok(3, 0), 3},
      {"gzip decoding past 8 MiB", gz_over, {{"Content-Encoding", "gzip"}}, 413,
       err("body exceeds the 8 MB limit"), 0},
      {"gzip cut short", gz_ok.substr(0, gz_ok.size() / 2), {{"Content-Encoding", "gzip"}}, 400,
       err("read body: unexpected EOF"), 0},
      {"gzip with junk after it", gz_ok + "junk-junk-junk", {{"Content-Encoding", "gzip"}}, 400,
       err("read body: invalid header"), 0},
      {"not gzip at all", records("ng", 1), {{"Content-Encoding", "gzip"}}, 400,
       err("gzip: invalid header"), 0},
      {"gzip not named", gz_ok, {}, 400,
       err("expected an ingest v1 envelope (JSON object) or a JSON array of trace records"), 0},
  };
  // The cases run in order against one database, so the rows are counted anew before each request.
  // Those refused must add none: 501 records give 413 and a difference of 0, not the first 500.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t before = rows(open_db_);
    const int64_t t0 = nowMs();
    auto a = post(c.body, c.headers);
    EXPECT_EQ(a.status, c.status);
    expectAnswer(a, t0, c.answer);
    EXPECT_EQ(rows(open_db_) - before, c.stored);
  }

  // What the normalisation and the decoder made of some of them.
  EXPECT_EQ(rows(open_db_, "vembra_id = 'abs1' AND duration_ms = -5"), 1);
  const int64_t now = nowMs() / 1000;
  // The smallest 64-bit value is no usable time, so the record gets the time of receipt. The
  // window of 120 seconds back covers the time the table above took to run.
  EXPECT_EQ(rows(open_db_, "vembra_id = 'abs2' AND timestamp BETWEEN ? AND ?",
                 {now - 120, now + 5}),
            1);
  // The largest ts, read as milliseconds, is still far in the future: the time of receipt.
  EXPECT_EQ(rows(open_db_, "vembra_id = 'abs3' AND timestamp BETWEEN ? AND ?", {now - 120, now + 5}),
            1);
}

// Posts one envelope in which each record tests one conversion, then looks each up by its id.
TEST_F(IngestTest, StoredValues) {
  const std::string body =
      "{\"traces\":["
      "{\"id\":\"sv-ms\",\"host\":\"ms.test\",\"uri\":\"/\",\"ts\":1700000000123},"
      "{\"id\":\"sv-zero\",\"host\":\"zero.test\",\"ts\":0},"
      "{\"id\":\"sv-utf8\",\"host\":\"bad\xff\xfe.test\",\"uri\":\"/\"},"
      "{\"id\":\"sv-nul\",\"host\":\"nul.test\",\"uri\":\"/a\\u0000b\"},"
      "{\"id\":\"sv-calls\",\"host\":\"c.test\",\"http_calls\":[{\"url\":\"u\",\"ms\":2},"
      "{\"url\":\"v\",\"ms\":3.5}],\"queries\":[{\"sql\":\"SELECT 1\",\"ms\":1}]}]}";
  const int64_t t0 = nowMs() / 1000;
  auto a = post(body);
  ASSERT_EQ(a.status, 202) << a.body;
  // A time in milliseconds is stored in whole seconds: 1700000000123 becomes 1700000000.
  EXPECT_EQ(rows(open_db_, "vembra_id = 'sv-ms' AND timestamp = 1700000000"), 1);
  // A time of 0 counts as not given and is replaced by the time of receipt.
  EXPECT_EQ(rows(open_db_, "vembra_id = 'sv-zero' AND timestamp BETWEEN ? AND ?",
                 {t0 - 1, nowMs() / 1000 + 1}),
            1);
  // Each of the two invalid bytes becomes one replacement character, which is the three bytes EF
  // BF BD in UTF-8.
  EXPECT_EQ(rows(open_db_, "vembra_id = 'sv-utf8' AND host = ?",
                 {std::string("bad\xEF\xBF\xBD\xEF\xBF\xBD.test")}),
            1);
  // An escaped NUL is accepted and kept, while a raw one is refused in the table above. SQLite's
  // length() stops at the first NUL in a text, so the value is cast to a blob to count its four
  // bytes: slash, a, NUL, b.
  EXPECT_EQ(rows(open_db_, "vembra_id = 'sv-nul' AND length(CAST(uri AS BLOB)) = 4"), 1);
  // The totals are worked out from the lists: two calls of 2 and 3.5 ms make 5.5, and one query
  // makes a db_count of 1.
  EXPECT_EQ(rows(open_db_, "vembra_id = 'sv-calls' AND http_count = 2 AND http_ms = 5.5 AND "
                           "db_count = 1"),
            1);
}

TEST_F(IngestTest, DuplicateBatchIds) {
  const std::string body = "{\"batch_id\":\"dup-1\",\"traces\":" + records("dup", 4) + "}";
  const int64_t before = rows(open_db_);
  auto first = post(body);
  EXPECT_EQ(first.status, 202);
  // nowMs() is read after the answer arrived, so server_time may be slightly earlier; the second
  // of tolerance in expectAnswer covers that.
  expectAnswer(first, nowMs(), ok(4, 0));
  // The second body has the same id but no traces. It is a duplicate as well, so the id decides
  // and not the content.
  for (const std::string& again : {body, "{\"batch_id\":\"dup-1\",\"traces\":[]}"s}) {
    const int64_t t0 = nowMs();
    auto a = post(again);
    EXPECT_EQ(a.status, 202);
    expectAnswer(a, t0,
                 "{\"accepted\":0,\"dropped\":0,\"dropped_quota\":0,\"duplicate\":true,"
                 "\"server_time\":T}");
  }
  EXPECT_EQ(rows(open_db_) - before, 4);
  // A rejected body records nothing: the same id is still new afterwards.
  EXPECT_EQ(post("{\"batch_id\":\"dup-2\",\"traces\":" + records("d2-", 501) + "}").status, 413);
  expectAnswer(post("{\"batch_id\":\"dup-2\",\"traces\":" + records("d2-", 2) + "}"), nowMs(),
               ok(2, 0));
}

// Two clients send the same batch at the same moment, 20 times over. For each id one must be told
// that it was stored and the other that it was a duplicate, which leaves 20 * 50 = 1000 new rows.
TEST_F(IngestTest, SameBatchFromTwoConnectionsAtOnce) {
  constexpr int kRounds = 20;
  constexpr int kPerBatch = 50;
  const int64_t before = rows(open_db_);
  std::atomic<int> fresh{0}, duplicate{0}, other{0};
  // Lets both threads go on together in each round. Neither may leave the loop early, because the
  // other would then wait here forever; this is why failures are counted and not asserted inside
  // the thread.
  std::barrier sync(2);
  auto client = [&] {
    for (int i = 0; i < kRounds; i++) {
      const std::string body = "{\"batch_id\":\"race-" + std::to_string(i) + "\",\"traces\":" +
                               records("race" + std::to_string(i) + "-", kPerBatch) + "}";
      sync.arrive_and_wait();
      auto a = post(body);
      if (a.status != 202) {
        other++;
      } else if (a.body.find("\"duplicate\":true") != std::string::npos) {
        duplicate++;
      } else {
        fresh++;
      }
    }
  };
  std::thread t1(client), t2(client);
  t1.join();
  t2.join();
  EXPECT_EQ(other.load(), 0);
  EXPECT_EQ(fresh.load(), kRounds);
  EXPECT_EQ(duplicate.load(), kRounds);
  EXPECT_EQ(rows(open_db_) - before, kRounds * kPerBatch);
}

// The first IPv4 address of this machine that is not loopback, or empty.
std::string outsideAddress() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return "";
  std::string found;
  for (ifaddrs* i = list; i != nullptr && found.empty(); i = i->ifa_next) {
    // An interface may have no address at all, so the pointer is checked before the family is
    // read.
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    auto* a = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
    if ((ntohl(a->sin_addr.s_addr) >> 24) == 127) continue;
    char buf[INET_ADDRSTRLEN];
    // The text is copied into found, so it outlives the list, which is freed before the return.
    if (::inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf) != nullptr) found = buf;
  }
  ::freeifaddrs(list);
  return found;
}

// Http() over a connection to addr rather than to loopback.
HttpAnswer postFrom(const std::string& addr, uint16_t port, const std::string& body) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  ::inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
  HttpAnswer ans;
  // Without a connection the default answer is returned, and the caller's status check then fails.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return ans;
  }
  // Connection: close makes the server end the connection after its answer, which is what ends the
  // reading loop below.
  std::string req = "POST /api/v1/ingest HTTP/1.1\r\nHost: " + addr + "\r\nConnection: close\r\n"
                    "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string raw;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) raw.append(buf, static_cast<size_t>(n));
  ::close(fd);
  // Twelve bytes are the shortest text with a full status: "HTTP/1.1 " takes nine and the code
  // three, which is also where substr(9, 3) comes from.
  if (raw.size() < 12) return ans;
  ans.status = std::stoi(raw.substr(9, 3));
  ans.body = raw.substr(raw.find("\r\n\r\n") + 4);
  return ans;
}

// Without a secret the server listens on every interface but takes ingest from loopback alone. The
// request must therefore come in over another address, and the test is skipped on a machine that
// has none.
TEST_F(IngestTest, LoopbackOnlyWithoutSecret) {
  const std::string outside = outsideAddress();
  if (outside.empty()) GTEST_SKIP() << "no non-loopback address on this machine";
  const Counters before = scrape(open_->port());
  const int64_t stored = rows(open_db_);
  auto a = postFrom(outside, open_->port(), records("outside", 1));
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(a.body, err("ingest is limited to 127.0.0.1/::1 while [auth] secret is empty"));
  EXPECT_EQ(rows(open_db_), stored);
  EXPECT_EQ(scrape(open_->port()), before);  // a guard's refusal is not counted
}

TEST_F(IngestTest, TokenRequiredWithSecret) {
  auto token = [](const std::vector<std::string>& extra) {
    std::vector<std::string> args{"token", "-secret", kSecret, "-sub", "agent"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto t = RunCli(args);
    EXPECT_EQ(t.exit_code, 0) << t.err;
    // Drops the newline that the command prints after the token, as it would break the header.
    return t.out.substr(0, t.out.size() - 1);
  };
  const std::string user = token({"-role", "user", "-domains", "ingest.test"});
  // Signed with another secret. The admin role in it must not help, because the signature is what
  // fails.
  const std::string foreign = RunCli({"token", "-secret", "not-it", "-sub", "x", "-role", "admin"}).out;
  const Counters before = scrape(secured_->port());
  const struct {
    std::string auth;
    int status;
    std::string body;
  } cases[] = {
      {"", 401, err("missing authentication token")},
      {"Bearer " + foreign.substr(0, foreign.size() - 1), 401,
       err("invalid token: invalid signature")},
      // Any valid token may ingest (a restricted one the hosts of its domains).
      {"Bearer " + user, 202, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.auth);
    // The first case sends no Authorization header at all, which is not the same as an empty one.
    Headers h;
    if (!c.auth.empty()) h.emplace_back("Authorization", c.auth);
    auto a = Http(secured_->port(), "POST", "/api/v1/ingest", h, records("tok", 2));
    EXPECT_EQ(a.status, c.status);
    // The accepted answer contains the server's time, so its body is left out of the comparison.
    if (!c.body.empty()) {
      EXPECT_EQ(a.body, c.body);
    }
  }
  // The three cases send the same two records, so a total of 2 shows that the refused requests
  // stored nothing.
  EXPECT_EQ(rows(secured_db_, "host = 'ingest.test'"), 2);
  Counters want = before;
  // One batch and two traces come from the accepted request. The rejected counter stays as it was,
  // since requests turned away for their token are not counted there.
  want.batches += 1;
  want.traces += 2;
  EXPECT_EQ(scrape(secured_->port()), want);
}

// Batch ids are bounded in number (-max-batch-ids): past it the oldest are forgotten, and each
// one forgotten is counted on /metrics.
TEST_F(IngestTest, BatchIdsPastTheLimitAreForgottenAndCounted) {
  const std::string db = dir_->File("few-ids.db");
  // Needs a process of its own, because the limit is set at start and the count of remembered ids
  // must begin at zero.
  ApiProcess api(db, "", "127.0.0.1", {"-max-batch-ids", "2"});
  for (const char* id : {"few-1", "few-2", "few-3"}) {
    auto a = Http(api.port(), "POST", "/api/v1/ingest", {},
                  std::string("{\"batch_id\":\"") + id + "\",\"traces\":[" + rec(id) + "]}");
    EXPECT_EQ(a.status, 202) << a.body;
  }
  auto conn = storage::Db::Open(db);
  ASSERT_TRUE(conn.Ok());
  // Three ids against a limit of two: two remain in the table and one has been dropped, which is
  // the 1 expected on /metrics.
  EXPECT_EQ(conn->QueryInt("SELECT COUNT(*) FROM ingest_batches").Value(), 2);
  EXPECT_NE(Http(api.port(), "GET", "/metrics").body.find(
                "\nvembra_ingest_batch_ids_dropped_total 1\n"),
            std::string::npos);
}

TEST_F(IngestTest, CountersOnMetrics) {
  const Counters before = scrape(open_->port());
  // A first value of -1 would mean that the counter is missing from the page, and the sums below
  // would make no sense.
  ASSERT_GE(before.batches, 0);
  post("{\"batch_id\":\"cnt-1\",\"traces\":[" + rec("cnt1") + ",{\"id\":\"nohost\"}]}");  // 1, 1
  post("{\"batch_id\":\"cnt-1\",\"traces\":[]}");  // duplicate: not exported
  post("[]");                                      // a batch with nothing in it
  post("nope");                                    // rejected
  post(records("cnt501-", 501));                   // rejected
  post("[1]", {{"Content-Encoding", "gzip"}});     // rejected
  // Adds up the six posts above. Batches grow by 2, for the first cnt-1 and the empty array; the
  // repeated cnt-1 changes no counter. The record without host or uri is the one dropped, and the
  // last three bodies are the rejected ones.
  Counters want = before;
  want.batches += 2;
  want.traces += 1;
  want.dropped += 1;
  want.rejected += 3;
  // The daemon's counters stay at zero under api, whatever is ingested.
  want.read = 0;
  EXPECT_EQ(scrape(open_->port()), want);
}

}  // namespace
}  // namespace apitest
