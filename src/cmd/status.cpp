// status: the one-screen check of an installation: PHP binaries and the extension, the service,
// the collector's files as the service needs them, the secret and the dashboard token, its API
// (and whether the collector answering there is this installation's) with ingest and ring
// figures, cloud shipping and OTLP export. Every check reports its own outcome; what needs the
// operator is listed again at the end, and then the exit status is 1.
#include <fcntl.h>
#include <fmt/format.h>
#include <glob.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <set>

#include "api/token.h"
#include "base/fd.h"
#include "base/file_owner.h"
#include "base/term.h"
#include "base/term_text.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "base/version.h"
#include "cmd/health.h"
#include "cmd/http_get.h"
#include "cmd/install_info.h"
#include "cmd/output.h"
#include "cmd/release.h"
#include "cmd/tools.h"
#include "config/config.h"

// Builds a health report for one installation, section by section, and writes each section out
// before the next begins. Local files come first: collectorSection fills a Local with the
// configuration, the paths and the secret, which the network sections then compare with the
// collector's health answer. Checks append text to a shared Report and, when the operator must
// act, a line to its problems list. That list outlives the flushes, feeds the closing summary and
// decides the exit status. The cloud and OTLP sections work from the health answer, so they are
// skipped when the API does not respond.
extern char** environ;

namespace cmd {
namespace {

constexpr std::string_view kDefaultAddr = "127.0.0.1:9191";
// Used both as the connect limit and as the limit for the whole request.
constexpr auto kHealthTimeout = std::chrono::seconds(3);
// A PHP binary that hangs (a broken extension, a stuck ini) must not hold the whole report.
constexpr auto kProbeTimeout = std::chrono::seconds(10);
// Tested before each append, so the kept output can pass it by nearly one 1024-byte read: 4095
// bytes plus 1024 gives 5119.
constexpr size_t kMaxProbeOutput = 4096;
constexpr size_t kMaxHealthBody = 1 << 20;

const char* const kPHPPatterns[] = {
    "/usr/bin/php8.*",
    "/opt/remi/php*/root/usr/bin/php",
    "/opt/cpanel/ea-php*/root/usr/bin/php",
    "/opt/plesk/php/*/bin/php",
    "/usr/local/lsws/lsphp*/bin/php",
    "/usr/local/php*/bin/php",
    "/opt/alt/php*/usr/bin/php",
};

// Prints two words, the PHP version and the extension's version, with "-" in second place when the
// extension is not loaded. phpSection splits the output on white space and relies on this order.
constexpr const char* kProbeCode =
    "echo PHP_VERSION, \" \", extension_loaded(\"vembra\") ? phpversion(\"vembra\") : \"-\";";

// Tells a ring path that names one file from a pattern that may match many.
bool hasGlobMeta(std::string_view s) { return s.find_first_of("*?[") != std::string_view::npos; }

// Follows symbolic links, so a dangling link counts as absent. A path that cannot be examined, for
// instance below a directory this user may not search, gives false too.
bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Looks for an execute bit of the owner, the group or others, not whether the current user holds
// that right.
bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0;
}

// The matches of pattern in sorted order.
std::vector<std::string> globPaths(const std::string& pattern) {
  std::vector<std::string> out;
  glob_t g{};
  // glob returns an error when nothing matches, which leaves the result empty. With flags 0 it
  // sorts the matches.
  if (::glob(pattern.c_str(), 0, nullptr, &g) == 0) {
    for (size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
  }
  ::globfree(&g);
  return out;
}

// The first executable name in the directories of $PATH, as the shell would find it.
std::string lookPath(std::string_view name) {
  const char* env = std::getenv("PATH");
  std::string_view path = env != nullptr ? env : "";
  while (true) {
    const size_t colon = path.find(':');
    std::string dir(path.substr(0, colon));
    // An empty entry in PATH means the current directory, so "/usr/bin::/bin" is searched as
    // /usr/bin, then ".", then /bin. An unset PATH is treated as one empty entry.
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + std::string(name);
    if (isExecutableFile(candidate)) return candidate;
    if (colon == std::string_view::npos) return "";
    path.remove_prefix(colon + 1);
  }
}

std::vector<std::string> findPHPBinaries() {
  std::vector<std::string> candidates;
  // The php found through PATH goes first, ahead of the pattern matches. When there is none,
  // lookPath gives an empty string, which the loop below passes over.
  candidates.push_back(lookPath("php"));
  for (const char* pattern : kPHPPatterns) {
    for (std::string& p : globPaths(pattern)) candidates.push_back(std::move(p));
  }
  std::set<std::string> seen;
  std::vector<std::string> found;
  for (const std::string& c : candidates) {
    if (c.empty() || seen.count(c) != 0) continue;
    seen.insert(c);
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(c.c_str(), nullptr), &std::free);
    if (real) {
      if (seen.count(real.get()) != 0) continue;
      seen.insert(real.get());
    }
    if (isExecutableFile(c)) found.push_back(c);
  }
  return found;
}

// Runs argv (argv[0] a path) and returns its standard output when it exits with status 0 in
// time.
std::optional<std::string> runProgram(const std::vector<std::string>& args) {
  int p[2];
  // O_CLOEXEC closes both original pipe ends in the program being run. The copy that dup2 puts on
  // standard output does not inherit the flag and stays open.
  if (::pipe2(p, O_CLOEXEC) != 0) return std::nullopt;
  base::UniqueFd rd(p[0]);
  base::UniqueFd wr(p[1]);
  const pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    ::dup2(wr.get(), STDOUT_FILENO);
    // The program gets no terminal input, and its warnings on standard error do not end up in the
    // report.
    const int devnull = ::open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      ::dup2(devnull, STDIN_FILENO);
      ::dup2(devnull, STDERR_FILENO);
    }
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    // execve finds the end of the argument list by this null pointer.
    argv.push_back(nullptr);
    ::execve(args[0].c_str(), argv.data(), environ);
    ::_exit(127);
  }
  // The parent must drop its own write end; otherwise the pipe would never report end of file and
  // each run would last until the deadline.
  wr.reset();
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + kProbeTimeout;
  bool timed_out = false;
  char buf[1024];
  for (;;) {
    // The remaining time is computed anew in each round, so a program that keeps printing small
    // pieces cannot extend its deadline.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd pfd{rd.get(), POLLIN, 0};
    const int n = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    // A poll timeout returns to the top of the loop, where the remaining time is found to be used
    // up.
    if (n <= 0) continue;
    const ssize_t got = ::read(rd.get(), buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    // Output beyond the limit is still read but dropped; if reading stopped, a chatty program
    // would block on a full pipe.
    if (out.size() < kMaxProbeOutput) out.append(buf, static_cast<size_t>(got));
  }
  // The kill must come before waitpid, which would otherwise wait for a program that may not end
  // by itself.
  if (timed_out) ::kill(pid, SIGKILL);
  int status = 0;
  // Collecting the exit status also keeps the child from staying behind as a zombie. A signal
  // arriving meanwhile only restarts the wait.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timed_out || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

// The returned views point into s, so the caller must keep that text alive while it uses them.
// Leading, trailing and repeated white space yields no empty words.
std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t i = s.find_first_not_of(kSpace);
  while (i != std::string_view::npos) {
    const size_t end = s.find_first_of(kSpace, i);
    // For the last word end may be npos; substr then clips the length to the end of the text.
    out.push_back(s.substr(i, end - i));
    i = end == std::string_view::npos ? end : s.find_first_not_of(kSpace, end);
  }
  return out;
}

