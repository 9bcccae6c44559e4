// The daemon's optional attachments: the control table and the cloud shipper at start, what
// is logged, and traces reaching a (fake) cloud service through the daemon.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "../cloud/fake_cloud.h"
#include "daemon/daemon.h"
#include "intake/trace_json.h"
#include "log_capture.h"
#include "sim/trace_gen.h"
#include "temp_dir.h"

namespace collector {
namespace {

using namespace std::chrono_literals;

// Runs a real daemon on a temporary JSONL file and checks its optional control table and cloud
// shipper through captured log lines, counters and the cloud status. Each test takes the common
// settings, switches attachments on, writes traces, starts the daemon and waits until they are
// read. Shutdown comes before the checks on stored and sent counts, because it writes and sends
// what is still held.
class AttachmentsTest : public ::testing::Test {
 protected:
  // With a batch size of 50 and hour-long intervals, a test that writes fewer than 50 traces sees
  // them stored only at Shutdown.
  config::DaemonConfig settings() {
    config::DaemonConfig c;
    c.JSONLPath = dir_.File("traces.jsonl");
    c.SHMPath = dir_.File("no-ring");
    c.DBPath = dir_.File("traces.db");
    c.StateFile = dir_.File("traces.db.state");
    c.PollIntervalMs = 5;
    c.FlushInterval = 1h;
    c.AggInterval = 1h;
    c.BatchSize = 50;
    c.Mode = "jsonl";
    c.Quiet = true;
    return c;
  }
  // Returns the traces as well as writing them, so a test can work out the expected totals from
  // the same data. Timestamps rise by one second per trace.
  std::vector<intake::Trace> writeTraces(int n) {
    std::vector<intake::Trace> out;
    std::string text;
    for (int i = 0; i < n; i++) {
      out.push_back(gen_.Next(1765000000 + i));
      intake::AppendTraceJSON(text, out.back());
      text += '\n';
    }
    testsupport::WriteFile(dir_.File("traces.jsonl"), text);
    return out;
  }
  // The condition is tried once more after the deadline, so a change during the last sleep still
  // counts.
  static bool eventually(const std::function<bool()>& cond) {
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < end) {
      if (cond()) return true;
      std::this_thread::sleep_for(2ms);
    }
    return cond();
  }
  static bool logged(const testsupport::LogCapture& log, const std::string& line) {
    for (const auto& l : log.Lines())
      if (l == line) return true;
    return false;
  }
  static bool loggedPrefix(const testsupport::LogCapture& log, const std::string& prefix) {
    // rfind with position 0 can match only at the start of the line, which makes this a prefix
    // test.
    for (const auto& l : log.Lines())
      if (l.rfind(prefix, 0) == 0) return true;
    return false;
  }

  testsupport::TempDir dir_;
  testsupport::LogCapture log_;
  sim::TraceGenerator gen_{11};
};

TEST_F(AttachmentsTest, StartLinesAndFailuresThatLeaveTheDaemonCollecting) {
  struct Case {
    std::string name;
    std::string controlPath;  // relative to the test directory; empty: none
    bool cloud;
    std::string serverKey;
    std::vector<std::string> lines;   // logged exactly
    std::vector<std::string> absent;  // prefixes never logged
  };
  const std::vector<Case> cases = {
      {"control only", "ctl", false, "", {"   Control:   @/ctl (0 entries)"}, {"   Cloud:", "Cloud shipping"}},
      {"nothing", "", false, "", {}, {"   Control:", "   Cloud:", "Control table"}},
      {"control unopenable", "missing/ctl", false, "",
       {"Control table disabled: open @/missing/ctl: no such file or directory"}, {"   Control:"}},
      {"cloud without key", "", true, "",
       {"Cloud shipping disabled: cloud: server_key is empty"}, {"   Cloud:"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh database and state file per case: a position saved by the previous case would
    // otherwise apply to the rewritten traces.jsonl.
    testsupport::TempDir run;
    testsupport::LogCapture log;
    auto s = settings();
    s.DBPath = run.File("traces.db");
    s.StateFile = run.File("traces.db.state");
    if (!c.controlPath.empty()) s.ControlPath = run.File(c.controlPath);
    s.Cloud.Enabled = c.cloud;
    s.Cloud.Endpoint = "http://127.0.0.1:9";
    s.Cloud.ServerKey = c.serverKey;
    s.Cloud.BufferDir = run.File("buffer");
    writeTraces(3);
    Daemon d(s);
    ASSERT_TRUE(d.Start().Ok());
    // Shutdown may stop the input early, so all three traces must be read first.
    ASSERT_TRUE(eventually([&] { return d.Counters().TracesRead == 3; }));
    d.Shutdown();
    EXPECT_EQ(d.Counters().TracesStored, 3);
    for (std::string l : c.lines) {
      // The directory is known only at run time, so "@/ctl" in the table becomes the run path
      // followed by "/ctl".
      if (auto at = l.find('@'); at != std::string::npos) l.replace(at, 1, run.path());
      EXPECT_TRUE(logged(log, l)) << l << "\n" << log.Text();
    }
    for (const auto& p : c.absent) EXPECT_FALSE(loggedPrefix(log, p)) << p;
    if (c.name == "control only") {
      // The file has its full size even with 0 entries.
      EXPECT_EQ(testsupport::ReadFile(s.ControlPath).size(), 41024u);
    }
    if (c.cloud) {
      // A shipper that was refused at start still shows in the status, as an error.
      EXPECT_EQ(DaemonCloud(&d).CloudStatus().LastError, "shipper not started");
    }
  }
}

TEST_F(AttachmentsTest, TracesReachTheCloudAndTheStatusShowsThem) {
  cloudtest::FakeCloud fake;
  auto s = settings();
  s.ControlPath = dir_.File("ctl");
  s.Cloud.Enabled = true;
  s.Cloud.Endpoint = fake.URL();
  s.Cloud.ServerKey = "k";
  s.Cloud.BufferDir = dir_.File("buffer");
  s.Cloud.BufferMaxMB = 1;
  s.Cloud.TraceSampleRate = 100;
  const auto traces = writeTraces(40);
  int64_t sendable = 0;
  for (const auto& t : traces)
    sendable += t.Level == "normal" || t.Level == "full" || t.Level == "alert";

  Daemon d(s);
  ASSERT_TRUE(d.Start().Ok());
  // Checked without waiting, so the line must be logged before Start returns.
  EXPECT_TRUE(loggedPrefix(log_, "   Cloud:     " + fake.URL() + " (traces sample 100 %, buffer 1 MB)"));
  ASSERT_TRUE(eventually([&] { return d.Counters().TracesRead == 40; }));
  d.Shutdown();  // the shipper's stop sends what it holds

  const collector::CloudStatus st = DaemonCloud(&d).CloudStatus();
  EXPECT_TRUE(st.Enabled);
  EXPECT_EQ(st.SentTraces, sendable);
  EXPECT_GE(st.SentAggregates, 1);
  // The set drops repeated ids, leaving the number of distinct sites among the 40 traces.
  EXPECT_EQ(st.Sites, static_cast<int>([&] {
              std::set<std::string> ids;
              for (const auto& t : traces) ids.insert(cloud::TraceSiteID(t));
              return ids.size();
            }()));
  bool minutes = false;
  // Looks at what the service received, independently of the daemon's own count of sent
  // aggregates.
  for (const auto& r : fake.Requests()) minutes = minutes || r.path == "/v1/aggregates";
  EXPECT_TRUE(minutes);
}

}  // namespace
}  // namespace collector
