// Single-flight cache of whole answers of the heavier query endpoints.
#include "api/answer_cache.h"

#include <exception>

namespace api {

Response AnswerCache::Get(const std::string& key, const std::function<Response()>& compute) {
  std::promise<Response> promise;
  std::shared_future<Response> answer;
  bool mine = false;
  {
    std::lock_guard lock(mu_);
    const auto now = clock_();
    if (auto it = entries_.find(key); it != entries_.end() && now - it->second.made < kKeep) {
      answer = it->second.answer;
    } else {
      std::erase_if(entries_, [&](const auto& e) { return now - e.second.made >= kKeep; });
      answer = promise.get_future().share();
      entries_[key] = Entry{now, answer};
      mine = true;
    }
  }
  if (mine) {
    try {
      promise.set_value(compute());
    } catch (...) {
      // Those waiting see the same failure; the next request computes afresh.
      {
        std::lock_guard lock(mu_);
        entries_.erase(key);
      }
      promise.set_exception(std::current_exception());
    }
  }
  return answer.get();
}

}  // namespace api
