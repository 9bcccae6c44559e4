// Looked up at the moment of the failure, never cached: the point is to describe the files as
// they are now.
#include "base/file_owner.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <vector>

namespace base {

std::string UserName(uid_t uid) {
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr) {
    return found->pw_name;
  }
  return std::to_string(uid);
}

std::string GroupName(gid_t gid) {
  std::vector<char> buf(16384);
  struct group gr {};
  struct group* found = nullptr;
  if (::getgrgid_r(gid, &gr, buf.data(), buf.size(), &found) == 0 && found != nullptr) {
    return found->gr_name;
  }
  return std::to_string(gid);
}

namespace {

std::string dirOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The hint for one path, or empty when this process may write it (or its directory, for a file
// that is not there).
std::string hintFor(const std::string& path) {
  std::string target = path;
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0) {
    if (errno != ENOENT) return "";
    target = dirOf(path);
    if (::stat(target.c_str(), &st) != 0) return "";
  }
  if (::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) == 0) return "";
  if (errno == EROFS) return fmt::format("{} is on a read-only file system", target);
  const std::string me = UserName(::geteuid()) + ":" + GroupName(::getegid());
  return fmt::format(
      "{} is owned by {}:{} with mode {:04o} and this process runs as {}; give it to the "
      "collector's user: chown {} {}",
      target, UserName(st.st_uid), GroupName(st.st_gid), st.st_mode & 07777, me, me, target);
}

}  // namespace

std::string WriteAccessHint(const std::string& path, const std::string& also1,
                            const std::string& also2) {
  for (const std::string* p : {&path, &also1, &also2}) {
    if (p->empty()) continue;
    if (std::string h = hintFor(*p); !h.empty()) return h;
  }
  return "";
}

}  // namespace base
