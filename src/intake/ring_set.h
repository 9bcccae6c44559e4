// The rings matched by a glob pattern (one per PHP-FPM pool): found by periodic rescans,
// reopened when a file is recreated, closed when it disappears.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "intake/ring_reader.h"

namespace intake {

// One ring's status, for the API.
struct RingStatus {
  std::string Path;
  uint32_t Version = 0;
  uint64_t Records = 0;
  uint64_t Drops = 0;
  double FillPct = 0;
};

// A matched file that is not open because OpenRing refused it.
struct RingProblem {
  std::string Path;
  std::string Error;
  std::string Fix;  // RingAccessAdvice; empty when the error is not about access
};

// One open ring of the set.
struct ringSource {
  std::string path;
  RingReader ring;
  uint64_t inode = 0;
  uint64_t lastDrops = 0;  // DropCount at the last drop check; at open, its value then
};

// Expands a glob pattern: "*", "?" and "[...]" within each path element, backslash escapes;
// unreadable directories match nothing. Matches come back in byte order. A malformed pattern
// (an unclosed "[") is an error.
base::Result<std::vector<std::string>> GlobPaths(const std::string& pattern);

// All operations take the set's lock for their whole duration. Only the input task calls
// rescan, sources and closeAll, so a ringSource it got from sources stays valid (and is never
// closed under it) until its own next rescan or closeAll; status may be called from any task.
class ringSet {
 public:
  explicit ringSet(std::string pattern) : pattern_(std::move(pattern)) {}
  ringSet(const ringSet&) = delete;
  ringSet& operator=(const ringSet&) = delete;

  const std::string& pattern() const { return pattern_; }

  // Opens new matches, reopens recreated files, closes vanished ones; returns (added, removed).
  std::pair<int, int> rescan();
  // The open rings, sorted by path.
  std::vector<ringSource*> sources();
  // Header values of every open ring, sorted by path.
  std::vector<RingStatus> status() const;
  // The matched files the last rescan could not open, sorted by path.
  std::vector<RingProblem> problems() const;
  void closeAll();
  // Closes and forgets the ring at path, whose file can no longer be read (why says how);
  // logged once. The next rescan opens the path again when it holds a valid ring.
  void drop(std::string path, const std::string& why);

 private:
  std::string pattern_;
  mutable std::mutex mu_;
  std::map<std::string, std::unique_ptr<ringSource>> rings_;  // by path, so sorted
  std::map<std::string, RingProblem> lastErr_;  // last open error reported, by path
};

}  // namespace intake
