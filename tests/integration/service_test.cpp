// serve as an installed service runs it: as an unprivileged user beside rings it may not open,
// under a watchdog while its database is locked by another process, and with its database file
// deleted under it. Each case reads what an operator would: the log, /api/v1/health, the
// watchdog pings.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "api_client.h"
#include "api_process.h"
#include "cli_env.h"
#include "intake/trace_json.h"
#include "sim/record_encoder.h"
#include "sim/ring_writer.h"
#include "sim/trace_gen.h"
#include "temp_dir.h"

namespace apitest {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr uid_t kNobody = 65534;

bool contains(const std::string& hay, const std::string& needle) {
  return hay.find(needle) != std::string::npos;
}

std::string health(uint16_t port) { return Http(port, "GET", "/api/v1/health").body; }

// The "traces" count of the health answer; -1 when there is none.
int64_t storedTraces(uint16_t port) {
  const std::string h = health(port);
  const size_t at = h.find("\"traces\":", h.rfind("\"status\":"));
  if (at == std::string::npos) return -1;
  return std::stoll(h.substr(at + 9));
}

// Polls cond every 50 ms until it holds or limit passes.
template <class F>
bool eventually(F cond, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  while (!cond()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// serve on a free loopback port with the given arguments after the address; a wrapper program
// (setpriv, say) runs it when given.
Started startServe(const std::vector<std::string>& args, testsupport::RunOptions opts,
                   const std::vector<std::string>& wrapper = {}) {
  opts.env["VEMBRA_JWT_SECRET"] = std::nullopt;
  Started s;
  for (int attempt = 0; attempt < 5; attempt++) {
    s.port = FreePort();
    std::vector<std::string> all(wrapper.empty() ? wrapper.begin() : wrapper.begin() + 1,
                                 wrapper.end());
    if (!wrapper.empty()) all.push_back(clitest::kBinary);
    all.insert(all.end(), {"serve", "-addr", "127.0.0.1:" + std::to_string(s.port)});
    all.insert(all.end(), args.begin(), args.end());
    s.proc = std::make_unique<testsupport::ChildProcess>(
        wrapper.empty() ? clitest::kBinary : wrapper.front(), all, opts);
    if (s.proc->WaitForOutput(
            [](const std::string&, const std::string& err) {
              return contains(err, "Collecting... (send SIGTERM");
            },
            20s)) {
      return s;
    }
  }
  ADD_FAILURE() << "serve did not start: " << s.proc->Stderr();
  return s;
}

void writeRing(const std::string& ring, int n) {
  sim::TraceGenerator gen(7);
  auto w = sim::RingWriter::Open(ring);
  ASSERT_TRUE(w.Ok()) << w.Err().Message();
  for (int i = 0; i < n; ++i) {
    ASSERT_TRUE(w->Write(sim::EncodeTraceRecord(gen.Next(std::time(nullptr)),
                                                static_cast<int>(w->Version()))));
  }
}

// Started without a ring, as a user the ring's owner and group are not: the ring that appears
// is named in the log with the cause and the fix, health is degraded with the reason, and once
// the ring is made readable its traces are stored.
TEST(Service, RingItCannotOpenIsShownUntilItCanBeRead) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run serve as another user";
  testsupport::TempDir dir;
  const std::string data = dir.File("data"), ring = dir.File("vembra-ring");
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(data.c_str(), 0700), 0);
  ASSERT_EQ(::chown(data.c_str(), kNobody, kNobody), 0);
  Started s = startServe({"-mode", "auto", "-shm", ring, "-f", dir.File("none.jsonl"), "-s",
                          data + "/traces.db", "-flush", "1", "-poll", "20"},
                         clitest::UtcOptions(),
                         {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  ASSERT_TRUE(s.proc && s.proc->Running());
  auto& p = *s.proc;
  EXPECT_TRUE(eventually([&] { return contains(p.Stderr(), "This is normal on a fresh install"); },
                         10s))
      << p.Stderr();
  EXPECT_TRUE(contains(health(s.port), "\"status\":\"ok\"")) << "no traffic yet is not a fault";

  // A pool's user (made up here) creates the ring with the usual umask; it is put in place
  // with its owner and mode already set.
  ASSERT_TRUE(sim::CreateRingFile(ring + ".new", 5, 1 << 20).Ok());
  ASSERT_EQ(::chown((ring + ".new").c_str(), 4242, 4243), 0);
  ASSERT_EQ(::chmod((ring + ".new").c_str(), 0644), 0);
  writeRing(ring + ".new", 30);
  ASSERT_EQ(std::rename((ring + ".new").c_str(), ring.c_str()), 0);
  ASSERT_TRUE(eventually([&] { return contains(p.Stderr(), "exists but cannot be opened"); }, 15s))
      << p.Stderr();
  const std::string err = p.Stderr();
  EXPECT_TRUE(contains(err, "⚠️  Ring buffer " + ring + " exists but cannot be opened: open " +
                                ring + ": permission denied — the collector runs as nobody, "
                                       "which is neither the ring's owner (uid 4242) nor in its "
                                       "group gid 4243: add gid 4243 to SupplementaryGroups="))
      << err;
  EXPECT_TRUE(contains(err, "mode 0660, this one is 0644")) << err;
  const std::string h = health(s.port);
  EXPECT_TRUE(contains(h, "\"reasons\":[\"input " + ring + " cannot be read: open " + ring +
                              ": permission denied\"]"))
      << h;
  EXPECT_TRUE(contains(h, "\"status\":\"degraded\"")) << h;
  EXPECT_TRUE(contains(h, "\"unreadable\":[{\"path\":\"" + ring + "\"")) << h;
  // Said once per cause, however often the ring is tried.
  std::this_thread::sleep_for(6s);
  const std::string later = p.Stderr();
  size_t n = 0;
  for (size_t at = later.find("exists but cannot be opened"); at != std::string::npos;
       at = later.find("exists but cannot be opened", at + 1)) {
    n++;
  }
  EXPECT_EQ(n, 1u) << later;

  // The fix the log named: the collector's group, read-write.
  ASSERT_EQ(::chown(ring.c_str(), 4242, kNobody), 0);
  ASSERT_EQ(::chmod(ring.c_str(), 0660), 0);
  const auto readable = Clock::now();
  ASSERT_TRUE(eventually([&] { return storedTraces(s.port) == 30; }, 10s))
      << health(s.port) << p.Stderr();
  std::printf("first ring traces stored %.1f s after the ring became readable\n",
              std::chrono::duration<double>(Clock::now() - readable).count());
  EXPECT_TRUE(contains(p.Stderr(), "switching from JSONL to the ring")) << p.Stderr();
  EXPECT_TRUE(contains(health(s.port), "\"status\":\"ok\"")) << health(s.port);
}

// The datagram socket systemd gives a Type=notify service, recording when each WATCHDOG=1 came.
class NotifyListener {
 public:
  explicit NotifyListener(std::string path) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path_.c_str());
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    thread_ = std::jthread([this](std::stop_token st) {
      char buf[4096];
      while (!st.stop_requested()) {
        pollfd pfd{fd_, POLLIN, 0};
        if (::poll(&pfd, 1, 50) <= 0) continue;
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) continue;
        const std::string msg(buf, static_cast<size_t>(n));
        std::lock_guard lock(mu_);
        if (contains(msg, "WATCHDOG=1")) pings_.push_back(Clock::now());
      }
    });
  }
  ~NotifyListener() {
    thread_.request_stop();
    thread_.join();
    ::close(fd_);
  }
  bool bound() const { return bound_; }
  std::vector<Clock::time_point> pings() const {
    std::lock_guard lock(mu_);
    return pings_;
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
  mutable std::mutex mu_;
  std::vector<Clock::time_point> pings_;
  std::jthread thread_;
};

// The longest time between two pings of [from, to], counting from from and up to to.
Clock::duration longestGap(const std::vector<Clock::time_point>& pings, Clock::time_point from,
                           Clock::time_point to) {
  Clock::duration longest{};
  Clock::time_point last = from;
  for (Clock::time_point t : pings) {
    if (t < from || t > to) continue;
    longest = std::max(longest, t - last);
    last = t;
  }
  return std::max(longest, to - last);
}

// While another process holds the database's write lock, batches wait and are tried again; the
// process is alive all the while, so the watchdog keeps hearing from it, and the traces are
// stored once the lock goes.
TEST(Service, WatchdogHearsFromTheCollectorWhileItsDatabaseIsLocked) {
  testsupport::TempDir dir;
  const std::string db = dir.File("traces.db"), jsonl = dir.File("traces.jsonl");
  testsupport::AppendFile(jsonl, "");
  NotifyListener notify(dir.File("notify.sock"));
  ASSERT_TRUE(notify.bound());
  constexpr auto kPeriod = 8s;
  // A longer lock shows the same thing for longer; the default keeps the test short.
  const char* lockEnv = std::getenv("VEMBRA_TEST_LOCK_SECONDS");
  const auto lockFor = std::chrono::seconds(lockEnv != nullptr ? std::atoi(lockEnv) : 10);

  testsupport::RunOptions opts = clitest::UtcOptions();
  opts.env["NOTIFY_SOCKET"] = dir.File("notify.sock");
  opts.env["WATCHDOG_USEC"] = std::to_string(std::chrono::microseconds(kPeriod).count());
  opts.env["WATCHDOG_PID"] = std::nullopt;
  Started s = startServe({"-mode", "jsonl", "-f", jsonl, "-s", db, "-flush", "1", "-q"}, opts);
  ASSERT_TRUE(s.proc && s.proc->Running());

  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &holder), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  const auto locked = Clock::now();
  sim::TraceGenerator gen(3);
  int written = 0;
  while (Clock::now() - locked < lockFor) {
    std::string lines;
    for (int i = 0; i < 20; ++i, ++written) {
      lines += intake::EncodeTraceJSON(gen.Next(std::time(nullptr))) + "\n";
    }
    testsupport::AppendFile(jsonl, lines);
    std::this_thread::sleep_for(500ms);
  }
  ASSERT_EQ(sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(holder);
  const auto unlocked = Clock::now();

  EXPECT_TRUE(eventually([&] { return storedTraces(s.port) == written; }, 30s))
      << health(s.port) << s.proc->Stderr();
  const auto gap = longestGap(notify.pings(), locked, unlocked);
  std::printf("longest gap between watchdog pings during a %lld s lock: %.2f s (period %lld s)\n",
              static_cast<long long>(lockFor.count()), std::chrono::duration<double>(gap).count(),
              static_cast<long long>(std::chrono::seconds(kPeriod).count()));
  EXPECT_LE(gap, kPeriod / 2);
  EXPECT_TRUE(contains(s.proc->Stderr(), "Storage unavailable: ")) << s.proc->Stderr();
  EXPECT_TRUE(s.proc->Running());
}

// The database deleted under the running collector: said once, health degraded, and the path
// opened again, so that what comes next is stored where the next start will find it.
TEST(Service, DeletedDatabaseIsNoticedAndOpenedAgain) {
  testsupport::TempDir dir;
  const std::string db = dir.File("traces.db"), jsonl = dir.File("traces.jsonl");
  testsupport::AppendFile(jsonl, "");
  Started s = startServe({"-mode", "jsonl", "-f", jsonl, "-s", db, "-flush", "1", "-q"},
                         clitest::UtcOptions());
  ASSERT_TRUE(s.proc && s.proc->Running());
  auto& p = *s.proc;
  sim::TraceGenerator gen(9);
  auto append = [&](int n) {
    std::string lines;
    for (int i = 0; i < n; ++i) lines += intake::EncodeTraceJSON(gen.Next(std::time(nullptr))) + "\n";
    testsupport::AppendFile(jsonl, lines);
  };
  append(10);
  ASSERT_TRUE(eventually([&] { return storedTraces(s.port) == 10; }, 15s)) << p.Stderr();

  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(db + suffix);
  ASSERT_TRUE(eventually([&] { return contains(p.Stderr(), "Database file " + db + " was deleted"); },
                         15s))
      << p.Stderr();
  const std::string h = health(s.port);
  EXPECT_TRUE(contains(h, "\"status\":\"degraded\"")) << h;
  EXPECT_TRUE(contains(h, "database file " + db + " was deleted while open and opened again")) << h;

  append(7);
  ASSERT_TRUE(eventually([&] { return storedTraces(s.port) == 7; }, 15s))
      << health(s.port) << p.Stderr();
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait().exit_code, 0);
  const std::string err = p.Stderr();
  EXPECT_EQ(err.find("was deleted"), err.rfind("was deleted")) << "logged once: " << err;
  // The traces after the loss are in the file at the path.
  sqlite3* check = nullptr;
  ASSERT_EQ(sqlite3_open_v2(db.c_str(), &check, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(check, "SELECT COUNT(*) FROM traces", -1, &st, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(st, 0), 7);
  sqlite3_finalize(st);
  sqlite3_close(check);
}

}  // namespace
}  // namespace apitest
