// Periodic maintenance: per-minute aggregation, alerts and the routes' hourly rollup, hourly
// retention and size cap, ring drop checks and the statistics line.
#include <malloc.h>

#include <algorithm>
#include <array>

#include "analysis/alerts.h"
#include "base/log.h"
#include "base/stop_wait.h"
#include "base/timefmt.h"
#include "config/config.h"
#include "daemon/daemon.h"

namespace collector {

using namespace std::chrono_literals;

namespace {

// The first retention run and size check come soon after start, so a daemon that is
// restarted often still enforces both; then retention runs hourly and the size check at a
// period that follows the write rate (see enforceSizeCap).
constexpr auto kFirstMaintenanceDelay = 10s;
constexpr auto kRetentionEvery = 1h;
constexpr int kMaxPurgePasses = 5;
// A size-cap purge goes this far below the cap, so the writes of the next minutes do not cross
// it again at once.
constexpr double kPurgeTarget = 0.9;
// The write-ahead log counts against the cap only up to this share of it: beyond that it is
// held by a reader of another process, and deleting rows would not shrink it.
constexpr double kWALShare = 0.25;

const char* groupWords(storage::TableGroup g) {
  switch (g) {
    case storage::TableGroup::kTraces:
      return "traces";
    case storage::TableGroup::kSlowQueries:
      return "slow query rows";
    case storage::TableGroup::kAggregates:
      return "aggregate rows";
    case storage::TableGroup::kAlerts:
      return "alerts";
    case storage::TableGroup::kRoutes:
      return "route rows";
    case storage::TableGroup::kBatchIds:
      return "batch ids";
  }
  return "rows";
}

}  // namespace

void Daemon::aggWorker(std::stop_token st) {
  const auto start = clock_->Monotonic();
  base::Ticker agg(cfg_.AggInterval, start);
  base::Ticker retention(kRetentionEvery, start - kRetentionEvery + kFirstMaintenanceDelay);
  // The size at start, so that the first check already sees the write rate.
  sizeCheckEvery_ = kFirstMaintenanceDelay;
  if (auto m = store_->MeasureSize()) lastCheckedSize_ = m->UsedBytes + m->WALBytes;
  auto next_size_check = start + kFirstMaintenanceDelay;
  while (base::WaitUntil(st, std::min({agg.Next(), retention.Next(), next_size_check}),
                         *clock_)) {
    const auto now = clock_->Monotonic();
    if (agg.Due(now)) {
      runAggregation(clock_->NowUnix());
      if (auto hours = store_->RollUpRoutes(); !hours) {
        base::Log("Route rollup error: {}", hours.Err().Message());
      }
      // Whole free pages go back to the system: reads of large windows and bursts of traces
      // leave much memory free that the allocator would otherwise keep.
      ::malloc_trim(0);
    }
    if (retention.Due(now)) {
      runRetention();  // checks the size first
      next_size_check = now + sizeCheckEvery_;
    } else if (now >= next_size_check) {
      enforceSizeCap();
      next_size_check = now + sizeCheckEvery_;
    }
  }
}

void Daemon::runAggregation(int64_t now) {
  const int64_t bucket = now - now % 60 - 60;  // the last complete minute
  if (lastAggBucket_ >= bucket) return;
  if (auto st = store_->Aggregate1m(bucket); !st) {
    base::Log("Aggregation error (bucket {}): {}", bucket, st.Err().Message());
    return;
  }
  lastAggBucket_ = bucket;
  if (cfg_.Verbose) {
    base::Log("Aggregated bucket {} ({})", bucket, base::FormatLocalTime(bucket, "%H:%M"));
  }
  checkAlerts();
}

void Daemon::checkAlerts() {
  for (const auto& ev : analysis::EvaluateAlerts(*store_, analysis::DefaultAlertRules())) {
    auto id = store_->StoreAlert(ev);
    if (!id) {
      base::Log("Alert store error: {}", id.Err().Message());
      continue;
    }
    if (ev.Severity == "warning") {
      base::Log("⚠️ WARNING ALERT #{}: {}", *id, ev.Message);
    } else if (ev.Severity == "critical") {
      base::Log("🚨 CRITICAL ALERT #{}: {}", *id, ev.Message);
    } else {
      base::Log("ℹ️ ALERT #{}: {}", *id, ev.Message);
    }
  }
}

void Daemon::runRetention() {
  enforceSizeCap();
  // Batch ids answer an agent's retries for a day, whatever the retention of the traces.
  if (auto ids = store_->PurgeIngestBatches(std::chrono::hours(24)); !ids) {
    base::Log("Retention error (batch ids): {}", ids.Err().Message());
  }
  // Beyond a century the setting means no age limit (the configuration says so at start); taken
  // literally the age would overflow and delete everything.
  if (cfg_.RetentionDays <= 0 || cfg_.RetentionDays > config::kMaxRetentionDays) return;
  const base::Duration age = std::chrono::seconds(cfg_.RetentionDays * 86400);
  int64_t deleted = 0;
  auto purged = store_->PurgeOld(age);
  if (!purged) {
    base::Log("Retention error: {}", purged.Err().Message());
    return;
  }
  deleted += *purged;
  if (*purged > 0) {
    base::Log("Retention: purged {} traces (>{} days)", *purged, cfg_.RetentionDays);
  }
  auto aggs = store_->PurgeOldAggregates(age);
  if (!aggs) {
    base::Log("Aggregate retention error: {}", aggs.Err().Message());
  } else if (*aggs > 0) {
    deleted += *aggs;
    base::Log("Retention: purged {} aggregate rows", *aggs);
  }
  // Running totals and alerts nobody has touched within the period go too, or they would grow
  // without bound on a server with ever new statements and hosts.
  auto slow = store_->PurgeOldSlowQueries(age);
  if (!slow) {
    base::Log("Slow query retention error: {}", slow.Err().Message());
  } else if (*slow > 0) {
    deleted += *slow;
    base::Log("Retention: purged {} slow query rows", *slow);
  }
  auto alerts = store_->PurgeOldAlerts(age);
  if (!alerts) {
    base::Log("Alert retention error: {}", alerts.Err().Message());
  } else if (*alerts > 0) {
    deleted += *alerts;
    base::Log("Retention: purged {} alerts", *alerts);
  }
  if (deleted > 0) {
    if (auto s = store_->ReclaimSpace(); !s) {
      base::Log("Retention (reclaim space) error: {}", s.Err().Message());
    }
  }
}

void Daemon::adaptSizeCheck(int64_t size, int64_t cap) {
  // Checks come often enough that one period's writes add about 5 % of the cap: the period is
  // scaled by the growth seen over the last one, at most doubling at a time when writes slow
  // down. The check itself is a few pragmas and two stat calls.
  const int64_t growth = lastCheckedSize_ < 0 ? 0 : size - lastCheckedSize_;
  lastCheckedSize_ = size;
  auto next = sizeCheckEvery_ * 2;
  if (growth > 0) {
    const double scale = static_cast<double>(cap) / 20.0 / static_cast<double>(growth);
    next = std::min(next, std::chrono::milliseconds(static_cast<int64_t>(
                              std::min(scale, 1e6) * static_cast<double>(sizeCheckEvery_.count()))));
  }
  sizeCheckEvery_ = std::clamp(next, kMinSizeCheckEvery, kMaxSizeCheckEvery);
}

void Daemon::enforceSizeCap() {
  if (cfg_.RetentionMaxMB <= 0 || cfg_.RetentionMaxMB > config::kMaxRetentionMaxMB) return;
  const int64_t cap = cfg_.RetentionMaxMB * 1048576;
  const auto wal_allowance = static_cast<int64_t>(static_cast<double>(cap) * kWALShare);
  auto m = store_->MeasureSize();
  if (!m) {
    base::Log("Retention (size cap) error: {}", m.Err().Message());
    return;
  }
  adaptSizeCheck(m->UsedBytes + m->WALBytes, cap);
  if (m->FileBytes + m->WALBytes <= cap) return;  // the disk holds no more than the cap

  // First the rows: what the pages in use and the log hold. Free pages and a log held by a
  // reader are no reason to delete anything.
  for (int pass = 0; pass < kMaxPurgePasses; ++pass) {
    const int64_t data = m->UsedBytes + std::min(m->WALBytes, wal_allowance);
    if (data <= cap) break;
    if (!purgeForSize(data, cap, m->UsedBytes)) break;
    m = store_->MeasureSize();
    if (!m) {
      base::Log("Retention (size cap) error: {}", m.Err().Message());
      return;
    }
  }
  // Then the file: give back only the free pages that keep it over the cap, since each page
  // moved is written once more; the rest is reused by the next writes without growing it.
  const int64_t over = m->FileBytes + m->WALBytes - cap;
  if (over <= 0) return;
  if (auto s = store_->ReclaimSpace(over, m->WALBytes > cap / 8); !s) {
    base::Log("Retention (reclaim space) error: {}", s.Err().Message());
  }
}

bool Daemon::purgeForSize(int64_t data, int64_t cap, int64_t used) {
  auto excess = static_cast<double>(data) - static_cast<double>(cap) * kPurgeTarget;
  // What each group of tables takes decides where to delete: the largest first, each only as
  // far as needed, so traces are not emptied to make room that other rows take. Batch ids go
  // before all: any agent can add them by the thousand, and losing one costs at most a
  // retried batch stored twice, never the traces.
  std::array<int64_t, storage::kTableGroups> bytes{};
  if (auto g = store_->GroupBytes()) {
    bytes = *g;
  } else {
    bytes[static_cast<size_t>(storage::TableGroup::kTraces)] = used;  // no page statistics here
  }
  std::array<size_t, storage::kTableGroups> order{};
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  const auto ids = static_cast<size_t>(storage::TableGroup::kBatchIds);
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    if ((a == ids) != (b == ids)) return a == ids;
    return bytes[a] > bytes[b];
  });
  bool any = false;
  for (size_t i : order) {
    if (excess <= 0) break;
    if (bytes[i] <= 0) continue;
    const double fraction = std::min(1.0, excess / static_cast<double>(bytes[i]));
    const auto group = static_cast<storage::TableGroup>(i);
    auto purged = store_->PurgeOldestRows(group, fraction);
    if (!purged) {
      base::Log("Retention (size cap) error: {}", purged.Err().Message());
      return false;
    }
    if (*purged <= 0) continue;
    any = true;
    excess -= fraction * static_cast<double>(bytes[i]);
    base::Log("Retention: database {} MB over the {} MB cap, purged {} oldest {}",
              data / 1048576, cfg_.RetentionMaxMB, *purged, groupWords(group));
  }
  return any;
}

void Daemon::logStats() {
  const DaemonCounters c = Counters();
  auto count = store_->GetTraceCount();
  base::Log("📊 read={} stored={} failed={} drops={} bytes={:.1f}MB db_total={}", c.TracesRead,
            c.TracesStored, c.TracesFailed, c.RingDrops,
            static_cast<double>(c.BytesRead) / 1048576.0, count ? *count : 0);
}

void Daemon::checkRingDrops(intake::RingReader& reader) {
  const auto now = clock_->Monotonic();
  if (now - lastDropCheck_ < kDropCheckEvery) return;
  lastDropCheck_ = now;
  const auto s = reader.Stats();
  if (s.Drops > lastDropCount_) {
    const uint64_t diff = s.Drops - lastDropCount_;
    ringDrops_.fetch_add(static_cast<int64_t>(diff));
    inputs_.Dropped(static_cast<int64_t>(diff), now);
    base::Log("⚠️ Ring buffer overflow: {} traces dropped (total: {}, buffer {:.1f}% full)", diff,
              s.Drops, s.FillPct);
  }
  lastDropCount_ = s.Drops;
}

}  // namespace collector
