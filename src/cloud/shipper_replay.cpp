// The replay of the on-disk buffer: batches that could not be delivered are sent again, merged
// up to the batch limits, once the endpoint takes them.

#include "base/log.h"
#include "cloud/shipper.h"

namespace cloud {

// Works through the buffered files in listed order, joining neighbouring trace files into one
// request, and lets the outcome from deliver decide their fate. Accepted or permanently refused
// batches are removed, oversized trace batches are split and sent anew, and any other outcome ends
// the pass with the files still in place. The list of names tracks every file merged into a
// request, so they are removed together. mu_ is taken only for short reads and updates of the
// status, never around deliver.
void Shipper::removeAll(const std::vector<std::string>& names) {
  for (const auto& n : names) buffer_->Remove(n);
}

void Shipper::replayBuffer() {
  {
    std::lock_guard lk(mu_);
    if (st_.AuthFailed || nowUnix() < st_.BackoffUntil) return;
  }
  // The list is taken once, so files added during the pass wait for the next call.
  const auto files = buffer_->List();
  for (size_t i = 0; i < files.size(); i++) {
    const spool::bufferedFile& f = files[i];
    auto content = buffer_->Read(f.Name);
    if (!content) {
      // An unreadable file is removed, or it would be met again on every pass.
      buffer_->Remove(f.Name);
      continue;
    }
    std::string body = std::move(*content), path = "/v1/aggregates";
    std::vector<std::string> names{f.Name};
    if (f.Kind == "traces") {
      bool plan;
      {
        std::lock_guard lk(mu_);
        // Read anew for each trace file, since a 402 earlier in this same pass may have set it.
        plan = st_.PlanExhausted;
      }
      if (plan) {
        buffer_->Remove(f.Name);
        dropTraces(1, "plan exhausted (402), buffered batch discarded");
        continue;
      }
      path = "/v1/traces";
      // Following trace files join this request while it stays within a batch's limits.
      if (auto first = spool::tracesOf(body); first && !first->empty()) {
        std::vector<std::string> all = std::move(*first);
        size_t sum = body.size();
        size_t j = i + 1;
        for (; j < files.size(); j++) {
          // Only directly following trace files join, which keeps the order. An unreadable or
          // unparsable one ends the merge and is dealt with on its own turn.
          if (files[j].Kind != "traces") break;
          auto next = buffer_->Read(files[j].Name);
          if (!next) break;
          auto recs = spool::tracesOf(*next);
          // Both limits are inclusive, and the bytes are the sizes of the files as stored, not of
          // the rebuilt payload.
          if (!recs || recs->empty() || all.size() + recs->size() > kMaxBatchRecords ||
              sum + next->size() > kMaxBatchBytes)
            break;
          sum += next->size();
          for (auto& r : *recs) all.push_back(std::move(r));
          names.push_back(files[j].Name);
        }
        // A file that found no partner is sent with its stored body unchanged; only a merged one
        // is rebuilt under a new batch ID.
        if (names.size() > 1) {
          body = tracesPayload(newBatchID(), all);
          // The loop's i++ then lands on the first file not merged: with i = 2 and files 3 and 4
          // joined, j is 5, i becomes 4 and the next turn takes 5.
          i = j - 1;
        }
      }
    }
    const delivery d = deliver(path, body);
    if (d.result == outcome::kAccepted) {
      removeAll(names);
      std::lock_guard lk(mu_);
      if (f.Kind == "traces") {
        st_.SentTraces += spool::countTraces(body);
      } else {
        st_.SentAggregates += 1;
      }
      continue;
    }
    if (d.result == outcome::kTooLarge) {
      removeAll(names);
      if (f.Kind != "traces") {
        base::Log("cloud: buffered aggregates batch too large, discarded ({})", f.Name);
        continue;
      }
      auto recs = spool::tracesOf(body).value_or(std::vector<std::string>{});
      if (recs.size() > 1) {
        // Five records split into two and three. A single record cannot be split, so it is dropped
        // instead of being retried for ever.
        const auto half = recs.begin() + static_cast<std::ptrdiff_t>(recs.size() / 2);
        sendTraces(std::vector<std::string>(recs.begin(), half), newBatchID());
        sendTraces(std::vector<std::string>(half, recs.end()), newBatchID());
      } else {
        dropTraces(static_cast<int64_t>(recs.size()), "record larger than the console accepts");
      }
      continue;
    }
    if (d.result == outcome::kRejected || d.result == outcome::kPlanExhausted) {
      removeAll(names);
      if (f.Kind == "traces") dropTraces(spool::countTraces(body), d.error);
      continue;
    }
    return;  // back-off, authentication, network or server failure: wait for the next tick
  }
}

}  // namespace cloud
