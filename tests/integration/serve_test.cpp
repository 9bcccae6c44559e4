// The serve command as a process on a loopback port, reading a JSONL file: the banner and the
// shutdown lines, a second serve on a taken address, and the live stream — handshake with and
// without tokens, the summary message, domain filtering, the 512-byte limit on what clients
// send, and a client that never reads dropped while another keeps receiving.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <memory>
#include <regex>
#include <sstream>

#include "api_client.h"
#include "api_process.h"
#include "cli_env.h"
#include "intake/trace_json.h"
#include "temp_dir.h"
#include "ws_client.h"

namespace apitest {
namespace {

using clitest::kBinary;
using clitest::RunCli;
using testsupport::ChildProcess;
using namespace std::chrono_literals;

constexpr const char* kSecret = "serve-secret";

// The log lines of a process's standard error without their date and time.
std::vector<std::string> logLines(const std::string& err) {
  std::vector<std::string> out;
  std::istringstream in(err);
  std::string line;
  static const std::regex kStamp(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
  while (std::getline(in, line)) out.push_back(std::regex_replace(line, kStamp, ""));
  return out;
}

size_t count(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) n++;
  return n;
}

class ServeProcess {
 public:
  // Starts serve on a free loopback port, reading dir/traces.jsonl into dir/traces.db.
  ServeProcess(const testsupport::TempDir& dir, std::vector<std::string> extra) {
    jsonl_ = dir.File("traces.jsonl");
    db_ = dir.File("traces.db");
    testsupport::AppendFile(jsonl_, "");  // present from the start: no waiting line in the log
    Started s = StartOnFreePort(
        "serve",
        [&](uint16_t port) {
          std::vector<std::string> args{"serve", "-mode", "jsonl", "-f", jsonl_, "-s", db_,
                                        "-flush", "1", "-addr", "127.0.0.1:" + std::to_string(port)};
          args.insert(args.end(), extra.begin(), extra.end());
          return args;
        },
        [](uint16_t, const std::string& err) {
          return err.find("Collecting... (send SIGTERM to stop)") != std::string::npos;
        },
        clitest::UtcOptions());
    port_ = s.port;
    proc_ = std::move(s.proc);
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  uint16_t port() const { return port_; }
  ChildProcess& proc() { return *proc_; }
  const std::string& jsonl() const { return jsonl_; }

  // Waits until the hub has taken n more clients than before (each logs one line).
  bool WaitConnected(size_t before, size_t n) {
    return proc_->WaitForOutput(
        [&](const std::string&, const std::string& err) {
          return count(err, "WS client connected (") >= before + n;
        },
        20s);
  }
  size_t Connected() const { return count(proc_->Stderr(), "WS client connected ("); }

 private:
  uint16_t port_ = 0;
  std::string jsonl_, db_;
  std::unique_ptr<ChildProcess> proc_;
};

std::string token(const std::string& role, const std::string& domains = "") {
  std::vector<std::string> args{"token", "-secret", kSecret, "-sub", "u", "-role", role};
  if (!domains.empty()) args.insert(args.end(), {"-domains", domains});
  auto t = RunCli(args);
  EXPECT_EQ(t.exit_code, 0) << t.err;
  return t.out.substr(0, t.out.size() - 1);
}

intake::Trace makeTrace(const std::string& id, const std::string& host, size_t uriLen = 10) {
  intake::Trace t;
  t.ID = id;
  t.Ts = std::time(nullptr);
  t.UID = 0;
  t.Host = host;
  t.Method = "GET";
  t.URI = "/" + std::string(uriLen, 'u');
  t.Status = 200;
  t.DurationMs = 12.5;
  t.Level = "summary";
  t.PhpVer = "8.3.0";
  t.Errors = {{"E_WARNING", "w", 1}};
  return t;
}

void appendTraces(const std::string& path, const std::vector<intake::Trace>& traces) {
  std::string lines;
  for (const auto& t : traces) lines += intake::EncodeTraceJSON(t) + "\n";
  testsupport::AppendFile(path, lines);
}

TEST(ServeCommand, BannerSignalsAndShutdownLines) {
  const struct {
    const char* name;
    std::vector<std::string> extra;
    std::string toml;  // written to serve.toml and passed with -c when not empty
    std::vector<std::string> authLines;
  } cases[] = {
      {"no secret", {}, "",
       {"   Auth:      disabled (no secret configured)",
        "   Ingest:    POST {addr}/api/v1/ingest (loopback clients only)"}},
      {"secret option", {"-secret", "s3"}, "",
       {"   Auth:      JWT enabled (HS256)",
        "   Ingest:    POST {addr}/api/v1/ingest (Bearer token required)"}},
      // With -c the file decides; -secret is ignored, -addr still counts.
      {"file without secret", {"-secret", "s3"}, "[collector]\nbatch_size = 7\nmode = \"jsonl\"\n",
       {"   Auth:      disabled (no secret configured)",
        "   Ingest:    POST {addr}/api/v1/ingest (loopback clients only)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    std::vector<std::string> extra = c.extra;
    if (!c.toml.empty()) {
      // The control table goes to the test's directory, never to the machine's shared one.
      std::string toml = "[input]\njsonl_path = \"" + dir.File("traces.jsonl") +
                         "\"\ncontrol_path = \"" + dir.File("control") + "\"\n[storage]\ndb_path = \"" + dir.File("traces.db") + "\"\n" + c.toml;
      testsupport::WriteFile(dir.File("serve.toml"), toml);
      extra.insert(extra.end(), {"-c", dir.File("serve.toml")});
    }
    ServeProcess s(dir, extra);
    const std::string addr = s.addr();
    auto fill = [&](std::string line) {
      return std::regex_replace(line, std::regex("\\{addr\\}"), addr);
    };
    std::vector<std::string> want;
    if (!c.toml.empty()) want.push_back("Config loaded: " + dir.File("serve.toml"));
    want.insert(want.end(),
                {"🌐 API server listening on " + addr,
                 "🔦 Vembra Serve v0.15.8 (daemon + API + WebSocket)", "   Mode:      jsonl",
                 "   Database:  " + dir.File("traces.db"), "   API:       " + addr});
    for (const auto& l : c.authLines) want.push_back(fill(l));
    want.push_back(c.toml.empty() ? "   Batch:     50 / 1s flush" : "   Batch:     7 / 5s flush");
    want.push_back("   Retention: 30 days");
    if (!c.toml.empty()) want.push_back("   Control:   " + dir.File("control") + " (0 entries)");
    want.push_back("   Collecting... (send SIGTERM to stop)");
    auto got = logLines(s.proc().Stderr());
    // The storage's account table reports its size as it loads; that line is not serve's.
    std::erase_if(got, [](const std::string& l) { return l.rfind("UserResolver: ", 0) == 0; });
    EXPECT_EQ(got, want);

    // The API answers on the same address.
    auto status = Http(s.port(), "GET", "/api/v1/auth/status");
    EXPECT_EQ(status.body, c.authLines[0].find("JWT") != std::string::npos
                               ? "{\"auth_enabled\":true}\n"
                               : "{\"auth_enabled\":false}\n");

    s.proc().Signal(SIGHUP);
    ASSERT_TRUE(s.proc().WaitForOutput(
        [](const std::string&, const std::string& err) {
          return err.find("SIGHUP — reloading (no-op for now)") != std::string::npos;
        },
        20s));
    s.proc().Signal(SIGTERM);
    auto r = s.proc().Wait();
    EXPECT_EQ(r.exit_code, 0);
    auto lines = logLines(r.err);
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[lines.size() - 4], "SIGHUP — reloading (no-op for now)");
    EXPECT_EQ(lines[lines.size() - 3], "Signal terminated — graceful shutdown");
    EXPECT_EQ(lines[lines.size() - 2].rfind("📊 ", 0), 0u) << lines[lines.size() - 2];
    EXPECT_EQ(lines.back(), "Serve stopped cleanly");
  }
}

TEST(ServeCommand, SecondServeOnTheSameAddressFails) {
  testsupport::TempDir dir1, dir2;
  ServeProcess first(dir1, {});
  auto opts = clitest::UtcOptions();
  auto r = testsupport::Run(kBinary,
                            {"serve", "-mode", "jsonl", "-f", dir2.File("t.jsonl"), "-s",
                             dir2.File("t.db"), "-addr", first.addr()},
                            opts);
  EXPECT_EQ(r.exit_code, 1);
  auto lines = logLines(r.err);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(),
            "API server error: listen tcp " + first.addr() + ": bind: address already in use");
  for (const auto& l : lines)
    EXPECT_EQ(l.find("listening"), std::string::npos) << "claimed to listen before the bind: " << l;
  EXPECT_EQ(Http(first.port(), "GET", "/api/v1/auth/status").status, 200);
  EXPECT_TRUE(first.proc().Running());
}

TEST(ServeCommand, DatabaseThatCannotBeOpened) {
  testsupport::TempDir dir;
  testsupport::WriteFile(dir.File("file"), "not a directory");
  auto r = RunCli({"serve", "-mode", "jsonl", "-f", dir.File("t.jsonl"), "-s",
                   dir.File("file/t.db"), "-addr", "127.0.0.1:0"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("Error opening database: "), std::string::npos) << r.err;
}

// A datagram socket standing in for systemd's notification socket.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    path.copy(a.sun_path, sizeof a.sun_path - 1);
    bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
  }
  ~NotifySocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;
  bool bound() const { return bound_; }