std::string padded(std::string_view s, size_t width) {
  std::string out;
  base::AppendPadded(out, s, width);
  return out;
}

// The report as it grows, and what of it needs the operator.
struct Report {
  // Text not written yet. cmdStatus empties it after each section, while problems keeps growing
  // until the summary.
  std::string out;
  std::vector<std::string> problems;  // one line each, terminal-safe

  void Problem(std::string summary) { problems.push_back(std::move(summary)); }
};

// Takes the text alone and not the Report, so nothing found here adds a problem or changes the
// exit status.
void phpSection(std::string& out) {
  out += "PHP extension\n";
  bool loaded = false;
  for (const std::string& php : findPHPBinaries()) {
    auto probe = runProgram({php, "-r", kProbeCode});
    // A binary that cannot be run, exits with an error or takes too long is left out of the list
    // without a line.
    if (!probe) continue;
    const std::vector<std::string_view> f = fields(*probe);
    // Both words are needed below; a shorter answer did not come from a complete run of the probe.
    if (f.size() < 2) continue;
    std::string ext = "not loaded";
    if (f[1] != "-") {
      ext = "vembra " + base::TermSafe(f[1]);
      loaded = true;
    }
    fmt::format_to(std::back_inserter(out), "  {} PHP {} {}\n", padded(php, 40), padded(f[0], 8),
                   ext);
  }
  if (!loaded) {
    out += "  no PHP binary loads vembra.so - run the installer or check zz-vembra.ini / a "
           "PHP-FPM reload\n";
  }
}


// Who the service runs as: the unit's user, its groups (those of the user's account, the unit's
// Group= and SupplementaryGroups=), as systemd would set them.
struct ServiceAccount {
  bool known = false;  // a unit is installed: the files can be judged for its user
  std::string user;    // "root" when the unit names none
  uid_t uid = 0;
  // May hold the same group twice, which does not matter for the membership tests.
  std::vector<gid_t> gids;
};

