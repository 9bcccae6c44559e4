// dpkg's file lists are read directly rather than through dpkg-query: the same answer without
// running a program, and no dependence on dpkg being on the search path.
#include "cmd/install_info.h"

#include <fcntl.h>
#include <glob.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <vector>

#include "base/fd.h"
#include "base/line_reader.h"
#include "base/text.h"
#include "config/config.h"

namespace cmd {

namespace {

// Whether the file list holds path as a whole line. A list that cannot be read holds nothing.
bool listHolds(const std::string& list, const std::string& path) {
  base::UniqueFd fd(::open(list.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return false;
  // The newline put in front, and the one added after the last line when it is missing, give every
  // path in the list a newline on both sides. One search then compares whole lines: "/usr/bin/foo"
  // is not found in "/usr/bin/foobar" or in "/opt/usr/bin/foo".
  std::string text = "\n";
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    // An interrupted read is repeated, so that a signal does not cut the list short. Any other
    // error ends the loop as the end of the file does, and the text gathered so far is searched.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  if (!text.ends_with('\n')) text += '\n';
  return text.find("\n" + path + "\n") != std::string::npos;
}

// The order is the precedence: ReadServiceUnit takes the unit file from the first directory that
// has one, and of drop-ins with equal names the first found. The entries have no leading slash
// because they are appended to a prefix that ends in one.
constexpr std::array<std::string_view, 4> kUnitDirs = {
    "etc/systemd/system/", "run/systemd/system/", "lib/systemd/system/",
    "usr/lib/systemd/system/"};

// The lines of a small text file; the open or read error.
base::Result<std::vector<std::string>> readLines(const std::string& path) {
  auto fd = base::OpenForReading(path);
  if (!fd) return std::move(fd).Err();
  std::vector<std::string> lines;
  base::LineReader reader(fd->get(), 64 * 1024);
  // A line over 64 KiB or a read error fails the whole call; the lines collected up to there are
  // dropped, so callers see either the complete file or an error.
  switch (base::ForEachLine(reader, [&](std::string_view l) { lines.emplace_back(l); })) {
    case base::LinesEnd::kTooLong:
      return base::Error("read " + path + ": line too long");
    case base::LinesEnd::kError:
      return base::Wrap("read " + path, reader.LastError());
    default:
      return lines;
  }
}

std::string unquote(std::string_view v) {
  // Two characters at least, so that a lone quote is not taken for both ends of a pair. One
  // matching pair is removed: "abc" in double quotes gives abc, while mismatched quotes stay in
  // the value.
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    v = v.substr(1, v.size() - 2);
  }
  return std::string(v);
}

bool unitBool(std::string_view v) {
  return v == "yes" || v == "true" || v == "1" || v == "on";
}

// Words of a command line as systemd splits ExecStart=: at white space, with quoted words.
std::vector<std::string> commandWords(std::string_view line) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) i++;
    // White space at the end of the line leads here; without the break an empty word would be
    // added.
    if (i >= line.size()) break;
    std::string w;
    // A quote counts only at the start of a word. Blanks inside the quotes stay in the word, and
    // an empty pair of quotes gives an empty word.
    if (line[i] == '"' || line[i] == '\'') {
      const char q = line[i++];
      while (i < line.size() && line[i] != q) w += line[i++];
      // Steps over the closing quote. When there is none, i ends up one past the size, which the
      // loop conditions treat as the end.
      i++;
    } else {
      while (i < line.size() && line[i] != ' ' && line[i] != '\t') w += line[i++];
    }
    words.push_back(std::move(w));
  }
  // Prefixes that change how systemd runs the command, not the command.
  if (!words.empty()) {
    std::string& first = words.front();
    // "-/usr/bin/x" becomes "/usr/bin/x". A word made only of prefix characters becomes empty,
    // since erase then gets npos as its length.
    first.erase(0, first.find_first_not_of("-@+!:"));
  }
  return words;
}

