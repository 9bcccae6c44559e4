// status: the one-screen check of an installation: PHP binaries and the extension, the
// collector's files, its API with ingest and ring figures, and cloud shipping. Every check
// reports its own outcome; the exit status is always 0.
#include <fcntl.h>
#include <fmt/format.h>
#include <glob.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <set>

#include "base/fd.h"
#include "base/term.h"
#include "base/term_text.h"
#include "base/text.h"
#include "base/version.h"
#include "cmd/health.h"
#include "cmd/http_get.h"
#include "cmd/install_info.h"
#include "cmd/output.h"
#include "cmd/release.h"
#include "cmd/tools.h"
#include "config/config.h"

extern char** environ;

namespace cmd {
namespace {

constexpr std::string_view kDefaultAddr = "127.0.0.1:9191";
constexpr auto kHealthTimeout = std::chrono::seconds(3);
// A PHP binary that hangs (a broken extension, a stuck ini) must not hold the whole report.
constexpr auto kProbeTimeout = std::chrono::seconds(10);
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

constexpr const char* kProbeCode =
    "echo PHP_VERSION, \" \", extension_loaded(\"vembra\") ? phpversion(\"vembra\") : \"-\";";

bool hasGlobMeta(std::string_view s) { return s.find_first_of("*?[") != std::string_view::npos; }

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0;
}

// The matches of pattern in sorted order.
std::vector<std::string> globPaths(const std::string& pattern) {
  std::vector<std::string> out;
  glob_t g{};
  if (::glob(pattern.c_str(), 0, nullptr, &g) == 0) {
    for (size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
  }
  ::globfree(&g);
  return out;
}

// The first executable "php" in the directories of $PATH, as the shell would find it.
std::string lookPathPHP() {
  const char* env = std::getenv("PATH");
  std::string_view path = env != nullptr ? env : "";
  while (true) {
    const size_t colon = path.find(':');
    std::string dir(path.substr(0, colon));
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/php";
    if (isExecutableFile(candidate)) return candidate;
    if (colon == std::string_view::npos) return "";
    path.remove_prefix(colon + 1);
  }
}

std::vector<std::string> findPHPBinaries() {
  std::vector<std::string> candidates;
  candidates.push_back(lookPathPHP());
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
  if (::pipe2(p, O_CLOEXEC) != 0) return std::nullopt;
  base::UniqueFd rd(p[0]);
  base::UniqueFd wr(p[1]);
  const pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    ::dup2(wr.get(), STDOUT_FILENO);
    const int devnull = ::open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      ::dup2(devnull, STDIN_FILENO);
      ::dup2(devnull, STDERR_FILENO);
    }
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execve(args[0].c_str(), argv.data(), environ);
    ::_exit(127);
  }
  wr.reset();
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + kProbeTimeout;
  bool timed_out = false;
  char buf[1024];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd pfd{rd.get(), POLLIN, 0};
    const int n = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) continue;
    const ssize_t got = ::read(rd.get(), buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    if (out.size() < kMaxProbeOutput) out.append(buf, static_cast<size_t>(got));
  }
  if (timed_out) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timed_out || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t i = s.find_first_not_of(kSpace);
  while (i != std::string_view::npos) {
    const size_t end = s.find_first_of(kSpace, i);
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

void phpSection(std::string& out) {
  out += "PHP extension\n";
  bool loaded = false;
  for (const std::string& php : findPHPBinaries()) {
    auto probe = runProgram({php, "-r", kProbeCode});
    if (!probe) continue;
    const std::vector<std::string_view> f = fields(*probe);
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

// The systemd service, when its unit is installed: the state systemd reports, or why there is
// none (systemd not running here, as in a container).
void serviceLine(std::string& out) {
  if (!ServiceUnitInstalled()) return;
  std::string state;
  for (const char* systemctl : {"/usr/bin/systemctl", "/bin/systemctl"}) {
    if (!isExecutableFile(systemctl)) continue;
    if (auto show = runProgram({systemctl, "show", "--property=ActiveState,SubState,UnitFileState",
                                std::string(kServiceUnit)})) {
      state = ServiceStateText(*show);
    }
    break;
  }
  if (state.empty()) state = "installed, no state (systemd is not running here)";
  fmt::format_to(std::back_inserter(out), "  service {} {}\n", padded(kServiceUnit, 33),
                 base::TermSafe(state));
}

void collectorSection(std::string& out, const std::string& config_path) {
  auto it = std::back_inserter(out);
  out += "\nCollector\n";
  serviceLine(out);
  auto cfg = config::LoadConfig(config_path);
  if (!cfg) {
    fmt::format_to(it, "  config {} MISSING ({})\n", padded(config_path, 34),
                   base::TermSafe(cfg.Err().Message()));
    return;
  }
  fmt::format_to(it, "  config {} ok\n", padded(config_path, 34));

  std::string shm = cfg->Input.SHMPath.empty() ? std::string(config::kDefaultSHMPath)
                                               : cfg->Input.SHMPath;
  if (!hasGlobMeta(shm)) {
    fmt::format_to(it, "  ring buffer {} {}\n", padded(shm, 29), exists(shm) ? "ok  " : "MISSING");
  } else {
    const std::vector<std::string> rings = globPaths(shm);
    fmt::format_to(it, "  ring buffers {} {} found\n", padded(shm, 28), rings.size());
    for (const std::string& r : rings) fmt::format_to(it, "    {} ok\n", padded(r, 38));
    if (rings.empty()) out += "    none yet - a pool creates its ring on the first PHP request\n";
  }

  const std::string jsonl = cfg->Input.JSONLPath.empty()
                                ? std::string(config::kDefaultJSONLPath)
                                : cfg->Input.JSONLPath;
  fmt::format_to(it, "  jsonl {} {}\n", padded(jsonl, 35), exists(jsonl) ? "ok  " : "MISSING");

  const std::string db = cfg->Storage.DBPath.empty() ? std::string(config::kDefaultDBPath)
                                                     : cfg->Storage.DBPath;
  struct stat st {};
  if (::stat(db.c_str(), &st) != 0) {
    fmt::format_to(it, "  database {} not created yet\n", padded(db, 32));
  } else {
    fmt::format_to(it, "  database {} ok   ({:.1f} MB)\n", padded(db, 32),
                   static_cast<double>(st.st_size) / 1e6);
  }
}

// Returns false when the API did not answer, which ends the report.
bool apiSection(std::string& out, const std::string& addr, Health& h) {
  auto it = std::back_inserter(out);
  const std::string safe_addr = base::TermSafe(addr);
  out += "\nDashboard / API\n";
  HttpGetOptions opts;
  opts.connect_timeout = kHealthTimeout;
  opts.total_timeout = kHealthTimeout;
  auto answer = HttpGet(CollectorURL(addr, "/api/v1/health"), opts, kMaxHealthBody);
  if (!answer) {
    fmt::format_to(it,
                   "  http://{}/  not answering ({})\n  start it:  systemctl enable --now "
                   "vembra-collector\n",
                   safe_addr, base::TermSafe(answer.Err().Message()));
    return false;
  }
  if (auto parsed = ParseHealth(answer->body)) h = std::move(*parsed);
  const int64_t count = h.trace_count != 0 ? h.trace_count : h.traces;
  fmt::format_to(it, "  http://{}/  ok   (HTTP {}, {} traces stored)\n", safe_addr,
                 answer->status, count);
  if (answer->status == 401) {
    out += "  auth is on: open the dashboard with the token from /etc/vembra/dashboard-token\n";
  }
  if (h.input.glob) {
    fmt::format_to(it, "  ring buffers open in the collector: {}\n", h.input.rings.size());
    for (const HealthRing& r : h.input.rings) {
      fmt::format_to(it, "    {} v{}  {} records, {} dropped, {:.0f}% full\n", padded(r.path, 38),
                     r.version, r.records, r.drops, r.fill_pct);
    }
  }
  const std::string_view note = h.auth_enabled ? "Bearer token required" : "loopback clients only";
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

void cloudSection(std::string& out, const Health& h, const std::string& config_path) {
  auto it = std::back_inserter(out);
  out += "\nCloud\n";
  if (!h.cloud.enabled) {
    fmt::format_to(it, "  off  - add [cloud] with your server key to {} and restart vembra-collector\n",
                   base::TermSafe(config_path));
    return;
  }
  const std::string endpoint = base::TermSafe(h.cloud.endpoint);
  if (h.cloud.auth_failed) {
    fmt::format_to(it, "  {}  KEY REJECTED (HTTP {}) - check server_key\n", endpoint,
                   h.cloud.last_status);
  } else if (h.cloud.connected) {
    fmt::format_to(it, "  {}  connected (sent {} traces, dropped {})\n", endpoint,
                   h.cloud.sent_traces, h.cloud.dropped_traces);
  } else {
    fmt::format_to(it, "  {}  configured, waiting for the first send (last status {})\n",
                   endpoint, h.cloud.last_status);
  }
}

// Shown only when the collector exports: most installations never do.
void otlpSection(std::string& out, const Health& h) {
  if (!h.otlp.enabled) return;
  auto it = std::back_inserter(out);
  out += "\nOTLP export\n";
  fmt::format_to(it, "  {}  {} - exported {} traces ({} spans), dropped {}, skipped {}, {} batches buffered\n",
                 base::TermSafe(base::RedactURL(h.otlp.endpoint)), base::TermSafe(h.otlp.protocol),
                 h.otlp.exported_traces, h.otlp.exported_spans, h.otlp.dropped_traces,
                 h.otlp.skipped_traces, h.otlp.buffered_files);
  if (!h.otlp.last_error.empty())
    fmt::format_to(it, "  last error: {}\n", base::TermSafe(h.otlp.last_error));
}

}  // namespace

int cmdStatus(const std::vector<std::string>& args) {
  std::string config_path(config::kDefaultConfigPath);
  std::string addr(kDefaultAddr);
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "-c") {
      config_path = args[++i];
    } else if (args[i] == "-addr") {
      addr = args[++i];
    }
  }

  // Each section goes out as soon as it is known: the network checks may take seconds.
  std::string out = fmt::format("vembra-collector v{}{}\n\n", base::kVersion, dopiskoWydania());
  phpSection(out);
  auto flush = [&out] {
    WriteStdout(out);
    FlushStdout();
    out.clear();
  };
  flush();
  collectorSection(out, config_path);
  flush();
  Health h;
  if (apiSection(out, addr, h)) {
    cloudSection(out, h, config_path);
    otlpSection(out, h);
  }
  flush();
  return 0;
}

}  // namespace cmd
