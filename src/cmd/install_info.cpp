// dpkg's file lists are read directly rather than through dpkg-query: the same answer without
// running a program, and no dependence on dpkg being on the search path.
#include "cmd/install_info.h"

#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "base/fd.h"

namespace cmd {

namespace {

// Whether the file list holds path as a whole line. A list that cannot be read holds nothing.
bool listHolds(const std::string& list, const std::string& path) {
  base::UniqueFd fd(::open(list.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return false;
  std::string text = "\n";
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  if (!text.ends_with('\n')) text += '\n';
  return text.find("\n" + path + "\n") != std::string::npos;
}

std::string_view valueOf(std::string_view text, std::string_view key) {
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == '=') {
      return line.substr(key.size() + 1);
    }
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return {};
}

}  // namespace

std::string DpkgOwner(const std::string& path, const std::string& info_dir) {
  glob_t g{};
  std::string owner;
  if (::glob((info_dir + "/*.list").c_str(), 0, nullptr, &g) == 0) {
    for (size_t i = 0; i < g.gl_pathc && owner.empty(); ++i) {
      const std::string list = g.gl_pathv[i];
      if (!listHolds(list, path)) continue;
      std::string name = list.substr(info_dir.size() + 1);
      name.resize(name.size() - std::string_view(".list").size());
      owner = name.substr(0, name.find(':'));  // "pkg:amd64" is the package pkg
    }
  }
  ::globfree(&g);
  return owner;
}

bool ServiceUnitInstalled(const std::string& root) {
  static constexpr std::array<std::string_view, 4> kDirs = {
      "etc/systemd/system/", "run/systemd/system/", "lib/systemd/system/",
      "usr/lib/systemd/system/"};
  const std::string base = root.ends_with('/') ? root : root + "/";
  for (std::string_view dir : kDirs) {
    struct stat st {};
    const std::string unit = base + std::string(dir) + std::string(kServiceUnit);
    if (::stat(unit.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return true;
  }
  return false;
}

std::string ServiceStateText(std::string_view show_output) {
  const std::string_view active = valueOf(show_output, "ActiveState");
  if (active.empty()) return "";
  std::string out(active);
  if (const std::string_view sub = valueOf(show_output, "SubState"); !sub.empty()) {
    out += " (" + std::string(sub) + ")";
  }
  if (const std::string_view file = valueOf(show_output, "UnitFileState"); !file.empty()) {
    out += ", " + std::string(file);
  }
  return out;
}

}  // namespace cmd
