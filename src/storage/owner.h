// Owner resolution: Unix uid to account name from the password file, and request host to the
// hosting account that owns the domain, from the hosting panel's data directory. Both are
// caches that reload lazily once their time-to-live has passed.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/clock.h"

namespace storage {

class UserResolver {
 public:
  static constexpr const char* kDefaultPath = "/etc/passwd";
  static constexpr std::chrono::minutes kTTL{5};

  // Loads path at once. The time-to-live runs on clock's monotonic time; clock must outlive
  // the resolver (tests pass a fake one to step over the time-to-live).
  explicit UserResolver(std::string passwd_path = kDefaultPath,
                        const base::Clock& clock = base::RealClock());

  // The account name, or "uid:<n>" when the uid has no entry.
  std::string Resolve(uint32_t uid);
  std::map<uint32_t, std::string> ResolveAll(const std::vector<uint32_t>& uids);
  // A copy of the whole table; does not reload.
  std::unordered_map<uint32_t, std::string> GetAll() const;

 private:
  void refreshIfStale();
  // Reloads unless another caller did so within half the time-to-live (always when force).
  void refresh(bool force);

  mutable std::shared_mutex mu_;
  std::unordered_map<uint32_t, std::string> cache_;
  base::Clock::MonoTime last_load_{};
  const std::string passwd_path_;
  const base::Clock& clock_;
};

struct DomainOwner {
  std::string Username;  // "username"
  uint32_t UID = 0;      // "uid"
  bool operator==(const DomainOwner&) const = default;
};

class DomainResolver {
 public:
  static constexpr const char* kDefaultPath = "/usr/local/directadmin/data/users";
  static constexpr std::chrono::minutes kTTL{10};

  // An empty data_path means the default; users may be null (every owner then has uid 0).
  // Loads at once. clock as for UserResolver.
  DomainResolver(std::string data_path, std::shared_ptr<UserResolver> users,
                 const base::Clock& clock = base::RealClock());

  // The owner of host: the host without its port, then each parent domain down to two labels.
  std::shared_ptr<const DomainOwner> Resolve(const std::string& host);
  // Each host (as given, port included) that has an owner.
  std::map<std::string, std::shared_ptr<const DomainOwner>> ResolveMulti(
      const std::vector<std::string>& hosts);
  // Copies of the table and its size; they do not reload.
  std::map<std::string, std::shared_ptr<const DomainOwner>> GetAll() const;
  size_t Count() const;

 private:
  void refreshIfStale();
  // Reloads unless another caller did so within half the time-to-live (always when force).
  void refresh(bool force);
  std::shared_ptr<const DomainOwner> lookup(const std::string& host) const;

  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<const DomainOwner>> cache_;
  base::Clock::MonoTime last_load_{};
  const std::string da_path_;
  const std::shared_ptr<UserResolver> users_;
  const base::Clock& clock_;
};

}  // namespace storage