// Resolves the unit's user and groups to numeric ids. When no unit is installed or the user cannot
// be looked up, known stays false and the access checks report no problem instead of guessing.
ServiceAccount serviceAccount(const ServiceUnit& unit) {
  ServiceAccount a;
  if (unit.path.empty()) return a;
  a.user = unit.user.empty() ? "root" : unit.user;
  // getpwnam_r puts the strings of the entry into this buffer, so the buffer must live as long as
  // found is used.
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  // A user that does not exist is not an error for getpwnam_r: it can return 0 and leave found
  // null, so both are tested.
  if (::getpwnam_r(a.user.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
    return a;  // the user does not exist (yet): nothing to judge by
  }
  a.known = true;
  a.uid = found->pw_uid;
  gid_t primary = found->pw_gid;
  auto gidOf = [&](const std::string& name) -> std::optional<gid_t> {
    std::vector<char> gbuf(16384);
    struct group gr {};
    struct group* g = nullptr;
    if (::getgrnam_r(name.c_str(), &gr, gbuf.data(), gbuf.size(), &g) != 0 || g == nullptr) {
      return std::nullopt;
    }
    return g->gr_gid;
  };
  if (!unit.group.empty()) {
    // An unknown group name leaves the primary group of the user's account in place.
    if (auto g = gidOf(unit.group)) primary = *g;
  }
  int n = 64;
  a.gids.resize(static_cast<size_t>(n));
  // getgrouplist returns -1 when the array is too small and stores the needed size in n. With 80
  // groups the first call fails with n = 80, and the second one fits.
  if (::getgrouplist(a.user.c_str(), primary, a.gids.data(), &n) < 0) {
    a.gids.resize(static_cast<size_t>(n));
    ::getgrouplist(a.user.c_str(), primary, a.gids.data(), &n);
  }
  // Cuts the array to the number of groups really filled in; the unused places hold 0, which would
  // count as membership of root's group.
  a.gids.resize(static_cast<size_t>(std::max(n, 0)));
  a.gids.push_back(primary);
  for (const std::string& name : unit.supplementary_groups) {
    // A supplementary group that cannot be resolved is skipped, and the others still count.
    if (auto g = gidOf(name)) a.gids.push_back(*g);
  }
  return a;
}

bool inGroups(const ServiceAccount& a, gid_t gid) {
  return std::find(a.gids.begin(), a.gids.end(), gid) != a.gids.end();
}

// What keeps the service from opening a ring for reading and writing, and what to change; empty
// when it can (or when that cannot be judged).
std::string ringAccessProblem(const std::string& path, const ServiceAccount& a) {
  if (!a.known) return "";
  // An empty result means that the access could not be determined, which is not reported as a
  // problem.
  auto ok = CanReadWrite(path, a.uid, a.gids);
  if (!ok || *ok) return "";
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "";
  const std::string group = base::GroupName(st.st_gid);
  // Both bits are required: mode 0640 gives 040 here and fails, mode 0660 gives 060 and passes.
  const bool group_rw = (st.st_mode & 060) == 060;
  // The same advice as the collector logs when it cannot open a ring.
  constexpr std::string_view kPHPMode =
      "have PHP create its rings group read-write (mode 0660: UMask=0007 for the PHP-FPM "
      "service)";
  std::string fix;
  // The owner is tested first because the kernel applies only the owner bits to a file's owner.
  // Group advice would not help such a service.
  if (st.st_uid == a.uid) {
    fix = "chmod u+rw " + path;
  } else if (!inGroups(a, st.st_gid)) {
    fix = fmt::format("add the group {} to SupplementaryGroups= of {} (systemctl edit {})", group,
                      kServiceUnit, kServiceUnit);
    // Joining the group is not enough while the group bits are missing, so both steps are named.
    if (!group_rw) fix += fmt::format(", and {}", kPHPMode);
  } else {
    // The service is already in the file's group here, so the missing piece is the mode. The first
    // remedy covers rings made later, the chmod just this one.
    fix = fmt::format("{}, or chmod g+rw {}", kPHPMode, path);
  }
  // The mask removes the file type from the mode: 0100640 is shown as 0640.
  return fmt::format("NOT READABLE by {} ({}:{}, mode {:04o}) - {}", a.user,
                     base::UserName(st.st_uid), group, st.st_mode & 07777, fix);
}

// "/var/lib/a.db" gives "/var/lib", "/a.db" gives "/", and a bare "a.db" gives ".".
std::string dirOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
}

// What keeps the service from writing path (or creating it in its directory), with the fix;
// empty when it can or that cannot be judged.
std::string writeProblem(const std::string& path, const ServiceAccount& a) {
  if (!a.known) return "";
  std::string target = path;
  struct stat st {};
  // A file that does not exist is judged by its directory, where it would have to be created. When
  // the directory is absent as well, there is nothing to judge.
  if (::stat(target.c_str(), &st) != 0) {
    target = dirOf(path);
    if (::stat(target.c_str(), &st) != 0) return "";
  }
  auto ok = CanReadWrite(target, a.uid, a.gids);
  if (!ok || *ok) return "";
  // Names target and not path, so that for a file still to be created the owner, the mode and the
  // chown all refer to the directory.
  return fmt::format("NOT WRITABLE by {} ({} is {}:{}, mode {:04o}) - chown {} {}", a.user,
                     target, base::UserName(st.st_uid), base::GroupName(st.st_gid),
                     st.st_mode & 07777, a.user, target);
}

// The systemd service, when its unit is installed: the state systemd reports, or why there is
// none (systemd not running here, as in a container).
void serviceLine(Report& r, const ServiceUnit& unit) {
  if (unit.path.empty()) return;
  std::string state;
  // Without systemctl, or when it fails, state stays empty and is explained below.
  if (const std::string systemctl = lookPath("systemctl"); !systemctl.empty()) {
    if (auto show = runProgram({systemctl, "show", "--property=ActiveState,SubState,UnitFileState",
                                std::string(kServiceUnit)})) {
      state = ServiceStateText(*show);
    }
  }
  // A missing state is shown but is no problem, so a container without systemd can still exit with
  // 0.
  if (state.empty()) {
    // The tests look at the start of the text, so "inactive" is not taken for "active". States on
    // the way up or reloading are accepted as well.
    state = "installed, no state (systemd is not running here)";
  } else if (!state.starts_with("active") && !state.starts_with("activating") &&
             !state.starts_with("reloading")) {
    r.Problem(fmt::format("the service {} is {}", kServiceUnit, base::TermSafe(state)));
  }
  fmt::format_to(std::back_inserter(r.out), "  service {} {}\n", padded(kServiceUnit, 33),
                 base::TermSafe(state));
}

