// Ingest under serve against SIGKILL: agents post batches with unique ids while the extension
// simulator fills the ring, and serve is killed at random moments and started again. Every batch
// answered 202 must be in the database once, every batch answered 503 not at all, and sending
// every answered batch again after the restart must store nothing. And against a full disk: 503
// while full, health and metrics saying so, nothing answered 202 missing afterwards.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

#include <atomic>
#include <csignal>
#include <ctime>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "api_client.h"
#include "api_process.h"
#include "child_process.h"
#include "cli_env.h"
#include "storage/sqlite.h"
#include "temp_dir.h"

namespace clitest {
namespace {

using namespace std::chrono_literals;
using testsupport::ChildProcess;

// Drives a real serve process through failures and then compares its database with the answers the
// clients got. In the kill test, agent threads record each batch with its status; after the last
// restart the answered ones are sent again, and the rows are counted per trace id. In the disk
// test, a small file system is filled through ingest, enlarged, and the refused batch is sent once
// more. Both rely on batchBody, which derives trace ids from the batch id, so that a batch's rows
// can be found again later.
const std::string kSimBin = VEMBRA_SIM_BINARY;
constexpr int kAgents = 4;
constexpr int kPerBatch = 20;

// One batch an agent sent and what it was told.
struct sentBatch {
  std::string id;
  // Kept so that the batch can be sent again byte for byte after the last restart.
  std::string body;
  int status = 0;  // 0: no answer (the connection died with the process)
};

// Trace ids are the batch id, a dash and a number: batch r0-a3-12 holds r0-a3-12-0 to r0-a3-12-19.
// The checks rebuild these names, so the format here and there must stay the same.
std::string batchBody(const std::string& id) {
  std::string traces;
  const int64_t now = std::time(nullptr);
  for (int k = 0; k < kPerBatch; ++k) {
    if (k > 0) traces += ",";
    traces += fmt::format(
        R"({{"id":"{}-{}","host":"crash.test","uri":"/ingest","ts":{},"duration_ms":5}})", id, k,
        now);
  }
  return fmt::format(R"({{"batch_id":"{}","traces":[{}]}})", id, traces);
}

class IngestCrash : public ::testing::Test {
 protected:
  std::string db() const { return dir_.File("traces.db"); }
  std::string ring() const { return dir_.File("ring"); }

  // serve on a free port, reading the ring; ready once its API answers.
  apitest::Started startServe() {
    return apitest::StartOnFreePort(
        "serve",
        [&](uint16_t port) {
          return std::vector<std::string>{"serve", "-mode", "ring", "-shm", ring(), "-s", db(),
                                          "-q", "-poll", "10", "-flush", "1", "-addr",
                                          "127.0.0.1:" + std::to_string(port)};
        },
        [](uint16_t port, const std::string& err) {
          // Both sides of serve must be up: the collector, known by its message, and the API,
          // known by its health answer. The message is looked for first, which saves requests to a
          // process that is not that far yet.
          if (err.find("Collecting...") == std::string::npos) return false;
          return apitest::Http(port, "GET", "/api/v1/health").status == 200;
        },
        UtcOptions());
  }

  // Stored rows per trace id of the ingested traces.
  std::map<std::string, int64_t> storedIngested() const {
    std::map<std::string, int64_t> out;
    auto conn = storage::Db::Open(db());
    EXPECT_TRUE(conn.Ok());
    if (!conn) return out;
    // The host is the one batchBody writes and keeps other hosts' rows, such as traces read from
    // the ring, out of the result. A count above 1 means that a trace was stored twice.
    auto st = conn->Prepare(
        "SELECT vembra_id, COUNT(*) FROM traces WHERE host = 'crash.test' GROUP BY vembra_id");
    EXPECT_TRUE(st.Ok());
    if (!st) return out;
    while (true) {
      auto row = st->Step();
      if (!row || !*row) break;
      out[st->Text(0)] = st->Int(1);
    }
    return out;
  }

