// Logging of storage failing spells.
#include "daemon/store_health.h"

#include <fmt/format.h>

#include "base/duration.h"
#include "base/log.h"

namespace collector {

namespace {
// Condenses a run of storage outcomes into a few log lines, with one spell state guarded by a
// mutex. Failed and Refused differ just in the opening line they format; both then call
// failedLocked with the lock held, which opens a spell or counts into the open one. Recovered ends
// it.
std::string whole(storeHealth::Clock::duration d) {
  return base::FormatDuration(std::chrono::duration_cast<std::chrono::seconds>(d));
}
}  // namespace

void storeHealth::Failed(const base::Error& err, size_t held, Clock::time_point now) {
  std::lock_guard lock(mu_);
  failedLocked(err,
               fmt::format("⚠️  Storage unavailable: {} — keeping {} traces and retrying",
                           err.Message(), held),
               now);
}

void storeHealth::Refused(const base::Error& err, size_t refused, Clock::time_point now) {
  std::lock_guard lock(mu_);
  failedLocked(err,
               fmt::format("⚠️  Storage unavailable: {} — {} ingest traces refused, to be sent "
                           "again by their agents",
                           err.Message(), refused),
               now);
}

void storeHealth::failedLocked(const base::Error& err, const std::string& firstLine,
                               Clock::time_point now) {
  // Counted before the spell test, so the failure that opens a spell is attempt 1.
  ++attempts_;
  lastErr_ = err.Message();
  if (!failing_) {
    failing_ = true;
    // Failures at 0, 30 and 65 s log the opening line, nothing, then a summary with 3 attempts. No
    // timer is involved: a summary needs a failure to trigger it.
    since_ = lastSummary_ = now;
    base::Log("{}", firstLine);
    return;
  }
  if (now - lastSummary_ < kSummaryEvery) return;
  lastSummary_ = now;
  base::Log("⚠️  Storage still unavailable after {}: {} failed attempts — {}", whole(now - since_),
            attempts_, lastErr_);
}

void storeHealth::Recovered(Clock::time_point now) {
  std::lock_guard lock(mu_);
  if (!failing_) return;
  base::Log("✅ Storage available again after {} ({} failed attempts)", whole(now - since_),
            attempts_);
  failing_ = false;
  attempts_ = 0;
}

bool storeHealth::Failing() const {
  std::lock_guard lock(mu_);
  return failing_;
}

std::optional<std::string> storeHealth::Trouble() const {
  std::lock_guard lock(mu_);
  // lastErr_ keeps its text after Recovered, so failing_ has to decide.
  if (!failing_) return std::nullopt;
  return lastErr_;
}

}  // namespace collector