// What of the configuration and the files the later checks compare with.
struct Local {
  // Must be checked before cfg is used: collectorSection sets it after a successful load, and
  // until then the paths and the secret are empty too.
  bool config_ok = false;
  config::Config cfg;
  std::string shm, jsonl, db;  // as configured (what the collector reports)
  // Becomes a sign of a foreign collector in identityLines: one that answers while this database
  // is absent probably uses another.
  bool db_missing = false;
  ServiceSecret secret;
};

// Reports one ring, or every ring that matches a pattern. usable is set to true as soon as one
// ring passes and is not set to false here, so the caller must initialize it.
void ringLines(Report& r, const std::string& shm, const Installation& inst,
               const ServiceAccount& acct, bool* usable) {
  auto it = std::back_inserter(r.out);
  // Takes the path twice: shown is printed, at is the one examined. They can differ when the
  // installation lies under another root. A ring whose access cannot be judged counts as usable.
  auto judge = [&](const std::string& shown, const std::string& at, size_t width,
                   std::string_view indent, std::string_view okWord) {
    const std::string bad = ringAccessProblem(at, acct);
    if (bad.empty()) {
      *usable = true;
      fmt::format_to(it, "{}{} {}\n", indent, padded(shown, width), okWord);
      return;
    }
    fmt::format_to(it, "{}{} {}\n", indent, padded(shown, width), bad);
    r.Problem(fmt::format("the service cannot open the ring {}", shown));
  };
  if (!hasGlobMeta(shm)) {
    const std::string at = inst.At(shm);
    if (exists(at)) {
      fmt::format_to(it, "  ring buffer ");
      judge(shm, at, 29, "", "ok  ");
    } else {
      // A missing ring adds no problem but leaves usable as it was, which in auto mode makes
      // collectorSection treat the JSONL file as the input.
      fmt::format_to(it, "  ring buffer {} MISSING\n", padded(shm, 29));
    }
    return;
  }
  const std::vector<std::string> rings = globPaths(inst.At(shm));
  fmt::format_to(it, "  ring buffers {} {} found\n", padded(shm, 28), rings.size());
  // Rings found under another root are printed without that root. If At("") gives "/mnt", then
  // "/mnt/dev/shm/a" is shown as "/dev/shm/a", the form the configuration uses.
  const std::string prefix = inst.At("/") == "/" ? "" : inst.At("");
  for (const std::string& at : rings) {
    std::string shown = at;
    if (!prefix.empty() && shown.starts_with(prefix)) shown = shown.substr(prefix.size());
    judge(shown, at, 38, "    ", "ok");
  }
  if (rings.empty()) r.out += "    none yet - a pool creates its ring on the first PHP request\n";
}

// A shell line for the operator to copy. set -a exports the variables that the sourced file sets,
// so that the token command sees them. 8760h is 365 days of 24 hours.
std::string renewCommand(const Installation& inst) {
  return fmt::format("set -a; . {}; vembra-collector token -sub admin -role admin -exp 8760h > {}",
                     inst.SecretEnvPath(), inst.DashboardTokenPath());
}

