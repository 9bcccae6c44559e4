// ringSet: glob expansion and the bookkeeping of which rings are open.
#include "intake/ring_set.h"

#include <glob.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "base/log.h"
#include "base/quote.h"
#include "intake/ring_access.h"

namespace intake {

namespace {

// glob(3) takes an unclosed "[" literally; treat it as the malformed pattern it is.
bool wellFormed(const std::string& pattern) {
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '\\') {
      // A backslash makes the next character ordinary, so "\[" opens no set; at the very end of
      // the pattern it has nothing to escape and the pattern is refused.
      if (++i == pattern.size()) return false;
    } else if (pattern[i] == '[') {
      size_t j = i + 1;
      // The negation mark is stepped over first, so that in "[!]a]" the "]" after it still counts
      // as the first member and the set ends at the last character.
      if (j < pattern.size() && (pattern[j] == '!' || pattern[j] == '^')) ++j;
      if (j < pattern.size() && pattern[j] == ']') ++j;  // a leading "]" is a member
      while (j < pattern.size() && pattern[j] != ']') ++j;
      if (j == pattern.size()) return false;
      // Scanning resumes after the closing bracket, so a "[" inside a set, as in "[[]", does not
      // open a second one.
      i = j;
    }
  }
  return true;
}

}  // namespace

base::Result<std::vector<std::string>> GlobPaths(const std::string& pattern) {
  if (!wellFormed(pattern)) return base::Error("syntax error in pattern");
  glob_t g{};
  // Without GLOB_ERR and without an error callback, glob passes over directories it cannot read
  // and goes on with the rest.
  const int rc = ::glob(pattern.c_str(), 0, nullptr, &g);
  std::vector<std::string> out;
  if (rc == 0) {
    out.reserve(g.gl_pathc);
    // The paths are copied because globfree releases the strings that gl_pathv points to.
    for (size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
  }
  ::globfree(&g);
  // No match is an ordinary empty result: the pattern may be in place before any ring file exists.
  if (rc != 0 && rc != GLOB_NOMATCH && rc != GLOB_ABORTED) {
    return base::Error(rc == GLOB_NOSPACE ? "out of memory" : "glob failed");
  }
  // glob orders its matches by the locale's collation; sorting again gives byte order whatever the
  // locale.
  std::sort(out.begin(), out.end());
  return out;
}

// Works in two passes: the first opens or reopens what the pattern matches and notes each path in
// seen, the second closes the open rings whose path is not in seen. The glob runs before the lock
// is taken, so status callers do not wait for the directory walk.
std::pair<int, int> ringSet::rescan() {
  auto matches = GlobPaths(pattern_);
  if (!matches) {
    base::Log("Ring buffer pattern {}: {}", base::Quote(pattern_), matches.Err().Message());
    // A failed expansion says nothing about the files, so the rings already open stay open.
    return {0, 0};
  }
  std::lock_guard lock(mu_);
  int added = 0, removed = 0;
  std::set<std::string> seen;
  for (const std::string& path : *matches) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    // Noted before the attempt to open, so a file that exists but is refused keeps its lastErr_
    // entry and is not logged again on each rescan.
    seen.insert(path);
    const uint64_t inode = st.st_ino;

    if (auto it = rings_.find(path); it != rings_.end()) {
      if (it->second->inode == inode) continue;
      base::Log("Ring buffer {} was recreated — reopening", path);
      it->second->ring.Close();
      rings_.erase(it);
      // The path then goes on to OpenRing like a new one, so a recreated ring that opens counts
      // once as removed and once as added.
      ++removed;
    }

    auto ring = OpenRing(path);
    if (!ring) {
      const std::string& text = ring.Err().Message();
      // Logged only when the path had no error before or the text differs from the last one.
      if (auto e = lastErr_.find(path); e == lastErr_.end() || e->second.Error != text) {
        std::string fix = RingAccessAdvice(path, ring.Err());
        if (fix.empty()) {
          base::Log("Ring buffer {} not usable yet: {}", path, text);
        } else {
          base::Log("⚠️  Ring buffer {} exists but cannot be opened: {} — {}", path, text, fix);
        }
        lastErr_[path] = {path, text, std::move(fix)};
      }
      continue;
    }
    lastErr_.erase(path);
    auto src = std::make_unique<ringSource>();
    src->path = path;
    src->ring = std::move(*ring);
    // The inode of the file actually mapped; it may differ from the stat above if the file
    // was replaced in between, and then the next rescan reopens it.
    src->inode = src->ring.Inode() != 0 ? src->ring.Inode() : inode;
    const RingStats s = src->ring.Stats();
    // Starts from the current count, so drops from before the opening are not taken for new ones.
    src->lastDrops = s.Drops;
    const uint32_t version = src->ring.Version();
    // src is null after this move; what the log line below needs was copied out beforehand.
    rings_[path] = std::move(src);
    ++added;
    base::Log("✅ Ring buffer added: {} (v{}, {} records, {} drops, {:.1f}% full) — {} open", path,
              version, s.Records, s.Drops, s.FillPct, rings_.size());
  }

  for (auto it = rings_.begin(); it != rings_.end();) {
    if (seen.count(it->first) != 0) {
      ++it;
      continue;
    }
    it->second->ring.Close();
    // Copied because the erase destroys the map's key, which the log line still needs.
    const std::string path = it->first;
    it = rings_.erase(it);
    ++removed;
    base::Log("Ring buffer removed: {} (file gone) — {} open", path, rings_.size());
  }
  // A path that disappears and comes back reports its error again.
  std::erase_if(lastErr_, [&](const auto& e) { return seen.count(e.first) == 0; });
  return {added, removed};
}

// The pointers stay good while other rings are added or removed, since each ringSource is its own
// heap object; removing a ring ends the life of its pointer.
std::vector<ringSource*> ringSet::sources() {
  std::lock_guard lock(mu_);
  std::vector<ringSource*> out;
  out.reserve(rings_.size());
  for (auto& [path, src] : rings_) out.push_back(src.get());
  return out;
}

std::vector<RingStatus> ringSet::status() const {
  // The lock keeps Stats from running while rescan, drop or closeAll closes the same reader.
  std::lock_guard lock(mu_);
  std::vector<RingStatus> out;
  out.reserve(rings_.size());
  for (const auto& [path, src] : rings_) {
    const RingStats s = src->ring.Stats();
    out.push_back({path, src->ring.Version(), s.Records, s.Drops, s.FillPct});
  }
  return out;
}

std::vector<RingProblem> ringSet::problems() const {
  std::lock_guard lock(mu_);
  std::vector<RingProblem> out;
  out.reserve(lastErr_.size());
  for (const auto& [path, p] : lastErr_) out.push_back(p);
  return out;
}

// path is taken by value: callers pass the ring's own path, which the erase destroys.
void ringSet::drop(std::string path, const std::string& why) {
  std::lock_guard lock(mu_);
  auto it = rings_.find(path);
  // An unknown path is ignored silently, so a second drop of the same ring logs nothing.
  if (it == rings_.end()) return;
  it->second->ring.Close();
  rings_.erase(it);
  base::Log("⚠️  Ring buffer {} is no longer usable ({}) — removed, {} open", path, why,
            rings_.size());
}

// Pointers obtained from sources dangle afterwards. lastErr_ is kept, so problems still answers.
void ringSet::closeAll() {
  std::lock_guard lock(mu_);
  for (auto& [path, src] : rings_) src->ring.Close();
  rings_.clear();
}

}  // namespace intake
