// Shared answers of the heavier query endpoints, refreshed at most once a second per request.
#include "api/answer_cache.h"

#include <exception>

namespace api {

Response AnswerCache::Get(const std::string& key, const std::function<Response()>& compute) {
  std::promise<Response> promise;
  std::unique_lock lock(mu_);
  const auto start = clock_();
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    std::erase_if(entries_, [&](const auto& e) {
      return !e.second.pending && start - e.second.used >= kStale;
    });
    it = entries_.emplace(key, Entry{}).first;
  }
  Entry& e = it->second;
  e.used = start;
  if (e.answer && start - e.made < kFresh) return *e.answer;
  if (e.pending) {
    if (e.answer && start - e.made < kStale) return *e.answer;
    std::shared_future<Response> wait = *e.pending;
    lock.unlock();
    return wait.get();
  }
  e.pending = promise.get_future().share();
  lock.unlock();
  try {
    Response r = compute();
    lock.lock();
    Entry& done = entries_[key];
    // A failed answer (a database error, a deadline passed) goes to those waiting for it but is
    // not kept: the next request computes afresh.
    if (r.status == 200) {
      done.answer = r;
      done.made = start;
    }
    done.pending.reset();
    lock.unlock();
    promise.set_value(r);
    return r;
  } catch (...) {
    // Those waiting see the same failure; the next request computes afresh.
    if (!lock.owns_lock()) lock.lock();
    entries_[key].pending.reset();
    lock.unlock();
    promise.set_exception(std::current_exception());
    throw;
  }
}

}  // namespace api