// Checks the secret first, since the dashboard token can be verified only against it. Without a
// secret the token file is not looked at.
void authLines(Report& r, const Local& l, const Installation& inst) {
  auto it = std::back_inserter(r.out);
  if (l.secret.secret.empty()) {
    // A secret that could not be read is told apart from one that is not set, because the first
    // may just need another user to run the command.
    if (!l.secret.problem.empty()) {
      fmt::format_to(it, "  secret {} UNREADABLE ({}) - run as root or as {}\n",
                     padded(inst.SecretEnvPath(), 34), base::TermSafe(l.secret.problem),
                     kServiceUser);
    } else {
      fmt::format_to(it, "  secret {} none (nor in auth.secret) - the API takes no tokens then\n",
                     padded(inst.SecretEnvPath(), 34));
    }
    return;
  }
  fmt::format_to(it, "  secret {} ok\n", padded(base::TermSafe(l.secret.source), 34));
  const std::string token_path = inst.DashboardTokenPath();
  auto fd = base::OpenForReading(token_path);
  if (!fd) {
    // A missing token file is passed over in silence; other errors get a line. Neither adds a
    // problem.
    if (!base::IsNotExist(fd.Err())) {
      fmt::format_to(it, "  dashboard token {} UNREADABLE - run as root\n", padded(token_path, 25));
    }
    return;
  }
  std::string token;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd->get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // The size is tested before the append, so the text ends at 65,536 + 4096 bytes at most,
    // however large the file is.
    if (n <= 0 || token.size() > 64 * 1024) break;
    token.append(buf, static_cast<size_t>(n));
  }
  // Command output redirected into a file usually ends with a newline, which is not part of the
  // token.
  token = std::string(base::TrimSpace(token));
  const int64_t now = base::NowUnix();
  // Checked at time 0 so that an expired token still gives its claims.
  auto claims = api::VerifyToken(l.secret.secret, token, 0);
  if (!claims) {
    fmt::format_to(it, "  dashboard token {} INVALID ({}) - make a new one: {}\n",
                   padded(token_path, 25), base::TermSafe(claims.Err().Message()),
                   renewCommand(inst));
    r.Problem("the dashboard token does not match the secret");
    return;
  }
  // Must come before the comparison with now, where an expiry of 0 would look like a date long
  // past.
  if (claims->Exp == 0) {
    fmt::format_to(it, "  dashboard token {} ok   (never expires)\n", padded(token_path, 25));
    return;
  }
  const std::string until = base::FormatLocalTime(claims->Exp, "%Y-%m-%d");
  constexpr int64_t kWarnDays = 30;
  if (claims->Exp <= now) {
    fmt::format_to(it, "  dashboard token {} EXPIRED on {} - make a new one: {}\n",
                   padded(token_path, 25), until, renewCommand(inst));
    r.Problem("the dashboard token expired on " + until);
  } else if (claims->Exp - now < kWarnDays * 86400) {
    // Whole days, rounded down: 36 hours left is 129,600 / 86,400 = 1 and prints "in 1 day", while
    // anything under 24 hours prints "in 0 days".
    const int64_t days = (claims->Exp - now) / 86400;
    fmt::format_to(it, "  dashboard token {} EXPIRES on {} (in {} day{}) - make a new one: {}\n",
                   padded(token_path, 25), until, days, days == 1 ? "" : "s", renewCommand(inst));
    r.Problem("the dashboard token expires on " + until);
  } else {
    fmt::format_to(it, "  dashboard token {} ok   (valid until {})\n", padded(token_path, 25),
                   until);
  }
}

// Prints the local checks and fills l for the network sections. When the configuration cannot be
// loaded it returns early, and l.config_ok stays false, which tells the later sections not to
// compare.
void collectorSection(Report& r, const std::string& config_path, const Installation& inst,
                      const ServiceUnit& unit, Local& l) {
  auto it = std::back_inserter(r.out);
  r.out += "\nCollector\n";
  serviceLine(r, unit);
  auto cfg = config::LoadConfig(config_path);
  const std::string safe_config = base::TermSafe(config_path);
  if (!cfg) {
    // A missing file and an unreadable one need different action, so the wording and the hint
    // about the user depend on this.
    const bool missing = base::IsNotExist(cfg.Err());
    fmt::format_to(it, "  config {} {} ({})\n", padded(safe_config, 34),
                   missing ? "MISSING" : "UNREADABLE", base::TermSafe(cfg.Err().Message()));
    if (!missing && base::HasErrno(cfg.Err(), EACCES)) {
      fmt::format_to(it, "    run as root or as {} to check this installation\n", kServiceUser);
    }
    r.Problem("the configuration " + safe_config + (missing ? " is missing" : " cannot be read"));
    return;
  }
  fmt::format_to(it, "  config {} ok\n", padded(safe_config, 34));
  l.config_ok = true;
  l.cfg = *cfg;
  // Resolved once and used for the rings, the database and the control table alike.
  const ServiceAccount acct = serviceAccount(unit);
  const config::InputMode mode = config::ParseInputMode(cfg->Collector.Mode);

  // An empty setting stands for the default. It is filled in here because identityLines compares
  // this text with the path the collector reports.
  l.shm = cfg->Input.SHMPath.empty() ? std::string(config::kDefaultSHMPath) : cfg->Input.SHMPath;
  bool ring_usable = false;
  ringLines(r, l.shm, inst, acct, &ring_usable);

  l.jsonl = cfg->Input.JSONLPath.empty() ? std::string(config::kDefaultJSONLPath)
                                         : cfg->Input.JSONLPath;
  fmt::format_to(it, "  jsonl {} {}\n", padded(l.jsonl, 35),
                 exists(inst.At(l.jsonl)) ? "ok  " : "MISSING");
  // The file matters to the service in jsonl mode, or in auto mode when no ring is usable. This
  // needs the result of ringLines, so the ring check has to come first.
  const bool jsonl_in_use =
      mode == config::InputMode::kJSONL || (mode == config::InputMode::kAuto && !ring_usable);
  // The prefixes end in a slash so that a path such as /tmpfiles/a.jsonl does not match.
  if (unit.private_tmp && jsonl_in_use &&
      (l.jsonl.starts_with("/tmp/") || l.jsonl.starts_with("/var/tmp/"))) {
    fmt::format_to(it,
                   "    the service has a /tmp of its own (PrivateTmp=yes) and cannot see this "
                   "file - set input.jsonl_path outside /tmp, where PHP can write it\n");
    r.Problem("the service cannot see the JSONL file " + base::TermSafe(l.jsonl));
  }

  l.db = cfg->Storage.DBPath.empty() ? std::string(config::kDefaultDBPath) : cfg->Storage.DBPath;
  const std::string db_at = inst.At(l.db);
  struct stat st {};
  std::string db_problem;
  // SQLite makes its -wal and -shm files beside the database: the directory counts as well.
  const std::string db_dir = dirOf(db_at);
  for (const std::string& f : {db_at, db_at + "-wal", db_at + "-shm", db_dir}) {
    // The first problem found is kept, since a single line is printed for the database. Files that
    // do not exist are passed over; the directory entry covers their creation.
    if (db_problem.empty() && exists(f)) db_problem = writeProblem(f, acct);
  }
  if (::stat(db_at.c_str(), &st) != 0) {
    l.db_missing = true;
    fmt::format_to(it, "  database {} not created yet\n", padded(l.db, 32));
  } else {
    // Decimal megabytes: 2,500,000 bytes print as 2.5 MB.
    fmt::format_to(it, "  database {} ok   ({:.1f} MB)\n", padded(l.db, 32),
                   static_cast<double>(st.st_size) / 1e6);
  }
  if (!db_problem.empty()) {
    fmt::format_to(it, "    {}\n", db_problem);
    r.Problem("the service cannot write its database " + base::TermSafe(l.db));
  }

  // An empty path means that no control table is configured, and then nothing is printed.
  if (const std::string& control = cfg->Input.ControlPath; !control.empty()) {
    const std::string at = inst.At(control);
    // Existence is settled first because writeProblem would judge a missing table by its
    // directory.
    if (!exists(at)) {
      fmt::format_to(it, "  control table {} not created yet (the collector makes it at start)\n",
                     padded(control, 27));
    } else if (std::string bad = writeProblem(at, acct); !bad.empty()) {
      fmt::format_to(it, "  control table {} {}\n", padded(control, 27), bad);
      r.Problem("the service cannot write the control table " + base::TermSafe(control));
    } else {
      fmt::format_to(it, "  control table {} ok\n", padded(control, 27));
    }
  }

  // Has to follow the loading of the configuration, whose own secret is passed to the search.
  // identityLines later signs a test token with the result.
  l.secret = FindServiceSecret(cfg->Auth.Secret, inst);
  authLines(r, l, inst);
}

