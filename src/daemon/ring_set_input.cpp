// The input task of glob mode: rescan the pattern, drain every open ring in path order, and
// check each ring for writer-side drops.
#include <algorithm>
#include <map>
#include <memory>

#include "base/duration.h"
#include "base/log.h"
#include "base/stop_wait.h"
#include "daemon/daemon.h"

namespace collector {

using namespace std::chrono_literals;

void Daemon::ringSetWorker(std::stop_token st) {
  const auto scanEvery = ringScanInterval_ > 0ns ? ringScanInterval_ : std::chrono::nanoseconds(5s);
  base::Log("   Rings:     {} (rescan every {})", rings_->pattern(), base::FormatDuration(scanEvery));
  // Each open ring's position, by path, with the inode it belongs to: a recreated ring starts
  // afresh.
  std::map<std::string, std::pair<uint64_t, std::shared_ptr<inputPosition>>> positions;
  auto positionOf = [&](intake::ringSource& src) -> const std::shared_ptr<inputPosition>& {
    src.ring.DeferRelease();  // a reader opened by the last rescan is not deferred yet
    auto& [inode, pos] = positions[src.path];
    if (!pos || inode != src.inode) {
      inode = src.inode;
      pos = std::make_shared<inputPosition>();
      resumeRing(src.ring, *pos, src.path);
    }
    return pos;
  };
  std::optional<base::Clock::MonoTime> lastScan;
  while (!st.stop_requested()) {
    const auto now = clock_->Monotonic();
    if (!lastScan || now - *lastScan >= scanEvery) {
      rings_->rescan();
      lastScan = now;
      const auto open = rings_->sources();
      std::erase_if(positions, [&](const auto& p) {
        return std::none_of(open.begin(), open.end(),
                            [&](const intake::ringSource* s) { return s->path == p.first; });
      });
    }
    int taken = 0;
    for (intake::ringSource* src : rings_->sources()) {
      // A ring whose file shrank or was rewritten under us is dropped (a fault in the middle
      // of a burst makes the reader lost too); the next rescan opens the path again once it
      // holds a valid ring.
      if (auto ok = src->ring.Check(); !ok) {
        rings_->drop(src->path, ok.Err().Message());
        continue;
      }
      const auto& pos = positionOf(*src);
      taken += drainRing(src->ring, pos, 100);
      releaseRing(src->ring, *pos);
    }
    checkRingSetDrops(*rings_);
    if (taken == 0 && !waitOrCommit(st, std::chrono::milliseconds(cfg_.PollIntervalMs))) break;
  }
  finalFlush(/*last=*/false);
  for (intake::ringSource* src : rings_->sources()) releaseRing(src->ring, *positionOf(*src));
  finalDropCheck();
  checkRingSetDrops(*rings_);
  rings_->closeAll();
}

void Daemon::checkRingSetDrops(intake::ringSet& set) {
  const auto now = clock_->Monotonic();
  if (now - lastDropCheck_ < kDropCheckEvery) return;
  lastDropCheck_ = now;
  for (intake::ringSource* src : set.sources()) {
    const intake::RingStats s = src->ring.Stats();
    if (s.Drops > src->lastDrops) {
      const uint64_t diff = s.Drops - src->lastDrops;
      ringDrops_.fetch_add(static_cast<int64_t>(diff));
      inputs_.Dropped(static_cast<int64_t>(diff), now);
      base::Log("⚠️ Ring buffer overflow in {}: {} traces dropped (total: {}, buffer {:.1f}% full)",
                src->path, diff, s.Drops, s.FillPct);
    }
    src->lastDrops = s.Drops;
  }
}

}  // namespace collector
