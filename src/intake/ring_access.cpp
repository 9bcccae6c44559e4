// Advice for a ring the collector may not open: it maps the file read-write (it moves the read
// position), so it needs both read and write permission through the ring's owner or group.
#include "intake/ring_access.h"

#include <fmt/format.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace intake {

namespace {

// Explains a denied ring open by comparing this process's effective user and its groups with the
// file's owner, group and mode. RingAccessAdvice rules out causes in a fixed order: owner, then
// group membership, then the group's permission bits, and each later message relies on the earlier
// tests not having returned. userName and groupName supply names for the text and fall back to the
// numeric id when the lookup gives none.
std::string userName(uid_t uid) {
  std::vector<char> buf(4096);
  passwd pw{};
  passwd* out = nullptr;
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &out) == 0 && out != nullptr) {
    return out->pw_name;
  }
  return fmt::format("uid {}", uid);
}

std::string groupName(gid_t gid) {
  std::vector<char> buf(4096);
  group gr{};
  group* out = nullptr;
  if (::getgrgid_r(gid, &gr, buf.data(), buf.size(), &out) == 0 && out != nullptr) {
    return out->gr_name;
  }
  return fmt::format("gid {}", gid);
}

bool inGroup(gid_t gid) {
  // The supplementary list need not contain the effective group, so that one is tested by itself.
  if (gid == ::getegid()) return true;
  const int n = ::getgroups(0, nullptr);
  if (n <= 0) return false;
  std::vector<gid_t> groups(static_cast<size_t>(n));
  const int got = ::getgroups(n, groups.data());
  // Only the first got entries were filled; a failed second call gives -1 and counts as not a
  // member.
  return got > 0 && std::find(groups.begin(), groups.begin() + got, gid) != groups.begin() + got;
}

}  // namespace

std::string RingAccessAdvice(const std::string& path, const base::Error& err) {
  if (!base::HasErrno(err, EACCES) && !base::HasErrno(err, EPERM)) return "";
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "";
  const auto mode = static_cast<unsigned>(st.st_mode & 07777);
  const std::string group = groupName(st.st_gid);
  const bool groupRW = (st.st_mode & (S_IRGRP | S_IWGRP)) == (S_IRGRP | S_IWGRP);
  const std::string me = userName(::geteuid());
  // Tested before the group because the kernel applies only the owner bits to a file's owner, so
  // group membership would not help here.
  if (st.st_uid == ::geteuid()) {
    return fmt::format("the ring belongs to the collector's user {} but its mode {:04o} lacks "
                       "read-write for the owner: chmod u+rw {}",
                       me, mode, path);
  }
  if (!inGroup(st.st_gid)) {
    std::string advice = fmt::format(
        "the collector runs as {}, which is neither the ring's owner ({}) nor in its group {}: "
        "add {} to SupplementaryGroups= of {} (systemctl edit {})",
        me, userName(st.st_uid), group, group, kServiceUnit, kServiceUnit);
    // Joining the group is not enough while the mode denies it read or write, so both changes go
    // into one message.
    if (!groupRW) {
      advice += fmt::format(", and have PHP create its rings group read-write (mode 0660, this "
                            "one is {:04o}: UMask=0007 for the PHP-FPM service)",
                            mode);
    }
    return advice;
  }
  if (!groupRW) {
    return fmt::format("the collector is in the ring's group {}, but the mode {:04o} does not let "
                       "the group read and write it (the collector moves the read position): have "
                       "PHP create its rings with mode 0660 (UMask=0007 for the PHP-FPM service), "
                       "or chmod g+rw {}",
                       group, mode, path);
  }
  // The mode bits already grant access at this point, so the advice turns to causes outside them.
  return fmt::format("owner, group {} and mode {:04o} allow the collector; check the directory's "
                     "permissions, an ACL or a security module",
                     group, mode);
}

}  // namespace intake