// Whether the collector answering on addr accepts a token signed with this installation's
// secret; nullopt when that cannot be told (no answer, another error).
std::optional<bool> acceptsSecret(const std::string& addr, const std::string& secret) {
  const int64_t now = base::NowUnix();
  // The token is made for this single request and lasts 60 seconds.
  auto token = api::GenerateToken(secret, "vembra-status", "admin", {}, now + 60, now);
  if (!token) return std::nullopt;
  HttpGetOptions opts;
  opts.connect_timeout = kHealthTimeout;
  opts.total_timeout = kHealthTimeout;
  opts.headers.push_back("Authorization: Bearer " + *token);
  auto answer = HttpGet(CollectorURL(addr, "/api/v1/alerts/count"), opts, 4096);
  if (!answer) return std::nullopt;
  // 401 is read as a refusal of the signature and 200 as acceptance. Any other status, such as 500
  // or 404, says nothing about the secret.
  if (answer->status == 401) return false;
  if (answer->status == 200) return true;
  return std::nullopt;
}

// The signs that the collector answering is not the one of this installation.
void identityLines(Report& r, const std::string& addr, const Health& h, const Local& l) {
  // Without a loaded configuration there is nothing to compare the answer with.
  if (!l.config_ok) return;
  auto it = std::back_inserter(r.out);
  const std::string safe_addr = base::TermSafe(addr);
  std::vector<std::string> signs;
  if (l.db_missing) {
    signs.push_back(fmt::format("this installation's database {} does not exist",
                                base::TermSafe(l.db)));
  }
  // An answer without these fields, for example one that could not be parsed, is not compared; its
  // empty paths would look like a mismatch.
  if (!h.input.mode.empty() || !h.input.shm_path.empty()) {
    // Compares the text of the paths, not the files behind them, so two spellings of one file
    // count as different.
    if (h.input.shm_path != l.shm) {
      signs.push_back(fmt::format("it reads the ring {}, this installation's config names {}",
                                  base::TermSafe(h.input.shm_path), base::TermSafe(l.shm)));
    }
    if (h.input.jsonl_path != l.jsonl) {
      signs.push_back(fmt::format("it reads the JSONL file {}, this installation's config names {}",
                                  base::TermSafe(h.input.jsonl_path), base::TermSafe(l.jsonl)));
    }
  }
  if (!l.secret.secret.empty()) {
    // Tested before a token is sent: a collector that takes no tokens is a mismatch already, and
    // its reply would not tell anything about the secret.
    if (!h.auth_enabled) {
      signs.push_back(fmt::format("it takes no tokens, though {} holds a secret",
                                  base::TermSafe(l.secret.source)));
    } else if (acceptsSecret(addr, l.secret.secret) == false) {
      // Comparing the optional with false is deliberate: an empty optional is not equal to false,
      // so an undecided test gives no sign. Writing !acceptsSecret(...) would turn it into one.
      signs.push_back(fmt::format("it refuses tokens signed with the secret from {}",
                                  base::TermSafe(l.secret.source)));
    }
  }
  if (signs.empty()) return;
  fmt::format_to(it, "  NOT THIS INSTALLATION? the collector on {} does not match it:\n", safe_addr);
  for (const std::string& s : signs) fmt::format_to(it, "    - {}\n", s);
  r.out += "    another collector may hold the port, or this one was not restarted since its "
           "config changed (systemctl restart vembra-collector)\n";
  // However many signs were found, they make one entry in the summary.
  r.Problem("the collector answering on " + safe_addr + " is not this installation's");
}

