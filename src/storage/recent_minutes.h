// The recent minutes of traffic in memory, per minute and host: what the polled window answers
// (overview, time series, users, components, PHP versions) read, so that they merge a few
// thousand per-minute summaries instead of reading every trace of the window each time.
//
// Each summary holds the additive totals of its traces and every duration, sorted, so that the
// percentiles over any set of minutes are the exact values of the raw traces. The store adds the
// traces of each transaction once it has committed and fills minutes that are not in memory yet
// from the database under its write lock, so a minute in memory always holds exactly the
// committed traces of that minute and host. Thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "intake/trace.h"
#include "storage/host_restriction.h"
#include "storage/sqlite.h"

namespace storage {

// What the summaries keep of one trace: the columns the window answers read.
struct TraceFacts {
  int64_t ts = 0;
  std::string host;
  double duration_ms = 0;
  int64_t status = 0;
  int64_t n1 = 0;
  int64_t db_count = 0;
  int64_t http_count = 0;
  std::string level;
  uint32_t uid = 0;
  std::string username;
  std::string php_version;
  bool profiled = false;
  std::vector<intake::Component> components;  // of a profiled trace
  std::string app;
};

// The columns of traces that TraceFacts come from, in the order FactsFromRow reads them.
inline constexpr std::string_view kFactColumns =
    "timestamp, host, duration_ms, status, n_plus_one, db_count, http_count, trace_level, uid, "
    "COALESCE(username, ''), COALESCE(php_version, ''), COALESCE(profiled, 0), "
    "COALESCE(components_json, ''), COALESCE(app, '')";

// One uid's traces within a summary.
struct UserTally {
  uint32_t uid = 0;
  int64_t count = 0;
  double sum_ms = 0;
  double max_ms = 0;
  int64_t errors = 0;  // status 500 and above
  int64_t n1 = 0;
  int64_t queries = 0;
  std::string username;  // of the latest trace that had one
};

// One component's timings within a summary.
struct ComponentTally {
  std::string name;
  double total_ms = 0;
  double max_ms = 0;
  int64_t calls = 0;
  int64_t traces = 0;
  double total_pct = 0;

  // Adds another tally of the same component.
  void Merge(const ComponentTally& o);
};

// The traces of one host in one minute.
struct HostMinute {
  int64_t count = 0;
  double sum_ms = 0;
  int64_t errors = 0;  // status 500 and above
  int64_t n1 = 0;
  int64_t queries = 0;
  int64_t http = 0;
  std::vector<double> durations;  // ascending
  std::vector<std::pair<std::string, int64_t>> levels;  // unknown levels counted as "other"
  std::vector<UserTally> users;
  std::vector<std::pair<std::string, int64_t>> php_versions;  // non-empty versions only
  int64_t profiled = 0;
  std::vector<ComponentTally> components;  // in the order first seen
  std::string max_app;  // the greatest app name (bytewise), empty when none

  void Add(const TraceFacts& f);  // durations are appended: call Seal after the last Add
  void Seal();                    // sorts what Add appended since the last Seal
  size_t sorted = 0;              // durations[0, sorted) are in order
};

// The summaries a read works on: minute start (Unix seconds, a multiple of 60), host, summary.
struct MinuteHost {
  int64_t minute = 0;
  const std::string* host = nullptr;
  const HostMinute* summary = nullptr;
};

// The k-th smallest (0-based) of the union of the ascending lists; k must be below their total.
double KthSmallest(const std::vector<const std::vector<double>*>& lists, int64_t k);

class RecentMinutes {
 public:
  // span_minutes: how far back reads are answered from memory (0: never).
  explicit RecentMinutes(int64_t span_minutes) : span_(span_minutes) {}
  // Before the first use only.
  void SetSpan(int64_t span_minutes) { span_ = span_minutes; }
  // Whether any minutes are kept at all.
  bool Kept() const { return span_ > 0; }

  // Adds committed traces to the minutes in memory; traces of minutes not held are left to the
  // fill. Then forgets the minutes that left the span (now: Unix seconds).
  void Add(const std::vector<TraceFacts>& facts, int64_t now);

  // Whether reads from `from` on can be answered from memory at now: from lies within the span
  // and memory is not given up for the moment (see Add).
  bool Covers(int64_t from, int64_t now) const;
  // The range the next fill must read so that every minute from `from` on is in memory, or
  // nullopt when it already is. Before anything is held that is the current minute with
  // everything after it; then one earlier minute at a time.
  struct Fill {
    int64_t from = 0;  // the first second to read
    int64_t to = 0;    // the first second not to read; INT64_MAX: everything after from
  };
  std::optional<Fill> NextFill(int64_t from, int64_t now) const;
  // Installs what a fill read (the caller holds the store's write lock across the read and
  // this call, so no commit can fall between them).
  void Filled(const Fill& fill, const std::vector<TraceFacts>& facts);

  // Forgets every minute up to the one holding ts (traces were deleted there), or everything.
  void ForgetUpTo(int64_t ts);
  void ForgetAll();

  // Runs fn over the summaries of the minutes from `from` on (a multiple of 60) whose host
  // passes, under the read lock; false, without calling fn, when those minutes are not all
  // held. fn must not call back into this object.
  bool Read(int64_t from, const std::function<bool(std::string_view)>& host_passes,
            const std::function<void(const std::vector<MinuteHost>&)>& fn) const;

  int64_t HeldTraces() const;

  // Past this many traces held (minutes ahead of the clock can add up), memory is given up
  // and reads go to the database for kPauseSeconds.
  static constexpr int64_t kMaxHeldTraces = 6'000'000;
  static constexpr int64_t kPauseSeconds = 300;

 private:
  void forgetBeforeLocked(int64_t minute);

  int64_t span_;
  mutable std::shared_mutex mu_;
  // Every minute from floor_ on is held (kNone: none); minutes only move in above it.
  static constexpr int64_t kNone = INT64_MAX;
  int64_t floor_ = kNone;
  std::map<int64_t, std::unordered_map<std::string, HostMinute>> minutes_;
  int64_t traces_ = 0;
  int64_t paused_until_ = 0;
};

// The minute start of a Unix second, also before 1970.
inline int64_t MinuteOf(int64_t ts) { return ts / 60 * 60 - ((ts % 60 < 0) ? 60 : 0); }

// The facts of a row of kFactColumns.
TraceFacts FactsFromRow(const Stmt& row);

}  // namespace storage
