// Password-file and hosting-panel caches for owner names.
#include "storage/owner.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <mutex>

#include "base/error.h"
#include "base/fd.h"
#include "base/line_reader.h"
#include "base/log.h"
#include "base/text.h"

namespace storage {

namespace {

constexpr size_t kMaxLine = 64 * 1024;

// Calls fn for every line of the file (without its line end, a trailing CR dropped, the last
// line also when it has no newline). A line longer than kMaxLine ends the reading there.
template <class Fn>
base::Status forEachLine(const std::string& path, Fn fn) {
  auto fd = base::OpenForReading(path);
  if (!fd) return fd.Err();
  base::LineReader reader(fd->get(), kMaxLine);
  const base::LinesEnd end = base::ForEachLine(reader, [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    fn(line);
  });
  if (end == base::LinesEnd::kError) return reader.LastError();
  return base::OkStatus();
}

bool parseUID(std::string_view s, uint32_t* out) {
  if (s.empty()) return false;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out, 10);
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

// ---- UserResolver ----

UserResolver::UserResolver(std::string passwd_path, const base::Clock& clock)
    : passwd_path_(std::move(passwd_path)), clock_(clock) {
  refresh(true);
}

void UserResolver::refreshIfStale() {
  {
    std::shared_lock lock(mu_);
    if (clock_.Monotonic() - last_load_ <= kTTL) return;
  }
  refresh(false);
}

void UserResolver::refresh(bool force) {
  std::unordered_map<uint32_t, std::string> fresh;
  std::unique_lock lock(mu_);
  // A burst of lookups on a stale cache reloads it once: the others find it fresh here.
  if (!force && clock_.Monotonic() - last_load_ < kTTL / 2) return;
  const base::Status st = forEachLine(passwd_path_, [&](std::string_view line) {
    if (line.empty() || line.front() == '#') return;
    // name:password:uid:gid:gecos:home:shell; only the first three matter.
    std::string_view fields[3];
    size_t count = 0, start = 0;
    while (count < 3) {
      const size_t colon = line.find(':', start);
      if (colon == std::string_view::npos) break;
      fields[count++] = line.substr(start, colon - start);
      start = colon + 1;
    }
    // At least four fields: three colons seen; the uid is the third field.
    if (count < 3) return;
    uint32_t uid = 0;
    if (!parseUID(fields[2], &uid)) return;
    fresh[uid] = std::string(fields[0]);
  });
  last_load_ = clock_.Monotonic();
  if (!st) {
    base::Log("UserResolver: cannot read {}: {}", passwd_path_, st.Err().Message());
    return;
  }
  cache_ = std::move(fresh);
  if (!cache_.empty()) {
    size_t hosting = 0;
    for (const auto& [uid, name] : cache_) {
      if (uid >= 500 && name != "nobody" && name != "nfsnobody") hosting++;
    }
    base::Log("UserResolver: loaded {} users ({} hosting users) from {}", cache_.size(), hosting,
              passwd_path_);
  }
}

std::string UserResolver::Resolve(uint32_t uid) {
  refreshIfStale();
  std::shared_lock lock(mu_);
  if (auto it = cache_.find(uid); it != cache_.end()) return it->second;
  return "uid:" + std::to_string(uid);
}

std::map<uint32_t, std::string> UserResolver::ResolveAll(const std::vector<uint32_t>& uids) {
  refreshIfStale();
  std::map<uint32_t, std::string> out;
  std::shared_lock lock(mu_);
  for (uint32_t uid : uids) {
    auto it = cache_.find(uid);
    out[uid] = it != cache_.end() ? it->second : "uid:" + std::to_string(uid);
  }
  return out;
}

std::unordered_map<uint32_t, std::string> UserResolver::GetAll() const {
  std::shared_lock lock(mu_);
  return cache_;
}

// ---- DomainResolver ----

DomainResolver::DomainResolver(std::string data_path, std::shared_ptr<UserResolver> users,
                               const base::Clock& clock)
    : da_path_(data_path.empty() ? kDefaultPath : std::move(data_path)),
      users_(std::move(users)),
      clock_(clock) {
  refresh(true);
}

void DomainResolver::refreshIfStale() {
  {
    std::shared_lock lock(mu_);
    if (clock_.Monotonic() - last_load_ <= kTTL) return;
  }
  refresh(false);
}

void DomainResolver::refresh(bool force) {
  namespace fs = std::filesystem;
  // The uid lookup happens before this resolver's lock is taken: the user resolver has its
  // own lock and may reload.
  std::unordered_map<std::string, uint32_t> uid_of;
  if (users_ != nullptr) {
    for (const auto& [uid, name] : users_->GetAll()) uid_of.emplace(name, uid);
  }

  std::unique_lock lock(mu_);
  if (!force && clock_.Monotonic() - last_load_ < kTTL / 2) return;
  last_load_ = clock_.Monotonic();

  std::error_code ec;
  std::vector<std::string> accounts;
  fs::directory_iterator it(da_path_, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    // Like the panel's own tools, an entry counts only when it is a directory itself, not a
    // link to one.
    std::error_code type_ec;
    if (it->symlink_status(type_ec).type() == fs::file_type::directory) {
      accounts.push_back(it->path().filename().string());
    }
  }
  if (ec) {
    if (ec != std::errc::no_such_file_or_directory) {
      base::Log("DomainResolver: cannot read {}: {}", da_path_,
                base::Error::FromErrno("open " + da_path_, ec.value()).Message());
    }
    return;
  }
  std::sort(accounts.begin(), accounts.end());

  std::unordered_map<std::string, std::shared_ptr<const DomainOwner>> fresh;
  size_t with_domains = 0;
  for (const std::string& name : accounts) {
    auto found = uid_of.find(name);
    auto owner = std::make_shared<const DomainOwner>(
        DomainOwner{name, found != uid_of.end() ? found->second : 0});
    bool any = false;
    const base::Status st =
        forEachLine(da_path_ + "/" + name + "/domains.list", [&](std::string_view raw) {
          const std::string_view line = base::TrimSpace(raw);
          if (line.empty() || line.front() == '#') return;
          fresh[std::string(line)] = owner;  // a later account wins
          any = true;
        });
    if (!st) continue;
    if (any) with_domains++;
  }
  cache_ = std::move(fresh);
  if (!cache_.empty()) {
    base::Log("DomainResolver: loaded {} domains from {} users ({})", cache_.size(), with_domains,
              da_path_);
  }
}

std::shared_ptr<const DomainOwner> DomainResolver::lookup(const std::string& host) const {
  std::string_view h = host;
  if (const size_t colon = h.find(':'); colon != std::string_view::npos && colon > 0) {
    h = h.substr(0, colon);
  }
  if (auto it = cache_.find(std::string(h)); it != cache_.end()) return it->second;
  // Parent domains: drop the first label each time, down to the last two labels.
  size_t dots = static_cast<size_t>(std::count(h.begin(), h.end(), '.'));
  size_t pos = 0;
  while (dots >= 2) {
    pos = h.find('.', pos) + 1;
    dots--;
    if (auto it = cache_.find(std::string(h.substr(pos))); it != cache_.end()) return it->second;
  }
  return nullptr;
}

std::shared_ptr<const DomainOwner> DomainResolver::Resolve(const std::string& host) {
  refreshIfStale();
  std::shared_lock lock(mu_);
  return lookup(host);
}

std::map<std::string, std::shared_ptr<const DomainOwner>> DomainResolver::ResolveMulti(
    const std::vector<std::string>& hosts) {
  refreshIfStale();
  std::map<std::string, std::shared_ptr<const DomainOwner>> out;
  std::shared_lock lock(mu_);
  for (const std::string& h : hosts) {
    if (auto owner = lookup(h)) out[h] = std::move(owner);
  }
  return out;
}

std::map<std::string, std::shared_ptr<const DomainOwner>> DomainResolver::GetAll() const {
  std::shared_lock lock(mu_);
  return {cache_.begin(), cache_.end()};
}

size_t DomainResolver::Count() const {
  std::shared_lock lock(mu_);
  return cache_.size();
}

}  // namespace storage