  // The next message, or empty when none comes within timeout.
  std::string Next(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return "";
    char buf[512];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
};

// Under a Type=notify unit: readiness once the listener answers, the watchdog fed while the
// daemon runs (its flush task turns every second here), and the stop announced.
TEST(ServeCommand, TellsSystemdReadinessWatchdogAndStop) {
  testsupport::TempDir dir;
  NotifySocket notify(dir.File("notify.sock"));
  ASSERT_TRUE(notify.bound());
  const std::string db = dir.File("t.db");
  testsupport::AppendFile(dir.File("t.jsonl"), "");
  testsupport::RunOptions opts = clitest::UtcOptions();
  opts.env["NOTIFY_SOCKET"] = dir.File("notify.sock");
  opts.env["WATCHDOG_USEC"] = "400000";
  opts.env["WATCHDOG_PID"] = std::nullopt;
  Started s = StartOnFreePort(
      "serve",
      [&](uint16_t port) {
        return std::vector<std::string>{"serve", "-mode", "jsonl", "-f", dir.File("t.jsonl"),
                                        "-s", db, "-flush", "1",
                                        "-addr", "127.0.0.1:" + std::to_string(port)};
      },
      [](uint16_t, const std::string& err) {
        return err.find("Collecting... (send SIGTERM to stop)") != std::string::npos;
      },
      opts);
  ASSERT_TRUE(s.proc->Running()) << s.proc->Stderr();

  const std::string addr = "127.0.0.1:" + std::to_string(s.port);
  EXPECT_EQ(notify.Next(10s), "READY=1\nSTATUS=Collecting into " + db + "; API on " + addr);
  const int fd = ConnectLoopback(s.port);
  EXPECT_GE(fd, 0) << "ready before the listener was bound";
  if (fd >= 0) ::close(fd);

  // One ping goes with readiness; the flush task's turns send the others.
  int pings = 0;
  for (auto until = std::chrono::steady_clock::now() + 4s;
       pings < 3 && std::chrono::steady_clock::now() < until;) {
    const std::string m = notify.Next(1500ms);
    if (m.empty()) continue;
    EXPECT_EQ(m, "WATCHDOG=1");
    pings++;
  }
  EXPECT_EQ(pings, 3) << s.proc->Stderr();

  s.proc->Signal(SIGTERM);
  std::string m;
  while ((m = notify.Next(10s)) == "WATCHDOG=1") {
  }
  EXPECT_EQ(m, "STOPPING=1\nSTATUS=Writing the last batch");
  EXPECT_EQ(s.proc->Wait().exit_code, 0);
}

class LiveStreamTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testsupport::TempDir();
    serve_ = new ServeProcess(*dir_, {"-secret", kSecret});
    admin_ = token("admin");
    shop_ = token("user", "example.com");
  }
  static void TearDownTestSuite() {
    delete serve_;
    delete dir_;
  }
  static std::string target(const std::string& tok) { return "/ws/traces?token=" + tok; }

