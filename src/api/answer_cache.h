// Shares one computed answer among identical requests: those that arrive while it is being
// computed wait for it, and later ones reuse it for as long as its key stays the same.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>

#include "api/http.h"

namespace api {

// The key must name everything the answer depends on (request, restriction, the window's
// cutoff second, the state of the data): an entry is reused only under an equal key, so the
// cache never answers what a fresh computation would not. Entries older than kKeep are dropped
// when a new one is made. Thread-safe; compute runs without the lock held.
class AnswerCache {
 public:
  using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::chrono::seconds kKeep{2};

  explicit AnswerCache(SteadyClock clock = [] { return std::chrono::steady_clock::now(); })
      : clock_(std::move(clock)) {}

  Response Get(const std::string& key, const std::function<Response()>& compute);

 private:
  struct Entry {
    std::chrono::steady_clock::time_point made;
    std::shared_future<Response> answer;
  };
  SteadyClock clock_;
  std::mutex mu_;  // guards entries_ only
  std::map<std::string, Entry> entries_;
};

}  // namespace api