// Returns false when the API did not answer, which ends the report.
bool apiSection(Report& r, const std::string& addr, Health& h, const Local& l) {
  auto it = std::back_inserter(r.out);
  const std::string safe_addr = base::TermSafe(addr);
  r.out += "\nDashboard / API\n";
  HttpGetOptions opts;
  opts.connect_timeout = kHealthTimeout;
  opts.total_timeout = kHealthTimeout;
  auto answer = HttpGet(CollectorURL(addr, "/api/v1/health"), opts, kMaxHealthBody);
  // This is the case of no HTTP answer at all. An error status goes on below, and the function
  // still returns true for it.
  if (!answer) {
    fmt::format_to(it,
                   "  http://{}/  not answering ({})\n  start it:  systemctl enable --now "
                   "vembra-collector\n",
                   safe_addr, base::TermSafe(answer.Err().Message()));
    r.Problem("the collector is not answering on " + safe_addr);
    return false;
  }
  // A body that does not parse leaves h as the caller made it, and the lines below print those
  // initial values.
  if (auto parsed = ParseHealth(answer->body)) h = std::move(*parsed);
  // Takes trace_count when it is set and falls back to traces otherwise.
  const int64_t count = h.trace_count != 0 ? h.trace_count : h.traces;
  fmt::format_to(it, "  http://{}/  ok   (HTTP {}, {} traces stored)\n", safe_addr,
                 answer->status, count);
  if (answer->status == 401) {
    r.out += "  auth is on: open the dashboard with the token from /etc/vembra/dashboard-token\n";
  }
  // Includes 401, so a refused health request gets the token hint and a problem entry as well.
  if (answer->status != 200) {
    r.Problem(fmt::format("the health check on {} answered HTTP {}", safe_addr, answer->status));
  }
  // An empty status means that none was reported and is not taken as a failure.
  if (!h.status.empty() && h.status != "ok") {
    const std::string status = base::TermSafe(h.status);
    fmt::format_to(it, "  collector status: {}\n", status);
    for (const std::string& reason : h.reasons) {
      fmt::format_to(it, "    - {}\n", base::TermSafe(reason));
    }
    for (const auto& u : h.input.unreadable) {
      if (!u.fix.empty()) {
        fmt::format_to(it, "    fix for {}: {}\n", base::TermSafe(u.path), base::TermSafe(u.fix));
      }
    }
    // The summary repeats just the first reason; the full list stands in this section.
    r.Problem("the collector reports \"" + status + "\"" +
              (h.reasons.empty() ? "" : ": " + base::TermSafe(h.reasons.front())));
  }
  identityLines(r, addr, h, l);
  if (h.input.glob) {
    fmt::format_to(it, "  ring buffers open in the collector: {}\n", h.input.rings.size());
    for (const HealthRing& ring : h.input.rings) {
      fmt::format_to(it, "    {} v{}  {} records, {} dropped, {:.0f}% full\n",
                     padded(ring.path, 38), ring.version, ring.records, ring.drops, ring.fill_pct);
    }
  }
  const std::string_view note = h.auth_enabled ? "Bearer token required" : "loopback clients only";
  // Rejected requests count as use too: a sender whose requests are all refused should show up as
  // such and not as "no batches yet".
  if (h.ingest.batches > 0 || h.ingest.rejected > 0) {
    fmt::format_to(it,
                   "  ingest http://{}/api/v1/ingest  ok   ({} batches, {} traces, {} records "
                   "dropped, {} requests rejected; {})\n",
                   safe_addr, h.ingest.batches, h.ingest.traces, h.ingest.dropped,
                   h.ingest.rejected, note);
  } else {
    fmt::format_to(it, "  ingest http://{}/api/v1/ingest  ready (no batches yet; {})\n", safe_addr,
                   note);
  }
  return true;
}

