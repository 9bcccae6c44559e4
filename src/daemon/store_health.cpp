// Logging of storage failing spells.
#include "daemon/store_health.h"

#include "base/duration.h"
#include "base/log.h"

namespace collector {

namespace {
std::string whole(storeHealth::Clock::duration d) {
  return base::FormatDuration(std::chrono::duration_cast<std::chrono::seconds>(d));
}
}  // namespace

void storeHealth::Failed(const base::Error& err, size_t held, Clock::time_point now) {
  std::lock_guard lock(mu_);
  ++attempts_;
  lastErr_ = err.Message();
  if (!failing_) {
    failing_ = true;
    since_ = lastSummary_ = now;
    base::Log("⚠️  Storage unavailable: {} — keeping {} traces and retrying; reading paused",
              lastErr_, held);
    return;
  }
  if (now - lastSummary_ < kSummaryEvery) return;
  lastSummary_ = now;
  base::Log("⚠️  Storage still unavailable after {}: {} failed attempts, {} ingested traces dropped — {}",
            whole(now - since_), attempts_, dropped_, lastErr_);
}

void storeHealth::Dropped(size_t n) {
  std::lock_guard lock(mu_);
  if (dropped_ == 0) {
    base::Log("⚠️  Too many ingested traces waiting for storage — dropping {} and the ones that follow",
              n);
  }
  dropped_ += static_cast<int64_t>(n);
}

void storeHealth::Recovered(Clock::time_point now) {
  std::lock_guard lock(mu_);
  if (!failing_ && dropped_ == 0) return;
  if (failing_) {
    base::Log("✅ Storage available again after {} ({} failed attempts, {} ingested traces dropped)",
              whole(now - since_), attempts_, dropped_);
  }
  failing_ = false;
  attempts_ = 0;
  dropped_ = 0;
}

bool storeHealth::Failing() const {
  std::lock_guard lock(mu_);
  return failing_;
}

}  // namespace collector
