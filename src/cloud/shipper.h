// The cloud shipper: folds every accepted trace into per-minute site aggregates, queues a
// sampled, privacy-reduced share of traces in full, and sends both to the cloud service from
// its own task, keeping what cannot be delivered in an on-disk buffer. It never blocks the
// caller of Observe on network or disk.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "spool/spool.h"
#include "cloud/site.h"
#include "ports/records.h"
#include "config/config.h"
#include "control/control_table.h"
#include "intake/trace.h"

namespace cloud {

struct controlMessage;

// Threads: Observe and CloudStatus from any thread at any time; SetControlTable before Start;
// Start and Stop once each from the owner. The control table, when given, must outlive Stop.
class Shipper {
 public:
  ~Shipper();
  Shipper(const Shipper&) = delete;
  Shipper& operator=(const Shipper&) = delete;

  void SetControlTable(control::ControlTable* table) { control_ = table; }
  void Start();
  // Ends the tasks, then sends or buffers every queued trace and every minute, the current one
  // included. Safe to call twice.
  void Stop();
  // Takes what it needs from t and returns at once.
  void Observe(const intake::Trace& t);
  collector::CloudStatus CloudStatus();
  const config::CloudConfig& Config() const { return cfg_; }

 private:
  // One batch at the most: records and bytes (of the records, before compression).
  static constexpr size_t kMaxBatchRecords = 500;
  static constexpr size_t kMaxBatchBytes = 4194304;

  friend base::Result<std::unique_ptr<Shipper>> NewShipper(config::CloudConfig cfg,
                                                          const base::Clock& clock);
  friend class ShipperTest;
  Shipper(config::CloudConfig cfg, const base::Clock& clock, std::unique_ptr<spool::Spool> buffer);

  // The time-out of each request of the final flush in Stop.
  static constexpr std::chrono::milliseconds kFinalFlushTimeout{2000};
  enum class outcome { kAccepted, kAuthFailed, kBackingOff, kTooLarge, kPlanExhausted, kRejected };
  struct delivery {
    outcome result;
    std::string error;  // the error's text, for every result but kAccepted
  };

  int effectiveSampleRateLocked(const std::string& siteID) const;
  void wake();
  // Waits until deadline; true when woken by wake, false on timeout or done.
  bool waitWake(base::Clock::MonoTime deadline);

  void runSender();
  void flushTraces();
  std::string tracesPayload(const std::string& batchID, const std::vector<std::string>& records) const;
  void sendTraces(std::vector<std::string> records, const std::string& batchID);
  void dropTraces(int64_t n, const std::string& reason);
  void flushAggregates(bool final);
  std::string aggregatesPayload(const std::string& batchID, const std::vector<std::string>& minutes,
                                const std::vector<std::string>& phpVersions) const;
  void sendAggregates(std::vector<std::string> minutes, const std::vector<std::string>& phpVersions,
                      const std::string& batchID);
  void replayBuffer();
  void removeAll(const std::vector<std::string>& names);
  delivery deliver(const std::string& path, const std::string& body);
  delivery fail(long status, const std::string& error);
  std::string url(const std::string& path) const;
  int64_t nowUnix() const { return clock_.NowUnix(); }
  int64_t nowMillis() const;

  // Control messages.
  void runControl();
  base::Result<int> pollControl();
  void applyControl(const controlMessage& m);

  config::CloudConfig cfg_;
  const base::Clock& clock_;
  std::string agent_;
  std::string hostnameHash_;
  std::string osName_ = "linux-amd64";

  std::mutex mu_;  // guards everything below up to buffer_
  std::mt19937_64 rng_;
  std::deque<std::string> pending_;
  std::map<int64_t, std::map<std::string, siteMinute>> minutes_;
  std::set<std::string> phpVersions_;
  std::set<std::string> sites_;
  std::map<std::string, int> siteSampleRate_;
  int serverSample_ = 0;
  int64_t backoffS_ = 0;
  collector::CloudStatus st_;
  std::map<std::string, std::string> siteDocroot_;
  std::string lastLogged_;  // the last failure logged, so an outage is reported once

  std::unique_ptr<spool::Spool> buffer_;
  control::ControlTable* control_ = nullptr;

  std::mutex wakeMu_;  // guards the two below
  bool wakePending_ = false;
  std::stop_source* waiting_ = nullptr;

  std::stop_source done_;
  std::vector<std::jthread> tasks_;
  bool started_ = false;
  bool stopped_ = false;
};

// Checks the settings and applies their defaults; creates the buffer directory.
base::Result<std::unique_ptr<Shipper>> NewShipper(config::CloudConfig cfg,
                                                 const base::Clock& clock = base::RealClock());

}  // namespace cloud