// Sets what the running collector reports against what the configuration asks for. The collector's
// word decides the state; the configuration tells "off" from "not started yet".
void cloudSection(Report& r, const Health& h, const std::string& config_path, const Local& l) {
  auto it = std::back_inserter(r.out);
  r.out += "\nCloud\n";
  const bool configured = l.config_ok && l.cfg.Cloud.Enabled;
  if (!h.cloud.enabled) {
    // Typical after the [cloud] section was added without a restart: the file asks for shipping,
    // but the running process does not do it.
    if (configured) {
      fmt::format_to(it, "  configured in {} but the collector does not ship - restart "
                         "vembra-collector\n", base::TermSafe(config_path));
      r.Problem("cloud shipping is configured but not running");
      return;
    }
    fmt::format_to(it, "  off  - add [cloud] with your server key to {} and restart vembra-collector\n",
                   base::TermSafe(config_path));
    return;
  }
  const std::string endpoint = base::TermSafe(h.cloud.endpoint);
  // A rejected key is tested before the connected flag, so it is shown even if both are set.
  if (h.cloud.auth_failed) {
    fmt::format_to(it, "  {}  KEY REJECTED (HTTP {}) - check server_key\n", endpoint,
                   h.cloud.last_status);
    r.Problem("the cloud service rejected the server key");
  } else if (h.cloud.connected) {
    fmt::format_to(it, "  {}  connected (sent {} traces, dropped {})\n", endpoint,
                   h.cloud.sent_traces, h.cloud.dropped_traces);
  } else {
    fmt::format_to(it, "  {}  configured, waiting for the first send (last status {})\n",
                   endpoint, h.cloud.last_status);
  }
  // Files waiting on disk are what separates a failing delivery from a collector that has not had
  // to send yet. A rejected key was already reported above and is not counted twice.
  if (!h.cloud.connected && !h.cloud.auth_failed && h.cloud.buffered_files > 0) {
    fmt::format_to(it, "  delivery failing: {} payloads wait on disk{}{}\n", h.cloud.buffered_files,
                   h.cloud.last_error.empty() ? "" : " - last error: ",
                   base::TermSafe(h.cloud.last_error));
    r.Problem("cloud delivery is failing");
  }
  // Independent of the branches above, since a connected collector can have used up its plan.
  if (h.cloud.plan_exhausted) {
    fmt::format_to(it, "  plan exhausted: {} traces not accepted\n", h.cloud.dropped_quota);
    r.Problem("the cloud plan is exhausted");
  }
}

// Shown only when the collector exports, or its configuration asks for export: most
// installations never do.
void otlpSection(Report& r, const Health& h, const Local& l) {
  auto it = std::back_inserter(r.out);
  const bool configured = l.config_ok && !l.cfg.Otlp.Endpoint.empty();
  if (!h.otlp.enabled) {
    if (configured) {
      r.out += "\nOTLP export\n";
      // The endpoint goes through RedactURL, here and below, because a URL can carry credentials
      // and this report may be passed on.
      fmt::format_to(it, "  {}  configured but the collector does not export - restart "
                         "vembra-collector\n", base::TermSafe(base::RedactURL(l.cfg.Otlp.Endpoint)));
      r.Problem("OTLP export is configured but not running");
    }
    return;
  }
  r.out += "\nOTLP export\n";
  fmt::format_to(it, "  {}  {} - exported {} traces ({} spans), dropped {}, skipped {}, {} batches buffered\n",
                 base::TermSafe(base::RedactURL(h.otlp.endpoint)), base::TermSafe(h.otlp.protocol),
                 h.otlp.exported_traces, h.otlp.exported_spans, h.otlp.dropped_traces,
                 h.otlp.skipped_traces, h.otlp.buffered_files);
  // One recorded error is enough to count as a problem, even when traces were exported as well.
  if (!h.otlp.last_error.empty()) {
    fmt::format_to(it, "  last error: {}\n", base::TermSafe(h.otlp.last_error));
    r.Problem("OTLP delivery is failing");
  }
}

void summary(Report& r) {
  auto it = std::back_inserter(r.out);
  if (r.problems.empty()) {
    r.out += "\nNothing needs attention.\n";
    return;
  }
  fmt::format_to(it, "\nNeeds attention ({}):\n", r.problems.size());
  // The entries are printed as they are, so any outside text in them has to be escaped where
  // Problem is called.
  for (const std::string& p : r.problems) fmt::format_to(it, "  - {}\n", p);
}

}  // namespace

// Options are picked out by hand: a later one replaces an earlier one, and unknown arguments are
// ignored.
int cmdStatus(const std::vector<std::string>& args) {
  std::optional<std::string> config_flag, addr_flag;
  Installation inst;
  // The limit leaves room for a value, so an option at the very end without one is ignored. The
  // inner ++i steps over the value, which is thus not read as an option itself.
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "-c") {
      config_flag = args[++i];
    } else if (args[i] == "-addr") {
      addr_flag = args[++i];
    } else if (args[i] == "-root") {
      inst.root = args[++i];
    }
  }
  // Without -c and -addr: the installed service's configuration and listen address.
  const ServiceUnit unit = ReadServiceUnit(inst);
  const std::string config_path = config_flag ? *config_flag : inst.ConfigPath();
  std::string addr(kDefaultAddr);
  if (addr_flag) {
    addr = *addr_flag;
  } else if (auto listen = OptionValue(unit.exec_start, "addr")) {
    addr = ConnectAddr(*listen);
  }

  // Each section goes out as soon as it is known: the network checks may take seconds.
  Report r;
  r.out = fmt::format("vembra-collector v{}{}\n\n", base::kVersion, dopiskoWydania());
  phpSection(r.out);
  // Clears just the text. The problems stay in r for the summary and the exit status.
  auto flush = [&r] {
    WriteStdout(r.out);
    FlushStdout();
    r.out.clear();
  };
  flush();
  Local local;
  // Must run before apiSection, which reads the paths, the secret and db_missing from local.
  collectorSection(r, config_path, inst, unit, local);
  flush();
  Health h;
  if (apiSection(r, addr, h, local)) {
    cloudSection(r, h, config_path, local);
    otlpSection(r, h, local);
  }
  summary(r);
  flush();
  // Scripts can rely on this: 0 means that the problems list is empty, which the summary prints as
  // nothing needing attention.
  return r.problems.empty() ? 0 : 1;
}

}  // namespace cmd