  static inline testsupport::TempDir* dir_ = nullptr;
  static inline ServeProcess* serve_ = nullptr;
  static inline std::string admin_, shop_;
};

TEST_F(LiveStreamTest, HandshakeNeedsAToken) {
  const struct {
    const char* name;
    std::string target;
    std::string bearer;
    int status;
    std::string body;
  } cases[] = {
      {"no token", "/ws/traces", "", 401, "{\"error\":\"missing authentication token\"}\n"},
      {"bad token", "/ws/traces?token=a.b.c", "", 401,
       "{\"error\":\"invalid token: invalid signature\"}\n"},
      {"query token", target(admin_), "", 101, ""},
      {"bearer token", "/ws/traces", admin_, 101, ""},
      // The query parameter wins over the header on the stream.
      {"query before header", "/ws/traces?token=a.b.c", admin_, 401,
       "{\"error\":\"invalid token: invalid signature\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WsClient ws(serve_->port(), c.target, {c.bearer, 0});
    EXPECT_EQ(ws.Status(), c.status);
    if (c.status != 101) {
      EXPECT_EQ(ws.Body(), c.body);
    }
  }
  // A plain GET with a valid token is refused by the WebSocket layer, not served as JSON.
  auto plain = Http(serve_->port(), "GET", target(admin_));
  EXPECT_EQ(plain.status, 400);
  ASSERT_TRUE(serve_->proc().WaitForOutput(
      [](const std::string&, const std::string& err) {
        return err.find("WS upgrade error: ") != std::string::npos;
      },
      20s));
}

TEST_F(LiveStreamTest, SummariesFilteredByTheTokensDomains) {
  const size_t before = serve_->Connected();
  WsClient admin(serve_->port(), target(admin_));
  WsClient shop(serve_->port(), target(shop_));
  ASSERT_TRUE(admin.Open() && shop.Open());
  ASSERT_TRUE(serve_->WaitConnected(before, 2));

  appendTraces(serve_->jsonl(), {makeTrace("f1", "other.org"), makeTrace("f2", "Shop.Example.COM"),
                                 makeTrace("f3", "example.com:8080")});
  std::vector<std::string> got;
  for (int i = 0; i < 3; i++) {
    auto m = admin.Read();
    ASSERT_TRUE(m) << "admin message " << i;
    got.push_back(*m);
  }
  EXPECT_NE(got[0].find("\"id\":\"f1\""), std::string::npos);
  EXPECT_NE(got[2].find("\"id\":\"f3\""), std::string::npos);
  // The restricted client's first message is f2: f1's host is not one of its domains.
  auto s1 = shop.Read(), s2 = shop.Read();
  ASSERT_TRUE(s1 && s2);
  EXPECT_EQ(*s1, got[1]);
  EXPECT_EQ(*s2, got[2]);

  // Every key, in the protocol's order (uid 0 resolves to the account "root").
  std::vector<std::string> keys;
  static const std::regex kKey(R"re("([a-z_0-9]+)":)re");
  for (std::sregex_iterator it(got[1].begin(), got[1].end(), kKey), end; it != end; ++it) {
    keys.push_back((*it)[1]);
  }
  const std::vector<std::string> want{
      "id",        "vembra_id",   "timestamp",      "uid",      "username", "host",
      "method",    "uri",         "status",         "duration_ms", "cpu_user_ms", "cpu_sys_ms",
      "memory_peak_mb", "db_count", "db_ms",        "http_count", "http_ms", "file_count",
      "file_ms",   "wp",          "n1",             "level",    "error_count", "php_ver"};
  EXPECT_EQ(keys, want) << got[1];
  EXPECT_NE(got[1].find("\"username\":\"root\",\"host\":\"Shop.Example.COM\""), std::string::npos);
  EXPECT_NE(got[1].find("\"duration_ms\":12.5,"), std::string::npos);
  EXPECT_NE(got[1].find("\"db_count\":0,"), std::string::npos);
  EXPECT_NE(got[1].find("\"error_count\":1,\"php_ver\":\"8.3.0\"}"), std::string::npos);
}

TEST_F(LiveStreamTest, IncomingMessagesAbove512BytesCloseTheClient) {
  const size_t before = serve_->Connected();
  WsClient at(serve_->port(), target(admin_));
  WsClient over(serve_->port(), target(admin_));
  ASSERT_TRUE(serve_->WaitConnected(before, 2));
  ASSERT_TRUE(at.Send(std::string(512, 'x')));
  ASSERT_TRUE(over.Send(std::string(513, 'x')));
  // The oversized one is closed with "message too big"; the other still receives.
  EXPECT_FALSE(over.Read());
  EXPECT_EQ(over.CloseCode(), 1009);
  appendTraces(serve_->jsonl(), {makeTrace("m1", "a.org")});
  auto m = at.Read();
  ASSERT_TRUE(m);
  EXPECT_NE(m->find("\"id\":\"m1\""), std::string::npos);
}

TEST_F(LiveStreamTest, StalledClientIsDroppedWhileAnotherKeepsReceiving) {
  const size_t before = serve_->Connected();
  WsClient stalled(serve_->port(), target(admin_), {"", 4096});
  WsClient reader(serve_->port(), target(admin_));
  ASSERT_TRUE(serve_->WaitConnected(before, 2));

  // Large messages, so that the socket buffers fill and the stalled client's queue of 256 runs
  // over; written in chunks the reader takes before the next, so the hub's own queue never
  // overflows.
  constexpr int kChunks = 10, kChunk = 100;
  for (int c = 0; c < kChunks; c++) {
    std::vector<intake::Trace> chunk;
    for (int i = 0; i < kChunk; i++) {
      chunk.push_back(makeTrace("s" + std::to_string(c * kChunk + i), "a.org", 16 * 1024));
    }
    appendTraces(serve_->jsonl(), chunk);
    for (int i = 0; i < kChunk; i++) {
      auto m = reader.Read();
      ASSERT_TRUE(m) << "reader lost message " << c * kChunk + i;
      ASSERT_NE(m->find("\"id\":\"s" + std::to_string(c * kChunk + i) + "\""), std::string::npos);
    }
  }
  // The stalled client gets what was queued and buffered for it, then the end of the stream.
  int got = 0;
  while (stalled.Read()) got++;
  EXPECT_GT(got, 0);
  EXPECT_LT(got, kChunks * kChunk);
  EXPECT_TRUE(serve_->proc().Running());
}

}  // namespace
}  // namespace apitest
