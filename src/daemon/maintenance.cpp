// Periodic maintenance: per-minute aggregation and alerts, hourly retention and size cap,
// ring drop checks and the statistics line.
#include <algorithm>

#include "analysis/alerts.h"
#include "base/log.h"
#include "base/stop_wait.h"
#include "base/timefmt.h"
#include "daemon/daemon.h"

namespace collector {

using namespace std::chrono_literals;

namespace {
constexpr double kPurgeFraction = 0.1;
constexpr int kMaxPurgePasses = 5;
}  // namespace

void Daemon::aggWorker(std::stop_token st) {
  base::Ticker agg(cfg_.AggInterval);
  base::Ticker retention(1h);
  while (base::WaitUntil(st, std::min(agg.Next(), retention.Next()))) {
    const auto now = std::chrono::steady_clock::now();
    if (agg.Due(now)) runAggregation(base::NowUnix());
    if (retention.Due(now)) runRetention();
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
  if (cfg_.RetentionDays <= 0) return;
  const auto age = std::chrono::hours(24) * cfg_.RetentionDays;
  auto purged = store_->PurgeOld(age);
  if (!purged) {
    base::Log("Retention error: {}", purged.Err().Message());
    return;
  }
  if (*purged > 0) {
    base::Log("Retention: purged {} traces (>{} days)", *purged, cfg_.RetentionDays);
  }
  auto aggs = store_->PurgeOldAggregates(age);
  if (!aggs) {
    base::Log("Aggregate retention error: {}", aggs.Err().Message());
  } else if (*aggs > 0) {
    base::Log("Retention: purged {} aggregate rows", *aggs);
  }
}

void Daemon::enforceSizeCap() {
  if (cfg_.RetentionMaxMB <= 0) return;
  const int64_t cap = cfg_.RetentionMaxMB * 1048576;
  for (int pass = 0; pass < kMaxPurgePasses; ++pass) {
    auto size = store_->DBSizeBytes();
    if (!size || *size <= cap) return;
    auto purged = store_->PurgeOldestFraction(kPurgeFraction);
    if (!purged) {
      base::Log("Retention (size cap) error: {}", purged.Err().Message());
      return;
    }
    if (*purged <= 0) return;
    base::Log("Retention: database {} MB over the {} MB cap, purged {} oldest traces",
              *size / 1048576, cfg_.RetentionMaxMB, *purged);
  }
}

void Daemon::logStats() {
  const DaemonCounters c = Counters();
  auto count = store_->GetTraceCount();
  base::Log("📊 read={} stored={} failed={} drops={} bytes={:.1f}MB db_total={}", c.TracesRead,
            c.TracesStored, c.TracesFailed, c.RingDrops,
            static_cast<double>(c.BytesRead) / 1048576.0, count ? *count : 0);
}

void Daemon::checkRingDrops(intake::RingReader& reader) {
  const auto now = std::chrono::steady_clock::now();
  if (now - lastDropCheck_ < kDropCheckEvery) return;
  lastDropCheck_ = now;
  const auto s = reader.Stats();
  if (s.Drops > lastDropCount_) {
    const uint64_t diff = s.Drops - lastDropCount_;
    ringDrops_.fetch_add(static_cast<int64_t>(diff));
    base::Log("⚠️ Ring buffer overflow: {} traces dropped (total: {}, buffer {:.1f}% full)", diff,
              s.Drops, s.FillPct);
  }
  lastDropCount_ = s.Drops;
}

}  // namespace collector
