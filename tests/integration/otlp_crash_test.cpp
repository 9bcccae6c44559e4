// OTLP export across kill -9: while the extension simulator writes traces, the daemon exporting
// them is killed at random moments (the backend answering, or hanging on every request) and
// started again. In the end every stored trace has reached the backend.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <csignal>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include "child_process.h"
#include "cli_env.h"
#include "fake_cloud.h"
#include "otlp_json.h"
#include "storage/sqlite.h"
#include "temp_dir.h"

namespace clitest {
namespace {

using namespace std::chrono_literals;
using testsupport::ChildProcess;

const std::string kSim = VEMBRA_SIM_BINARY;

std::set<std::string> storedIDs(const std::string& db) {
  std::set<std::string> out;
  auto conn = storage::Db::Open(db);
  if (!conn) return out;
  (void)storage::EachRow(*conn, "SELECT vembra_id FROM traces", {},
                         [&](const storage::Stmt& r) { out.insert(r.Text(0)); });
  return out;
}

int64_t committed(const std::string& simOut) {
  std::smatch m;
  if (!std::regex_search(simOut, m, std::regex(R"((\d+) committed)"))) return -1;
  return std::stoll(m[1]);
}

// The backend: records the traces of the requests it answers with 200. While hanging it holds
// every request until released, then refuses it (the sender is gone by then).
class Backend {
 public:
  Backend() {
    cloud_.Script([this](const cloudtest::Recorded& r) {
      while (hang_.load()) std::this_thread::sleep_for(10ms);
      if (heldOnce_.exchange(false)) return cloudtest::Reply{503, "{}", {}};
      std::lock_guard lk(mu_);
      for (std::string& id : testsupport::RootTraceIDs(r.body)) {
        if (!got_.insert(std::move(id)).second) twice_++;
      }
      return cloudtest::Reply{200, "{}", {}};
    });
  }
  std::string URL() const { return cloud_.URL() + "/v1/traces"; }
  void Hang() { hang_ = true, heldOnce_ = true; }
  // The held request is refused, and those queued behind it go with the listening socket:
  // their senders are dead, and a backend that never answered them has not taken them.
  void Release() {
    hang_ = false;
    cloud_.Down();
    cloud_.Up();
  }
  std::set<std::string> Got() {
    std::lock_guard lk(mu_);
    return got_;
  }
  int64_t Twice() {
    std::lock_guard lk(mu_);
    return twice_;
  }

 private:
  std::atomic<bool> hang_{false}, heldOnce_{false};
  std::mutex mu_;
  std::set<std::string> got_;
  int64_t twice_ = 0;
  cloudtest::FakeCloud cloud_;  // last: its thread stops before the members it uses go
};

class OtlpCrash : public ::testing::TestWithParam<std::string> {
 protected:
  std::string config(const std::string& url) const {
    const std::string file = dir_.File("collector.toml");
    testsupport::WriteFile(
        file, fmt::format("[input]\njsonl_path = \"{}\"\nshm_path = \"{}\"\ncontrol_path = \"\"\n"
                          "[storage]\ndb_path = \"{}\"\n"
                          "[collector]\nmode = \"jsonl\"\npoll_interval_ms = 10\n"
                          "flush_interval_s = 1\nbatch_size = 50\n"
                          "[logging]\nquiet = true\n"
                          "[otlp]\nendpoint = \"{}\"\nprotocol = \"http/json\"\n"
                          "compression = \"none\"\ntimeout = \"60s\"\n",
                          dir_.File("traces.jsonl"), dir_.File("no-ring"), db(), url));
    return file;
  }
  std::string db() const { return dir_.File("traces.db"); }

  testsupport::TempDir dir_;
};

bool collecting(ChildProcess& d) {
  return d.WaitForOutput(
      [](const std::string&, const std::string& err) {
        return err.find("   Collecting...") != std::string::npos;
      },
      20s);
}

TEST_P(OtlpCrash, EveryStoredTraceReachesTheBackend) {
  constexpr int kRounds = 4;
  const bool hanging = GetParam() == "hanging";
  std::signal(SIGPIPE, SIG_IGN);  // the backend answers senders that were killed
  Backend backend;
  const std::string cfg = config(backend.URL());
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE(fmt::format("kill moments seeded with {}", seed));
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> pause(300, 1500);

  ChildProcess sim(kSim, {"-writers", "2", "-rate", "400", "-count", "1200", "-seed", "5",
                          "-jsonl", dir_.File("traces.jsonl")});
  if (hanging) backend.Hang();
  for (int round = 0; round < kRounds; ++round) {
    ChildProcess d(kBinary, {"daemon", "-c", cfg});
    ASSERT_TRUE(collecting(d)) << d.Stderr();
    std::this_thread::sleep_for(std::chrono::milliseconds(pause(rng)));
    d.Signal(SIGKILL);
    EXPECT_EQ(d.Wait().term_signal, SIGKILL);
  }
  backend.Release();
  const auto simRun = sim.Wait(60s);
  ASSERT_EQ(simRun.exit_code, 0) << simRun.err;
  const int64_t written = committed(simRun.out);
  ASSERT_GT(written, 0) << simRun.out;

  ChildProcess last(kBinary, {"daemon", "-c", cfg});
  ASSERT_TRUE(collecting(last)) << last.Stderr();
  auto missing = [&] {
    const auto got = backend.Got();
    int64_t n = 0;
    for (const std::string& id : storedIDs(db())) n += got.count(id) == 0;
    return n;
  };
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while ((static_cast<int64_t>(storedIDs(db()).size()) < written || missing() > 0) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
  }
  last.Signal(SIGTERM);
  const auto end = last.Wait();
  EXPECT_EQ(end.exit_code, 0) << end.err;

  const auto stored = storedIDs(db());
  EXPECT_EQ(static_cast<int64_t>(stored.size()), written);
  EXPECT_EQ(missing(), 0) << "stored traces that never reached the backend";
  fmt::print("{}: {} traces stored, {} kills, {} missing at the backend, {} sent twice\n",
             GetParam(), stored.size(), kRounds, missing(), backend.Twice());
}

INSTANTIATE_TEST_SUITE_P(Backends, OtlpCrash, ::testing::Values("healthy", "hanging"),
                         [](const auto& paramInfo) { return paramInfo.param; });

}  // namespace
}  // namespace clitest
