// Delivery of one batch: the request over the HTTP client, and the mapping of its answer (or
// failure) onto the shipper's status, back-off and sampling.
#include <fmt/format.h>
#include <simdjson.h>

#include <algorithm>
#include <charconv>
#include <optional>

#include "base/deflate.h"
#include "base/duration.h"
#include "base/log.h"
#include "base/text.h"
#include "base/version.h"
#include "cloud/http_client.h"
#include "cloud/shipper.h"

namespace cloud {

namespace {

// Sends one batch as a POST and turns the answer into an outcome that tells the caller what to do
// with the batch. deliver first reads the shared status under mu_ and may refuse without any
// request; otherwise it sends with mu_ released and records the answer in the status. Transport
// failures, failed compression and 5xx answers go through fail, which lengthens the back-off,
// while 200 or 202 resets it. The sampling rate and quota count are taken from accepted trace
// batches.
constexpr size_t kGzipAbove = 8192;
constexpr int64_t kMaxBackoffS = 300;
constexpr char kPlansPage[] = "https://cloud.vembra.example/plans";

// A whole number with optional surrounding white space.
std::optional<int64_t> parseInt(std::string_view s) {
  s = base::TrimSpace(s);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be digits with an optional minus: "12abc" stops short of the end, and an
  // overflowing number sets ec. A Retry-After given as a date therefore yields nullopt.
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

}  // namespace

std::string Shipper::url(const std::string& path) const {
  std::string base = cfg_.Endpoint;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + path;
}

// Takes mu_ itself, so the caller must not hold it. A status of 0 stands for a failure without an
// HTTP answer.
Shipper::delivery Shipper::fail(long status, const std::string& error) {
  int64_t backoff;
  bool report;
  {
    std::lock_guard lk(mu_);
    // Successive failures wait 5, 10, 20, 40, 80, 160 and then 300 seconds, since 320 is cut to
    // the cap.
    backoffS_ = backoffS_ == 0 ? 5 : std::min(backoffS_ * 2, kMaxBackoffS);
    backoff = backoffS_;
    // Has to be computed before the next lines overwrite Connected and lastLogged_, or no change
    // would ever be seen.
    report = st_.Connected || lastLogged_ != error;  // once per change, not per attempt
    lastLogged_ = error;
    st_.Connected = false;
    st_.LastStatus = static_cast<int>(status);
    st_.LastError = error;
    st_.BackoffUntil = nowUnix() + backoff;
  }
  if (report)
    base::Log("cloud: {} — next attempt in {}", error,
              base::FormatDuration(std::chrono::seconds(backoff)));
  return {outcome::kBackingOff, "cloud: backing off"};
}

Shipper::delivery Shipper::deliver(const std::string& path, const std::string& body) {
  {
    std::lock_guard lk(mu_);
    if (st_.AuthFailed) return {outcome::kAuthFailed, "cloud: authentication failed (401)"};
    // The comparison is strict, so a request may go out in the very second BackoffUntil names.
    if (nowUnix() < st_.BackoffUntil) return {outcome::kBackingOff, "cloud: backing off"};
  }
  httpRequest req;
  req.Method = "POST";
  req.URL = url(path);
  // A request of the tasks is abandoned at stop (its batch stays in, or goes to, the buffer);
  // the final flush after them gets a short time-out of its own, so a hung endpoint cannot
  // hold the process's shutdown.
  if (done_.stop_requested()) {
    req.Timeout = kFinalFlushTimeout;
  } else {
    req.Stop = done_.get_token();
  }
  req.Headers = {"Authorization: Bearer " + cfg_.ServerKey, "Content-Type: application/json",
                 "User-Agent: vembra-" + agent_};
  // A body of exactly 8192 bytes still goes out plain. The header is added only after compression
  // succeeded, so it matches the body.
  if (body.size() > kGzipAbove) {
    auto z = base::Deflate(body, 6);
    if (!z) return fail(0, z.Err().Message());
    req.Body = std::move(*z);
    req.Headers.push_back("Content-Encoding: gzip");
  } else {
    req.Body = body;
  }
  auto ans = httpDo(req);
  // A request abandoned at stop is no endpoint failure, so it leaves the back-off and last error
  // untouched. The final flush was given no token and falls through to fail.
  if (!ans && req.Stop.stop_requested()) return {outcome::kBackingOff, "cloud: stopping"};
  if (!ans) return fail(0, ans.Err().Message());
  const long status = ans->Status;
  const std::string trimmed(base::TrimSpace(ans->Body));

  if (status == 200 || status == 202) {
    int64_t quota = 0;
    {
      std::lock_guard lk(mu_);
      st_.Connected = true;
      st_.AuthFailed = false;
      st_.LastError.clear();
      st_.LastStatus = static_cast<int>(status);
      st_.LastSendAt = nowUnix();
      st_.BackoffUntil = 0;
      // Together with clearing lastLogged_, this makes the next failure start again at 5 seconds
      // and be logged even if its text is the same as before.
      backoffS_ = 0;
      lastLogged_.clear();
      if (path == "/v1/traces") {
        // No sample value in the answer resets the server's rate to 0. One that is present but
        // malformed or outside 0 to 100, such as "150", keeps the previous rate.
        if (!ans->HasSample) {
          serverSample_ = 0;
        } else if (auto v = parseInt(ans->Sample); v && *v >= 0 && *v <= 100) {
          serverSample_ = static_cast<int>(*v);
        }
        simdjson::dom::parser p;
        simdjson::dom::element doc;
        int64_t q = 0;
        // Each step runs only if the one before succeeded, so a body that is not JSON or lacks the
        // field just skips the count; the batch is accepted either way.
        if (!p.parse(ans->Body).get(doc) && doc.is_object() && !doc["dropped_quota"].get_int64().get(q) && q > 0) {
          st_.DroppedQuota += q;
          quota = q;
        }
      }
    }
    if (quota > 0)
      base::Log("cloud: {} trace(s) not accepted — the account's plan does not cover this site; see {}",
                quota, kPlansPage);
    return {outcome::kAccepted, ""};
  }
  if (status == 401) {
    {
      std::lock_guard lk(mu_);
      st_.Connected = false;
      // From now on deliver returns at its first check without a request, so this answer is not
      // logged again for every batch.
      st_.AuthFailed = true;
      st_.LastStatus = 401;
      st_.LastError = "401 unauthorized: server_key rejected or rotated";
    }
    base::Log("cloud: {}", "401 unauthorized — sending stopped; check [cloud] server_key");
    return {outcome::kAuthFailed, "cloud: authentication failed (401)"};
  }
  if (status == 402) {
    std::lock_guard lk(mu_);
    st_.PlanExhausted = true;
    // The endpoint did answer, so this counts as connected. Only trace batches get kPlanExhausted,
    // on which the replay discards them; for other paths the replay keeps the file, and
    // BackoffUntil is not moved.
    st_.Connected = true;
    st_.LastStatus = 402;
    st_.LastError = "402 plan exhausted or unpaid: traces stopped, aggregates continue";
    if (path == "/v1/traces") return {outcome::kPlanExhausted, "cloud: plan exhausted (402)"};
    return {outcome::kBackingOff, "cloud: backing off"};
  }
  // Neither back-off nor last error changes: the fault lies in the batch's size, and the replay
  // answers by splitting it.
  if (status == 413) {
    std::lock_guard lk(mu_);
    st_.LastStatus = 413;
    return {outcome::kTooLarge, "cloud: payload too large (413)"};
  }
  if (status == 429) {
    // Used when Retry-After is absent, not a whole number, zero or negative. backoffS_ is left
    // alone, so a rate limit does not lengthen the doubling in fail.
    int64_t wait = 60;
    if (auto v = parseInt(ans->RetryAfter); v && *v > 0) wait = *v;
    std::lock_guard lk(mu_);
    st_.LastStatus = 429;
    st_.LastError = fmt::format("429 rate limited, retry after {}",
                                base::FormatDuration(std::chrono::seconds(wait)));
    st_.BackoffUntil = nowUnix() + wait;
    return {outcome::kBackingOff, "cloud: backing off"};
  }
  // Must come before any lock is taken here, because fail locks mu_.
  if (status >= 500) return fail(status, fmt::format("console error {}: {}", status, trimmed));
  if (status == 426) {
    std::lock_guard lk(mu_);
    st_.LastStatus = 426;
    st_.LastError = "426 agent version no longer accepted — upgrade vembra-collector";
    return {outcome::kRejected, "cloud: rejected permanently"};
  }
  // Every remaining status ends here, a 400 or 404 as well as a 2xx other than 200 and 202.
  // kRejected makes the replay delete the batch, so a status worth retrying needs its own branch
  // above.
  std::lock_guard lk(mu_);
  st_.LastStatus = static_cast<int>(status);
  st_.LastError = fmt::format("{}: {}", status, trimmed);
  return {outcome::kRejected, fmt::format("cloud: rejected permanently: {} {}", status, trimmed)};
}

}  // namespace cloud
