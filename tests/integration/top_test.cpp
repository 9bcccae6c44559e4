// top: one plain frame with -once (against a fake collector API and a JSONL file), the redrawing
// loop into a pipe until a signal, and the full-screen loop driven inside tmux: a frame with the
// expected rows, a refresh that picks up new traces, and the terminal put back after "q" and
// after Ctrl-C.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "api/token.h"
#include "cli_env.h"
#include "fake_http_server.h"

namespace {

using testsupport::FakeAnswer;
using testsupport::FakeHttpServer;

// Runs the built executable's top command and checks what it prints, how it exits and the state it
// leaves the terminal in. Input comes from a fake collector on a loopback address or from a JSONL
// file, with timestamps set relative to the current time so that traces fall inside or outside the
// window under test. Runs that end by themselves go through one blocking helper, while the endless
// redraw loop is held as a child process and stopped by a signal. The full-screen cases run top
// under a shell script in a private tmux server, poll the captured pane, send keys and then
// compare the terminal settings recorded before and after.
int64_t now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// One JSONL line in the file format, closed by a newline so that several can simply be
// concatenated. extra is spliced in before the closing brace and has to bring its own leading
// comma, as in ,"db_count":4.
std::string traceLine(int64_t ts, const std::string& host, const std::string& uri, double ms,
                      const std::string& extra = "") {
  return "{\"ts\":" + std::to_string(ts) + ",\"id\":\"t\",\"host\":\"" + host +
         "\",\"method\":\"GET\",\"uri\":\"" + uri + "\",\"status\":200,\"duration_ms\":" +
         std::to_string(ms) + ",\"level\":\"normal\"" + extra + "}\n";
}

// One element of the API's traces array. Unlike the file format the time is under "timestamp", and
// no separator is added, so the caller puts commas between elements. extra needs a leading comma
// here too.
std::string apiTrace(int64_t ts, const std::string& host, double ms, const std::string& extra = "") {
  return "{\"id\":1,\"timestamp\":" + std::to_string(ts) + ",\"host\":\"" + host +
         "\",\"method\":\"GET\",\"uri\":\"/p\",\"status\":502,\"duration_ms\":" +
         std::to_string(ms) + ",\"level\":\"alert\",\"db_count\":0,\"http_count\":2,"
         "\"error_count\":1" + extra + "}";
}

// Puts the subcommand in front of args and blocks until the command ends. A run still going after
// 30 seconds is killed and reported with exit code -1, so this suits -once and start failures, not
// the redraw loop.
testsupport::RunResult top(const std::vector<std::string>& args, const std::string& cwd = "") {
  std::vector<std::string> all = {"top"};
  all.insert(all.end(), args.begin(), args.end());
  return testsupport::Run(clitest::kBinary, all, clitest::UtcOptions(cwd),
                          std::chrono::seconds(30));
}

// -once: one frame on standard output, no cursor or screen sequences.
TEST(TopTest, OneFrameFromTheCollectorAPI) {
  testsupport::TempDir dir;
  // The token check further down uses this same secret, which shows that top signs with the secret
  // from the file given by -c.
  testsupport::WriteFile(dir.File("collector.toml"), "[auth]\nsecret = \"s3cret\"\n");
  const int64_t t = now();
  FakeHttpServer api;
  api.Set("/api/v1/health",
          FakeAnswer{200, R"({"status":"ok","cloud":{"enabled":true,"dropped_quota":3}})"});
  // The traces are listed in neither ascending nor descending order of duration, so the order on
  // screen has to come from top's own sorting.
  api.Set("/api/v1/traces",
          FakeAnswer{200, "{\"traces\":[" + apiTrace(t - 10, "fast.example", 12.5) + "," +
                              apiTrace(t - 20, "slow.example", 950, ",\"n1\":1,\"wp\":1") + "," +
                              apiTrace(t - 400, "old.example", 5000) + "," +
                              apiTrace(0, "undated.example", 40) +
                              "],\"count\":4,\"offset\":0,\"limit\":80}"});
  auto r = top({"-addr", api.Addr(), "-c", dir.File("collector.toml"), "-w", "300", "-n", "10",
                "-d", "ex ample&", "-once"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // This is the shared beginning of the hide (?25l) and show (?25h) cursor sequences, so one
  // search rules out both.
  EXPECT_EQ(r.out.find("\x1b[?25"), std::string::npos);

  // The window in minutes is w/60 + 2, the limit 8 * n, and the domain is query-escaped.
  bool asked = false;
  // The health request is in the same list; rfind with position 0 is a starts-with test that skips
  // it.
  for (const auto& req : api.Requests()) {
    if (req.target.rfind("/api/v1/traces", 0) != 0) continue;
    asked = true;
    // With -w 300 and -n 10 this gives 300/60 + 2 = 7 and 8 * 10 = 80. Seven minutes is 420
    // seconds, so a trace 400 seconds old fits the request and top itself has to drop it.
    EXPECT_EQ(req.target, "/api/v1/traces?window=7&limit=80&domain=ex+ample%26");
    // A missing header becomes an empty string, which fails the next assertion with a message
    // instead of making at() throw.
    const std::string auth = req.headers.count("authorization") ? req.headers.at("authorization") : "";
    ASSERT_EQ(auth.rfind("Bearer ", 0), 0u) << auth;
    // The first 7 characters are "Bearer " with its space; the rest is the token.
    auto claims = api::VerifyToken("s3cret", auth.substr(7));
    ASSERT_TRUE(claims.Ok()) << claims.Err().Message();
    EXPECT_EQ(claims->Sub, "vembra-top");
    EXPECT_EQ(claims->Role, "admin");
    EXPECT_TRUE(claims->Domains.empty());
    // The token is valid for 60 seconds from the moment it is issued.
    EXPECT_EQ(claims->Exp - claims->Iat, 60);
  }
  // Without this the checks in the loop would pass unnoticed if top never asked for traces.
  EXPECT_TRUE(asked);

  // Slowest first; the trace older than the window is left out, the undated one kept.
  const size_t slow = r.out.find("slow.example");
  const size_t undated = r.out.find("undated.example");
  const size_t fast = r.out.find("fast.example");
  ASSERT_NE(slow, std::string::npos) << r.out;
  // Expected order by duration: 950, 40, 12.5 ms. A missing undated row would give npos, the
  // largest size_t, and fail the second comparison.
  EXPECT_LT(slow, undated);
  EXPECT_LT(undated, fast);
  EXPECT_EQ(r.out.find("old.example"), std::string::npos);
  EXPECT_NE(r.out.find("(3 requests in last 300s)\n   Filter: ex ample&\n"), std::string::npos);
  // The counts come from apiTrace: db_count 0 is drawn as "-", then 2 HTTP calls and 1 error. The
  // n1 and wp fields given as extra become the N+1 and WP marks at the end of the row.
  EXPECT_NE(r.out.find("\x1b[91m502       950.0ms alert   slow.example                   /p"
                       "                                           -     2     1 N+1 WP \x1b[0m\n"),
            std::string::npos)
      << r.out;
  // This 3 is dropped_quota from the health answer; that three rows are also shown is a
  // coincidence of the test data.
  EXPECT_NE(r.out.find("\n  3 trace(s) were NOT accepted by Vembra Cloud: the account's plan does\n"),
            std::string::npos);
  EXPECT_NE(r.out.find("\n  Press Ctrl+C to exit. Refreshing every 2s...\n"), std::string::npos);
}

// What shows in place of the list when the collector's answer is not usable.
TEST(TopTest, NotesFromTheCollector) {
  testsupport::TempDir dir;
  struct Case {
    const char* name;
    FakeAnswer traces;
    std::string note;
  };
  // Notes that end in an open parenthesis leave out the reason that follows, so its wording may
  // change. The 60s in the last note is the default window, since no -w is passed.
  const std::vector<Case> cases = {
      {"needs a token", FakeAnswer{401, R"({"error":"missing token"})"},
       "  vembra top: the collector requires authentication and the token could not be signed.\n"
       "  Run as root, or point at the config:  vembra top -c /etc/vembra/collector.toml\n"},
      {"garbage", FakeAnswer{200, "<html>"}, "  vembra top: could not read the collector response ("},
      {"wrong types", FakeAnswer{200, R"({"traces":[{"host":5}]})"},
       "  vembra top: could not read the collector response ("},
      {"server error", FakeAnswer{500, "{}"}, "  vembra top: /api/v1/traces answered 500\n"},
      {"hangs", FakeAnswer{200, "", "text/plain", FakeAnswer::Mode::kHang},
       "  vembra top: the collector stopped answering ("},
      {"quiet window", FakeAnswer{200, R"({"traces":null,"count":0})"},
       "  Nothing in the last 60s. The collector is answering on ADDR, so it is\n"
       "  recording — this window is simply quiet. Widen it with  -w 3600,\n"
       "  or check that the extension is loaded:  vembra status\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer api;
    // A health answer other than 200 ends top at the start, so it has to succeed here for the
    // traces answer to be reached. The empty object also carries no cloud state, which brings up
    // the notice checked at the end.
    api.Set("/api/v1/health", FakeAnswer{200, "{}"});
    api.Set("/api/v1/traces", c.traces);
    // The configuration cannot be read and the root holds no secret.env, so no token is signed;
    // a frame that could only say so ends with status 1.
    auto r = top({"-addr", api.Addr(), "-c", dir.File("absent.toml"), "-root", dir.path(), "-once"});
    // name is a const char*, so it is turned into a string first; a plain == would compare
    // pointers.
    EXPECT_EQ(r.exit_code, std::string(c.name) == "needs a token" ? 1 : 0) << r.err;
    std::string note = c.note;
    // The server's address is known only once it runs, so the table holds the word ADDR and it is
    // filled in here.
    if (const size_t at = note.find("ADDR"); at != std::string::npos) note.replace(at, 4, api.Addr());
    // Including the end of the horizontal rule pins the note to the line directly below it, where
    // the rows would otherwise start.
    EXPECT_NE(r.out.find("─\n" + note), std::string::npos) << r.out;
    // Cloud not configured: the product notice.
    EXPECT_NE(r.out.find("\n  This is the last 60s on this machine."), std::string::npos);
  }
}

TEST(TopTest, StartFailures) {
  testsupport::TempDir dir;
  // No path is set on this server, and the "health not 200" case expects it to answer 404.
  FakeHttpServer down;
  const std::string down_addr = down.Addr();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int exit_code;
    std::string err;
  };
  // The inner block destroys the server before any case runs, which leaves an address where
  // nothing is expected to answer.
  std::string closed_addr;
  {
    FakeHttpServer gone;
    closed_addr = gone.Addr();
  }
  // Status 1 stands for a source that cannot be used, status 2 for a flag value that is refused.
  const std::vector<Case> cases = {
      {"no collector", {"-addr", closed_addr}, 1,
       "vembra top: the collector is not answering on " + closed_addr + " ("},
      {"health not 200", {"-addr", down_addr}, 1,
       "vembra top: the collector on " + down_addr + " answered 404 on /api/v1/health\n"},
      {"missing file", {"-f", dir.File("none.jsonl")}, 1,
       "vembra top: cannot open " + dir.File("none.jsonl") + ": stat " + dir.File("none.jsonl") +
           ": no such file or directory\n"},
      {"negative rows", {"-n", "-1"}, 2, "invalid value for flag -n"},
      {"zero refresh", {"-r", "0"}, 2, "invalid value for flag -r"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = top(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.out, "");  // the screen is not touched
    // Only the beginning is compared, because a system error text or further help may follow.
    EXPECT_EQ(r.err.substr(0, c.err.size()), c.err) << r.err;
  }
  // A second run against the closed address checks the advice that comes after the parenthesised
  // reason, which the table's prefix comparison does not reach.
  auto r = top({"-addr", closed_addr});
  EXPECT_NE(r.err.find(")\n  Start it:        systemctl start vembra-collector\n"
                       "  Without systemd: vembra-collector serve -c /etc/vembra/collector.toml -addr " +
                       closed_addr +
                       "\n  Check the setup: vembra status\n"
                       "  Or read a JSONL file instead:  vembra top -f /path/to/vembra.jsonl\n"),
            std::string::npos)
      << r.err;
}

// Without -once the screen is redrawn every refresh whatever the output is, with the cursor
// hidden first and shown again when a signal ends the command.
TEST(TopTest, RedrawsIntoAPipeUntilASignal) {
  testsupport::TempDir dir;
  const std::string file = dir.File("vembra.jsonl");
  testsupport::WriteFile(file, traceLine(now(), "shop.example", "/cart", 120.5));
  // Moves the cursor home, erases the screen and erases the scrollback. Every frame starts with
  // it, so the test also uses it to count frames.
  const std::string clear = "\x1b[H\x1b[2J\x1b[3J";
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    testsupport::ChildProcess child(clitest::kBinary, {"top", "-f", file, "-r", "1"},
                                    clitest::UtcOptions(""));
    auto frames = [&](const std::string& out) {
      size_t n = 0;
      for (size_t at = out.find(clear); at != std::string::npos; at = out.find(clear, at + 1)) n++;
      return n;
    };
    // Two clears prove that at least one redraw took place. Searching for the footer from the last
    // clear onwards makes sure the newest frame is complete before the signal is sent.
    ASSERT_TRUE(child.WaitForOutput([&](const std::string& out, const std::string&) {
      return frames(out) >= 2 && out.find("Refreshing every 1s...\n", out.rfind(clear)) !=
                                     std::string::npos;
    }, std::chrono::seconds(20))) << child.Stdout();
    child.Signal(sig);
    auto r = child.Wait(std::chrono::seconds(10));
    // A signal that was not handled would end the process abnormally and leave exit_code at -1, so
    // 0 means top caught it and returned by itself.
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out.rfind("\x1b[?25l" + clear, 0), 0u) << r.out;
    // Keeps the subtraction below from wrapping round on short output. The expected tail is 7
    // bytes: six for the show-cursor sequence and one newline.
    ASSERT_GE(r.out.size(), 7u);
    EXPECT_EQ(r.out.substr(r.out.size() - 7), "\x1b[?25h\n");
    EXPECT_NE(r.out.find("shop.example"), std::string::npos);
  }
}

// tmux drives the full-screen loop on a real pseudo-terminal.
class TmuxTop : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp, so socket_ stays empty and TearDown knows there is no server
    // to kill.
    if (::access("/usr/bin/tmux", X_OK) != 0) GTEST_SKIP() << "tmux is not installed";
    socket_ = dir_.File("tmux.sock");
  }
  void TearDown() override {
    if (!socket_.empty()) tmux({"kill-server"});
  }
  // The socket in the temporary directory keeps this server apart from any other tmux in use, and
  // dropping TMUX hides a surrounding session when the tests are themselves run inside one.
  testsupport::RunResult tmux(std::vector<std::string> args) {
    args.insert(args.begin(), {"-S", socket_});
    testsupport::RunOptions o;
    o.env["TMUX"] = std::nullopt;
    return testsupport::Run("/usr/bin/tmux", args, o, std::chrono::seconds(20));
  }
  std::string pane() { return tmux({"capture-pane", "-p", "-t", "top"}).out; }
  // Tries up to 1000 times with 20 ms between tries, so about 20 seconds plus the time cond itself
  // takes.
  bool waitFor(const std::function<bool()>& cond) {
    for (int i = 0; i < 1000; ++i) {
      if (cond()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  // Runs top in a new session; the shell records the terminal settings before and after, top's
  // exit status, and then waits so the pane stays readable.
  void start(const std::string& top_args) {
    const std::string script = dir_.File("run.sh");
    // The exit status goes to rc.tmp and is renamed to rc only after the "after" settings are
    // written. Seeing rc therefore means that all the recorded files are complete.
    testsupport::WriteFile(
        // The shell ignores Ctrl-C itself so that it lives on to record what top left behind;
        // top installs its own handler.
        script, "trap '' INT\nstty -g > " + dir_.File("before") + "\nTZ=UTC " + clitest::kBinary + " top " +
                    top_args + "\necho $? > " + dir_.File("rc.tmp") + "\nstty -g > " +
                    dir_.File("after") + "\nmv " + dir_.File("rc.tmp") + " " + dir_.File("rc") +
                    "\nexec sleep 300\n");
    // The fixed size of 200 by 50 makes the layout independent of the terminal the tests are
    // started from.
    auto r = tmux({"new-session", "-d", "-s", "top", "-x", "200", "-y", "50", "sh " + script});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  // Waits for rc, then requires exit status 0, identical stty settings before and after, and a
  // visible cursor (cursor_flag 1).
  void expectRestored() {
    ASSERT_TRUE(waitFor([&] { return ::access(dir_.File("rc").c_str(), F_OK) == 0; }))
        << pane();
    EXPECT_EQ(testsupport::ReadFile(dir_.File("rc")), "0\n");
    EXPECT_EQ(testsupport::ReadFile(dir_.File("before")), testsupport::ReadFile(dir_.File("after")));
    EXPECT_EQ(tmux({"display-message", "-p", "-t", "top", "#{cursor_flag}"}).out, "1\n");
  }
  testsupport::TempDir dir_;
  std::string socket_;
};

TEST_F(TmuxTop, FramesRefreshAndQuitWithQ) {
  const std::string file = dir_.File("vembra.jsonl");
  const int64_t t = now();
  // The hour-old trace is the slowest, so it would head the list if the 300 second window did not
  // exclude it.
  testsupport::WriteFile(file, traceLine(t, "shop.example", "/cart", 120.5, ",\"db_count\":4") +
                                   traceLine(t, "blog.example", "/", 880.25) +
                                   traceLine(t - 3600, "old.example", "/", 9000));
  start("-f " + file + " -r 1 -w 300");
  ASSERT_TRUE(waitFor([&] { return pane().find("blog.example") != std::string::npos; })) << pane();
  // One capture is kept so that the checks below all look at the same screen.
  std::string p = pane();
  EXPECT_NE(p.find("(2 requests in last 300s)"), std::string::npos) << p;
  EXPECT_NE(p.find("STATUS      TIME LEVEL   HOST"), std::string::npos) << p;
  EXPECT_LT(p.find("blog.example"), p.find("shop.example"));
  EXPECT_EQ(p.find("old.example"), std::string::npos);
  EXPECT_EQ(tmux({"display-message", "-p", "-t", "top", "#{cursor_flag}"}).out, "0\n");

  // The next refresh reads the file again.
  testsupport::AppendFile(file, traceLine(now(), "new.example", "/fresh", 2000));
  ASSERT_TRUE(waitFor([&] { return pane().find("new.example") != std::string::npos; })) << pane();
  EXPECT_NE(pane().find("(3 requests in last 300s)"), std::string::npos);

  // No Enter follows, so top has to react to the single key without waiting for a whole line.
  tmux({"send-keys", "-t", "top", "q"});
  expectRestored();
}

TEST_F(TmuxTop, CtrlCRestoresTheTerminal) {
  const std::string file = dir_.File("vembra.jsonl");
  testsupport::WriteFile(file, traceLine(now(), "shop.example", "/cart", 120.5));
  // A refresh of 60 seconds is far longer than the 20 or so that waitFor allows, so top must leave
  // its wait on Ctrl-C rather than at the next redraw.
  start("-f " + file + " -r 60");
  ASSERT_TRUE(waitFor([&] { return pane().find("shop.example") != std::string::npos; })) << pane();
  tmux({"send-keys", "-t", "top", "C-c"});
  expectRestored();
}

}  // namespace