  testsupport::TempDir dir_;
};

TEST_F(IngestCrash, AnsweredBatchesSurviveKillsAndAreNeverStoredTwice) {
  constexpr int kRounds = 6;
  // Creates the ring in a run without writers, before serve and the simulator are started on it.
  // The capacity is 64 MiB.
  auto made = testsupport::Run(kSimBin, {"-ring", ring(), "-create", "-capacity", "67108864",
                                        "-writers", "0"});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  // The simulator is a process of its own and keeps writing while serve is killed and restarted.
  ChildProcess sim(kSimBin, {"-ring", ring(), "-payload", "trace", "-writers", "2", "-rate", "400",
                            "-count", "2000", "-seed", "5"});

  const unsigned seed = std::random_device{}();
  // Puts the seed into failure messages, so that the same pauses can be drawn again.
  SCOPED_TRACE(fmt::format("kill moments seeded with {}", seed));
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> pause(300, 1500);

  // Guards sent while agents append to it. After the joins the main thread reads it without the
  // lock.
  std::mutex mu;
  std::vector<sentBatch> sent;
  for (int round = 0; round < kRounds; ++round) {
    apitest::Started s = startServe();
    ASSERT_TRUE(s.proc) << "serve did not start";
    std::atomic<bool> killed{false};
    std::vector<std::thread> agents;
    for (int a = 0; a < kAgents; ++a) {
      // The agent number is captured by value because the loop variable changes while the threads
      // run. The rest is captured by reference, which holds because the threads are joined before
      // this round's variables go away.
      agents.emplace_back([&, a] {
        for (int i = 0; !killed.load(); ++i) {
          sentBatch b;
          // Round, agent and counter together make the id unique over the whole test, so a
          // duplicate answer can only come from sending a batch again.
          b.id = fmt::format("r{}-a{}-{}", round, a, i);
          b.body = batchBody(b.id);
          b.status = apitest::Http(s.port, "POST", "/api/v1/ingest",
                                   {{"Content-Type", "application/json"}}, b.body)
                         .status;
          // Read before b is moved into the list. A batch without an answer is recorded too, since
          // it is checked later for being stored whole or not at all.
          const bool dead = b.status == 0;
          {
            std::lock_guard lock(mu);
            sent.push_back(std::move(b));
          }
          if (dead) return;
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(pause(rng)));
    // The signal goes out before killed is set, so agents are still posting when the process dies.
    // In the other order they could stop first, and no request would be cut off.
    s.proc->Signal(SIGKILL);
    killed = true;
    for (auto& t : agents) t.join();
    EXPECT_EQ(s.proc->Wait().term_signal, SIGKILL);
  }
  const auto simRun = sim.Wait(60s);
  ASSERT_EQ(simRun.exit_code, 0) << simRun.err;

  // The last start: every answered batch is sent again, and each must be a duplicate.
  apitest::Started last = startServe();
  ASSERT_TRUE(last.proc) << "serve did not start";
  // Taken before the batches are sent again, so that the comparison further down shows whether
  // doing so changed a row.
  const auto before = storedIngested();
  int answered = 0, refused = 0;
  for (const sentBatch& b : sent) {
    if (b.status != 202) continue;
    ++answered;
    auto again = apitest::Http(last.port, "POST", "/api/v1/ingest",
                               {{"Content-Type", "application/json"}}, b.body);
    EXPECT_EQ(again.status, 202) << b.id << ": " << again.body;
    EXPECT_NE(again.body.find("\"duplicate\":true"), std::string::npos)
        << b.id << " was stored again: " << again.body;
  }
  // SIGTERM asks for an orderly end, which must give status 0; the final count is taken after the
  // process has gone.
  last.proc->Signal(SIGTERM);
  const auto end = last.proc->Wait();
  EXPECT_EQ(end.exit_code, 0) << end.err;

  const auto got = storedIngested();
  EXPECT_EQ(got, before) << "re-sent batches changed the database";
  // Counts how many of a batch's 20 traces are present and holds that against its answer: 20 for a
  // 202, 0 for another status, and one or the other when no answer came.
  for (const sentBatch& b : sent) {
    int present = 0;
    for (int k = 0; k < kPerBatch; ++k) {
      auto it = got.find(fmt::format("{}-{}", b.id, k));
      if (it == got.end()) continue;
      ++present;
      EXPECT_EQ(it->second, 1) << b.id << "-" << k << " stored twice";
    }
    if (b.status == 202) {
      EXPECT_EQ(present, kPerBatch) << b.id << " answered 202 but not stored";
    } else if (b.status != 0) {
      ++refused;
      EXPECT_EQ(present, 0) << b.id << " answered " << b.status << " but stored";
    } else {
      // No answer: stored whole or not at all.
      EXPECT_TRUE(present == 0 || present == kPerBatch) << b.id << ": " << present;
    }
  }
  // Without a single accepted batch the checks above would pass with nothing tested.
  EXPECT_GT(answered, 0);
  fmt::print("{} batches sent, {} answered 202, {} refused, {} kills\n", sent.size(), answered,
             refused, kRounds);
}

// The database on a small tmpfs that fills up, then grows again.
TEST(IngestDiskFull, RefusedWhileFullAndEverythingAnsweredIsKept) {
  testsupport::TempDir dir;
  const std::string mnt = dir.File("mnt");
  ASSERT_EQ(::mkdir(mnt.c_str(), 0755), 0);
  // Mounting needs privileges, so the test is skipped, not failed, where the call is refused.
  if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=1m") != 0) {
    GTEST_SKIP() << "the disk-full test mounts a small tmpfs, which needs root: "
                 << std::strerror(errno);
  }
  // Unmounts on every way out of the test, failed assertions included. Locals are destroyed in
  // reverse order: first the process, then this guard, then the temporary directory that contains
  // the mount point. The lazy flag lets the unmount succeed even if a file there is still open.
  struct unmount {
    std::string at;
    ~unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } guard{mnt};
  const std::string db = mnt + "/traces.db";
  const std::string jsonl = dir.File("traces.jsonl");
  // Creates an empty input file for serve to follow. It lies outside the small file system, so
  // just the database competes for the space.
  testsupport::AppendFile(jsonl, "");
  apitest::Started s = apitest::StartOnFreePort(
      "serve",
      [&](uint16_t port) {
        return std::vector<std::string>{"serve", "-mode", "jsonl", "-f", jsonl, "-s", db, "-q",
                                        "-addr", "127.0.0.1:" + std::to_string(port)};
      },
      [](uint16_t port, const std::string& err) {
        return err.find("Collecting...") != std::string::npos &&
               apitest::Http(port, "GET", "/api/v1/health").status == 200;
      },
      UtcOptions());
  ASSERT_TRUE(s.proc);
  auto post = [&](const std::string& id) {
    return apitest::Http(s.port, "POST", "/api/v1/ingest", {{"Content-Type", "application/json"}},
                         batchBody(id));
  };

  std::vector<std::string> answered;
  std::string refusedID;
  // Posts until the first refusal. The bound of 2000 ends the loop if the disk does not fill, and
  // the assertion after it then fails.
  for (int i = 0; i < 2000 && refusedID.empty(); ++i) {
    const std::string id = fmt::format("full-{}", i);
    auto a = post(id);
    if (a.status == 202) {
      answered.push_back(id);
    } else {
      ASSERT_EQ(a.status, 503) << a.body;
      EXPECT_NE(a.body.find("ingest unavailable: "), std::string::npos) << a.body;
      EXPECT_FALSE(a.Header("retry-after").empty());
      refusedID = id;
    }
  }
  ASSERT_FALSE(refusedID.empty()) << "the 1 MiB file system never filled";
  auto health = apitest::Http(s.port, "GET", "/api/v1/health");
  EXPECT_NE(health.body.find("\"status\":\"degraded\""), std::string::npos) << health.body;
  EXPECT_NE(health.body.find("\"reason\":\"storage unavailable: "), std::string::npos);
  auto metrics = apitest::Http(s.port, "GET", "/metrics");
  EXPECT_NE(metrics.body.find("\nvembra_storage_up 0\n"), std::string::npos) << metrics.body;
  EXPECT_EQ(post(refusedID).status, 503) << "still full";

  // Room again: the refused batch goes in when sent again, and health recovers with it.
  ASSERT_EQ(::mount("tmpfs", mnt.c_str(), "tmpfs", MS_REMOUNT, "size=64m"), 0)
      << std::strerror(errno);
  auto again = post(refusedID);
  EXPECT_EQ(again.status, 202) << again.body;
  // A duplicate answer here would mean that the refused attempt had left its batch id behind, and
  // the client's data would be lost.
  EXPECT_EQ(again.body.find("duplicate"), std::string::npos) << again.body;
  if (again.status == 202) answered.push_back(refusedID);
  health = apitest::Http(s.port, "GET", "/api/v1/health");
  EXPECT_NE(health.body.find("\"status\":\"ok\""), std::string::npos) << health.body;
  s.proc->Signal(SIGTERM);
  EXPECT_EQ(s.proc->Wait().exit_code, 0);

  auto conn = storage::Db::Open(db);
  ASSERT_TRUE(conn.Ok());
  for (const std::string& id : answered) {
    // The dash before the wildcard ends the number: full-1-% matches full-1-0 but not full-10-0.
    // Exactly 20 rows means none missing and none doubled.
    auto n = conn->QueryInt("SELECT COUNT(*) FROM traces WHERE vembra_id LIKE ?",
                            {id + "-%"});
    ASSERT_TRUE(n.Ok());
    EXPECT_EQ(*n, kPerBatch) << id;
  }
}

}  // namespace
}  // namespace clitest
