// Unreadable inputs and recent ring drops, for the health answer.
#include "daemon/input_health.h"

namespace collector {

// Remembers, under one mutex, which inputs exist but cannot be opened, and when ring drops were
// noted. Opened forgets a path that opens or is missing, and returns true only for a new problem
// or a changed error text, so a caller retrying the same failure need not log it again.
bool inputHealth::Opened(const std::string& path, const base::Error* err, std::string fix) {
  std::lock_guard lock(mu_);
  if (err == nullptr || base::IsNotExist(*err)) {
    unreadable_.erase(path);
    return false;
  }
  InputProblem& p = unreadable_[path];
  // The lookup above makes an empty entry for a new path; comparing Path tells it from a recorded
  // one.
  if (p.Path == path && p.Error == err->Message()) return false;
  p = {path, err->Message(), std::move(fix)};
  return true;
}

std::vector<InputProblem> inputHealth::Unreadable() const {
  std::lock_guard lock(mu_);
  std::vector<InputProblem> out;
  out.reserve(unreadable_.size());
  for (const auto& [path, p] : unreadable_) out.push_back(p);
  return out;
}

bool inputHealth::IsUnreadable(const std::string& path) const {
  std::lock_guard lock(mu_);
  return unreadable_.count(path) != 0;
}

void inputHealth::Dropped(int64_t n, Clock::time_point now) {
  if (n <= 0) return;
  std::lock_guard lock(mu_);
  while (!drops_.empty() && now - drops_.front().first > kDropWindow) drops_.pop_front();
  drops_.emplace_back(now, n);
}

int64_t inputHealth::RecentDrops(Clock::time_point now) const {
  std::lock_guard lock(mu_);
  int64_t sum = 0;
  for (const auto& [at, n] : drops_) {
    // Old entries leave the list only when Dropped adds one, so one past the window may still be
    // here and must not count.
    if (now - at <= kDropWindow) sum += n;
  }
  return sum;
}

}  // namespace collector
