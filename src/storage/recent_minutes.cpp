// The recent minutes in memory: folding traces into per-minute summaries, filling and forgetting
// minutes, and the exact selection over sorted duration lists.
#include "storage/recent_minutes.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <mutex>

#include "intake/trace_json.h"

namespace storage {

namespace {

// Orders doubles as their values do (negative below positive), as an unsigned key.
uint64_t orderKey(double d) {
  // Setting the top bit lifts non-negative values above negative ones, and inverting negatives
  // reverses their magnitude order. For instance 1.0 becomes 0xBFF0000000000000 and -1.0 becomes
  // 0x400FFFFFFFFFFFFF.
  const uint64_t bits = std::bit_cast<uint64_t>(d);
  return (bits >> 63) != 0 ? ~bits : bits | (uint64_t{1} << 63);
}

// Seal sorts by the same key that KthSmallest searches by. Plain < would leave -0.0 and 0.0 equal,
// while here -0.0 comes first.
bool keyLess(double a, double b) { return orderKey(a) < orderKey(b); }

template <class List, class Key>
auto& entryOf(List& list, const Key& key) {
  for (auto& e : list) {
    if (e.first == key) return e;
  }
  // A new entry starts at 0 so the caller can increment it directly. The reference holds only
  // until the list grows again.
  return list.emplace_back(key, 0);
}

}  // namespace

// Bisects the 64-bit key space in at most 64 rounds, so the lists need not be merged. For {1, 3}
// and {2} with k = 1, one value lies at or below 1 and two at or below 2, so the result is 2.
double KthSmallest(const std::vector<const std::vector<double>*>& lists, int64_t k) {
  // The smallest key with more than k values at or below it is the k-th value's key.
  uint64_t lo = 0, hi = std::numeric_limits<uint64_t>::max();
  while (lo < hi) {
    // Written this way because lo + hi could overflow.
    const uint64_t mid = lo + (hi - lo) / 2;
    int64_t at_or_below = 0;
    for (const std::vector<double>* l : lists) {
      at_or_below += std::upper_bound(l->begin(), l->end(), mid,
                                      [](uint64_t key, double d) { return key < orderKey(d); }) -
                     l->begin();
    }
    if (at_or_below > k) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  const uint64_t key = lo;
  // Reverses orderKey: a set top bit marks a non-negative value and is cleared, otherwise all bits
  // are inverted back.
  const uint64_t bits = (key >> 63) != 0 ? key & ~(uint64_t{1} << 63) : ~key;
  return std::bit_cast<double>(bits);
}

void HostMinute::Add(const TraceFacts& f) {
  count++;
  sum_ms += f.duration_ms;
  if (f.status >= 500) errors++;
  n1 += f.n1;
  queries += f.db_count;
  http += f.http_count;
  durations.push_back(f.duration_ms);
  entryOf(levels, intake::IsKnownLevel(f.level) ? f.level : std::string("other")).second++;

  auto known = std::find_if(users.begin(), users.end(),
                            [&](const UserTally& x) { return x.uid == f.uid; });
  UserTally* u = known != users.end() ? &*known : &users.emplace_back();
  // A zero count marks a new tally, since 0 is also a possible uid. Seeding the maximum from the
  // first duration keeps it right even for negative values.
  if (u->count == 0) {
    u->uid = f.uid;
    u->max_ms = f.duration_ms;
  }
  u->count++;
  u->sum_ms += f.duration_ms;
  u->max_ms = std::max(u->max_ms, f.duration_ms);
  if (f.status >= 500) u->errors++;
  u->n1 += f.n1;
  u->queries += f.db_count;
  if (!f.username.empty()) u->username = f.username;

  if (!f.php_version.empty()) entryOf(php_versions, f.php_version).second++;
  if (f.app > max_app) max_app = f.app;

  // A profiled trace is counted even when its component list is empty.
  if (!f.profiled) return;
  profiled++;
  for (const intake::Component& c : f.components) {
    const ComponentTally one{c.Name, c.Ms, c.Ms, c.Calls, 1, c.Pct};
    auto tally = std::find_if(components.begin(), components.end(),
                              [&](const ComponentTally& x) { return x.name == c.Name; });
    if (tally == components.end()) {
      components.push_back(one);
    } else {
      tally->Merge(one);
    }
  }
}

// Names are not compared here; the caller has to match them first.
void ComponentTally::Merge(const ComponentTally& o) {
  total_ms += o.total_ms;
  max_ms = std::max(max_ms, o.max_ms);
  calls += o.calls;
  traces += o.traces;
  total_pct += o.total_pct;
}

// Sorts only the new tail and merges it in: 2, 5, 9 followed by 4, 1 becomes 1, 2, 4, 5, 9. With
// nothing appended it returns at once, so sealing a summary twice is cheap.
void HostMinute::Seal() {
  if (sorted == durations.size()) return;
  const auto mid = durations.begin() + static_cast<std::ptrdiff_t>(sorted);
  std::sort(mid, durations.end(), keyLess);
  std::inplace_merge(durations.begin(), mid, durations.end(), keyLess);
  sorted = durations.size();
}

// The indexes must match the order of kFactColumns.
TraceFacts FactsFromRow(const Stmt& row) {
  TraceFacts f;
  f.ts = row.Int(0);
  f.host = row.Text(1);
  f.duration_ms = row.Double(2);
  f.status = row.Int(3);
  f.n1 = row.Int(4);
  f.db_count = row.Int(5);
  f.http_count = row.Int(6);
  f.level = row.Text(7);
  f.uid = static_cast<uint32_t>(row.Int(8));
  f.username = row.Text(9);
  f.php_version = row.Text(10);
  f.profiled = row.Int(11) == 1;
  if (f.profiled) {
    const std::string json = row.Text(12);
    if (!json.empty() && json != "[]") {
      if (auto list = intake::DecodeComponentsJSON(json)) f.components = std::move(*list);
    }
  }
  f.app = row.Text(13);
  return f;
}

void RecentMinutes::Add(const std::vector<TraceFacts>& facts, int64_t now) {
  std::unique_lock lock(mu_);
  if (floor_ == kNone) return;
  std::vector<HostMinute*> touched;
  for (const TraceFacts& f : facts) {
    const int64_t minute = MinuteOf(f.ts);
    // Adding to a minute below the floor would start a partial summary, which a later fill would
    // then count twice.
    if (minute < floor_) continue;
    HostMinute& h = minutes_[minute][f.host];
    h.Add(f);
    traces_++;
    // Insertions do not move elements of either map, so these pointers stay valid through the
    // loop.
    touched.push_back(&h);
  }
  // Sealing comes before forgetting, which may erase summaries these pointers refer to.
  for (HostMinute* h : touched) h->Seal();
  forgetBeforeLocked(MinuteOf(now) - span_ * 60);
  if (traces_ > kMaxHeldTraces) {
    minutes_.clear();
    traces_ = 0;
    floor_ = kNone;
    paused_until_ = now + kPauseSeconds;
  }
}

bool RecentMinutes::Covers(int64_t from, int64_t now) const {
  // With a span of 60 and now at 7230, the current minute is 7200 and the earliest start covered
  // is 3600.
  if (span_ <= 0 || from < MinuteOf(now) - span_ * 60) return false;
  std::shared_lock lock(mu_);
  return now >= paused_until_;
}

std::optional<RecentMinutes::Fill> RecentMinutes::NextFill(int64_t from, int64_t now) const {
  std::shared_lock lock(mu_);
  if (floor_ == kNone) return Fill{MinuteOf(now), std::numeric_limits<int64_t>::max()};
  if (floor_ <= from) return std::nullopt;
  // With the floor at 7200 and from at 7080, the fills are 7140 to 7200, then 7080 to 7140, then
  // none.
  return Fill{floor_ - 60, floor_};
}

void RecentMinutes::Filled(const Fill& fill, const std::vector<TraceFacts>& facts) {
  std::unique_lock lock(mu_);
  // Only a fill that extends the minutes held without a gap is taken.
  const bool first = floor_ == kNone && fill.to == std::numeric_limits<int64_t>::max();
  // The floor may have moved since NextFill planned this range; such a fill is dropped.
  if (!first && fill.to != floor_) return;
  std::vector<HostMinute*> touched;
  for (const TraceFacts& f : facts) {
    HostMinute& h = minutes_[MinuteOf(f.ts)][f.host];
    h.Add(f);
    traces_++;
    touched.push_back(&h);
  }
  for (HostMinute* h : touched) h->Seal();
  // The floor drops even when no facts came back, so a quiet minute counts as held.
  floor_ = fill.from;
}

void RecentMinutes::ForgetUpTo(int64_t ts) {
  std::unique_lock lock(mu_);
  if (floor_ == kNone) return;
  // The bound is exclusive, hence the extra 60: for ts 7230 the first minute kept is 7260.
  forgetBeforeLocked(MinuteOf(ts) + 60);
}

void RecentMinutes::ForgetAll() {
  std::unique_lock lock(mu_);
  minutes_.clear();
  traces_ = 0;
  floor_ = kNone;
}

void RecentMinutes::forgetBeforeLocked(int64_t minute) {
  if (floor_ == kNone || floor_ >= minute) return;
  auto end = minutes_.lower_bound(minute);
  for (auto it = minutes_.begin(); it != end; ++it) {
    // Counts are subtracted before the erase, so traces_ stays equal to the sum over the summaries
    // held.
    for (const auto& [host, h] : it->second) traces_ -= h.count;
  }
  minutes_.erase(minutes_.begin(), end);
  floor_ = minute;
}

bool RecentMinutes::Read(int64_t from, const std::function<bool(std::string_view)>& host_passes,
                         const std::function<void(const std::vector<MinuteHost>&)>& fn) const {
  std::shared_lock lock(mu_);
  if (floor_ == kNone || floor_ > from) return false;
  std::vector<MinuteHost> view;
  // Each distinct host is tested once per read. The keys view strings owned by minutes_, which the
  // shared lock keeps in place.
  std::unordered_map<std::string_view, bool> passes;
  for (auto it = minutes_.lower_bound(from); it != minutes_.end(); ++it) {
    for (const auto& [host, h] : it->second) {
      auto [p, fresh] = passes.try_emplace(host, false);
      if (fresh) p->second = host_passes(host);
      if (p->second) view.push_back({it->first, &host, &h});
    }
  }
  // The view holds pointers into minutes_, so fn must not keep them after it returns.
  fn(view);
  return true;
}

int64_t RecentMinutes::HeldTraces() const {
  std::shared_lock lock(mu_);
  return traces_;
}

}  // namespace storage
