// Shares the answers of the heavier query endpoints among identical requests: one computation
// serves every request made within a second of its start, and while a newer one runs the
// requests meanwhile get the last answer instead of queueing for the database.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "api/http.h"

namespace api {

// The key must name everything the answer depends on apart from time (the request target and
// the token's restriction). An answer is fresh for kFresh from the start of its computation:
// the first request after that computes the next one (the others asking meanwhile wait for it
// when the last answer is older than kStale, else get the last answer), so no answer handed
// out began more than kStale before the request. Entries unused for kStale are dropped when
// another key computes. Thread-safe; compute runs without the lock held.
class AnswerCache {
 public:
  using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::chrono::seconds kFresh{1};
  static constexpr std::chrono::seconds kStale{3};

  explicit AnswerCache(SteadyClock clock) : clock_(std::move(clock)) {}

  Response Get(const std::string& key, const std::function<Response()>& compute);

 private:
  struct Entry {
    std::optional<Response> answer;
    std::chrono::steady_clock::time_point made;  // when the computation of answer began
    std::chrono::steady_clock::time_point used;
    std::optional<std::shared_future<Response>> pending;  // the computation running, if any
  };
  SteadyClock clock_;
  std::mutex mu_;  // guards entries_ only
  std::map<std::string, Entry> entries_;
};

}  // namespace api