// Runs first on the unit file and then on each drop-in with the same u, so a later file overrides
// or extends what earlier ones set. A file that cannot be read leaves u unchanged.
void applyUnitFile(const std::string& path, ServiceUnit& u) {
  auto lines = readLines(path);
  if (!lines) return;
  bool service = false;
  for (const std::string& raw : *lines) {
    const std::string_view line = base::TrimSpace(raw);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line[0] == '[') {
      // Any other section header switches this off again, so that a key of the same name in
      // another section is ignored.
      service = line == "[Service]";
      continue;
    }
    // Split at the first "=", so a value may itself contain one, as in ExecStart=/bin/x
    // -addr=:9191.
    const size_t eq = line.find('=');
    if (!service || eq == std::string_view::npos) continue;
    const std::string_view key = base::TrimSpace(line.substr(0, eq));
    const std::string_view value = base::TrimSpace(line.substr(eq + 1));
    if (key == "ExecStart") {
      u.exec_start = commandWords(value);  // empty resets; a later one replaces
    } else if (key == "User") {
      u.user = value;
    } else if (key == "Group") {
      u.group = value;
    } else if (key == "SupplementaryGroups") {
      // Unlike User= and Group=, this list adds up over lines and files; an empty value discards
      // what was gathered before it.
      if (value.empty()) u.supplementary_groups.clear();
      for (std::string& g : commandWords(value)) u.supplementary_groups.push_back(std::move(g));
    } else if (key == "PrivateTmp") {
      u.private_tmp = unitBool(value);
    }
  }
}

std::string_view valueOf(std::string_view text, std::string_view key) {
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // Requiring "=" right after the key keeps a longer key with the same beginning from matching.
    // The size test comes first so that the index stays inside the line.
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == '=') {
      // The result is a view into text and is valid only as long as the caller's buffer.
      return line.substr(key.size() + 1);
    }
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return {};
}

}  // namespace

base::Status GiveToServiceUser(const std::string& path) {
  if (::geteuid() != 0) return base::OkStatus();
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  const std::string user(kServiceUser);
  // An unknown user is reported as success with a null result, so both are tested. The strings in
  // pw live in buf, which must outlast their use.
  if (::getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
    return base::OkStatus();  // not a packaged install: root's own file is what was asked for
  }
  // Changes the owner of a symbolic link itself, not of the file it points to.
  if (::lchown(path.c_str(), found->pw_uid, found->pw_gid) != 0) {
    return base::Error::FromErrno("chown " + path, errno);
  }
  return base::OkStatus();
}

std::string DpkgOwner(const std::string& path, const std::string& info_dir) {
  // Zeroed, so that globfree has a valid structure to work on even when glob finds nothing.
  glob_t g{};
  std::string owner;
  if (::glob((info_dir + "/*.list").c_str(), 0, nullptr, &g) == 0) {
    for (size_t i = 0; i < g.gl_pathc && owner.empty(); ++i) {
      const std::string list = g.gl_pathv[i];
      if (!listHolds(list, path)) continue;
      // From "<info_dir>/foo:amd64.list" this leaves "foo:amd64.list", the next line "foo:amd64",
      // and the cut at the colon "foo".
      std::string name = list.substr(info_dir.size() + 1);
      name.resize(name.size() - std::string_view(".list").size());
      owner = name.substr(0, name.find(':'));  // "pkg:amd64" is the package pkg
    }
  }
  ::globfree(&g);
  return owner;
}

std::string Installation::At(std::string_view path) const {
  if (root.empty() || root == "/" || !path.starts_with('/')) return std::string(path);
  // Slashes at the end of the root are dropped because path brings its own: "/srv/copy/" and
  // "/etc/x" give "/srv/copy/etc/x".
  std::string r = root;
  while (r.ends_with('/')) r.pop_back();
  return r + std::string(path);
}

std::string Installation::ConfigPath() const { return At(config::kDefaultConfigPath); }
std::string Installation::SecretEnvPath() const { return At("/etc/vembra/secret.env"); }
std::string Installation::DashboardTokenPath() const { return At("/etc/vembra/dashboard-token"); }

base::Result<std::string> ReadSecretEnv(const std::string& path) {
  auto lines = readLines(path);
  if (!lines) return std::move(lines).Err();
  std::string secret;
  for (const std::string& raw : *lines) {
    std::string_view line = base::TrimSpace(raw);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    // The shell form is accepted too, so one file can serve both a shell and the service.
    if (line.starts_with("export ")) line = base::TrimSpace(line.substr(7));
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    if (base::TrimSpace(line.substr(0, eq)) != "VEMBRA_JWT_SECRET") continue;
    secret = unquote(base::TrimSpace(line.substr(eq + 1)));  // the last one wins, as in systemd
  }
  return secret;
}

ServiceSecret FindServiceSecret(const std::string& configured, const Installation& inst) {
  ServiceSecret s;
  if (!configured.empty()) {
    s.secret = configured;
    s.source = "auth.secret";
    return s;
  }
  // A variable that is set but empty counts as unset, and the search goes on to the file.
  if (const char* env = std::getenv("VEMBRA_JWT_SECRET"); env != nullptr && *env != '\0') {
    s.secret = env;
    s.source = "VEMBRA_JWT_SECRET";
    return s;
  }
  const std::string path = inst.SecretEnvPath();
  auto file = ReadSecretEnv(path);
  if (!file) {
    // A missing file is an ordinary outcome, no secret; any other failure is kept in problem so
    // that the caller can tell the two apart.
    if (!base::IsNotExist(file.Err())) s.problem = file.Err().Message();
    return s;
  }
  s.secret = std::move(*file);
  if (!s.secret.empty()) s.source = path;
  return s;
}

ServiceUnit ReadServiceUnit(const Installation& inst) {
  ServiceUnit u;
  const std::string base = inst.At("/");
  const std::string prefix = base.ends_with('/') ? base : base + "/";
  const std::string unit(kServiceUnit);
  for (std::string_view dir : kUnitDirs) {
    struct stat st {};
    const std::string path = prefix + std::string(dir) + unit;
    // stat follows links, so a link to a regular file counts as the unit; a directory or device is
    // passed over.
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      u.path = path;
      break;
    }
  }
  if (u.path.empty()) return u;
  // Must come before the drop-ins, whose settings override those of the unit file.
  applyUnitFile(u.path, u);
  // Drop-ins by file name; of two with the same name, the one in the earlier directory counts.
  std::map<std::string, std::string> dropins;
  for (std::string_view dir : kUnitDirs) {
    glob_t g{};
    if (::glob((prefix + std::string(dir) + unit + ".d/*.conf").c_str(), 0, nullptr, &g) == 0) {
      for (size_t i = 0; i < g.gl_pathc; ++i) {
        const std::string p = g.gl_pathv[i];
        // emplace keeps the entry already present, which makes the earlier directory win.
        dropins.emplace(p.substr(p.rfind('/') + 1), p);
      }
    }
    ::globfree(&g);
  }
  // The map is sorted by file name, so 10-a.conf is applied before 20-b.conf whichever directories
  // they are in.
  for (const auto& [name, path] : dropins) applyUnitFile(path, u);
  return u;
}

std::optional<std::string> OptionValue(const std::vector<std::string>& words,
                                       std::string_view option) {
  // Precondition: option holds a character other than "-", else substr throws.
  const std::string_view name = option.substr(option.find_first_not_of('-'));
  std::optional<std::string> value;
  for (size_t i = 0; i < words.size(); i++) {
    std::string_view w = words[i];
    if (!w.starts_with('-')) continue;
    w.remove_prefix(w.starts_with("--") ? 2 : 1);
    if (w == name && i + 1 < words.size()) {
      // The value is stepped over, so one that begins with "-" is not read as an option. A later
      // occurrence replaces this one.
      value = words[++i];
    } else if (w.starts_with(name) && w.size() > name.size() && w[name.size()] == '=') {
      value = std::string(w.substr(name.size() + 1));
    }
  }
  return value;
}

std::string ConnectAddr(std::string_view listen) {
  for (std::string_view any : {"0.0.0.0:", "[::]:"}) {
    if (listen.starts_with(any)) {
      return (any[0] == '[' ? "[::1]:" : "127.0.0.1:") + std::string(listen.substr(any.size()));
    }
  }
  if (listen.starts_with(':')) return "127.0.0.1" + std::string(listen);
  return std::string(listen);
}

base::Result<bool> CanReadWrite(const std::string& path, uid_t uid, const std::vector<gid_t>& gids) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return base::Error::FromErrno("stat " + path, errno);
  // Tested after stat, so that a missing file is an error for root as well.
  if (uid == 0) return true;
  mode_t bits = st.st_mode & 07;
  // Exactly one class decides, even if another would allow more: with mode 0640 the owner gets 6
  // and passes, a group member gets 4 and fails the test for 06.
  if (st.st_uid == uid) {
    bits = (st.st_mode >> 6) & 07;
  } else if (std::find(gids.begin(), gids.end(), st.st_gid) != gids.end()) {
    bits = (st.st_mode >> 3) & 07;
  }
  return (bits & 06) == 06;
}

std::string ServiceStateText(std::string_view show_output) {
  const std::string_view active = valueOf(show_output, "ActiveState");
  if (active.empty()) return "";
  std::string out(active);
  // SubState and UnitFileState are optional; a missing one just leaves out its part of the text.
  if (const std::string_view sub = valueOf(show_output, "SubState"); !sub.empty()) {
    out += " (" + std::string(sub) + ")";
  }
  if (const std::string_view file = valueOf(show_output, "UnitFileState"); !file.empty()) {
    out += ", " + std::string(file);
  }
  return out;
}

}  // namespace cmd
