// top: a full-screen list of the slowest recent requests, refreshed every few seconds, from the
// collector's API or the JSONL file. The cursor is hidden while it runs and, on a terminal, keys
// are read without echo ("q" quits); both are put back on every way out, Ctrl-C included. The
// screen is redrawn whatever standard output is; -once prints one plain frame for scripts.
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "base/error.h"
#include "base/flags.h"
#include "base/term_text.h"
#include "base/timefmt.h"
#include "cmd/output.h"
#include "cmd/tools.h"
#include "cmd/top_source.h"
#include "cmd/top_view.h"
#include "config/config.h"

namespace cmd {
namespace {

constexpr char kHideCursor[] = "\x1b[?25l";
constexpr char kShowCursor[] = "\x1b[?25h\n";
// What the clear command writes: home, erase the screen and the scroll-back.
constexpr std::string_view kClear = "\x1b[H\x1b[2J\x1b[3J";

// The terminal state to put back; read by the signal handler, so only set before it is
// installed.
struct termios g_saved_termios;
bool g_termios_saved = false;

void restoreTerminal() {
  if (g_termios_saved) ::tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_termios);
  // Only async-signal-safe calls here: the signal handler uses this too.
  ssize_t ignored = ::write(STDOUT_FILENO, kShowCursor, sizeof kShowCursor - 1);
  (void)ignored;
}

extern "C" void onSignal(int) {
  restoreTerminal();
  ::_exit(0);
}

void installSignals() {
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) ::sigaction(sig, &sa, nullptr);
}

// Keys arrive one by one without echo; Ctrl-C still raises SIGINT.
void keysWithoutEcho() {
  if (::isatty(STDIN_FILENO) == 0 || ::tcgetattr(STDIN_FILENO, &g_saved_termios) != 0) return;
  g_termios_saved = true;
  struct termios t = g_saved_termios;
  t.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  ::tcsetattr(STDIN_FILENO, TCSANOW, &t);
}

// Waits up to seconds; true when "q" was pressed (or standard input ended) meanwhile.
bool waitForQuit(int64_t seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    if (!g_termios_saved) {
      // No keyboard to read: just wait.
      ::poll(nullptr, 0, static_cast<int>(left.count()));
      continue;
    }
    pollfd p{STDIN_FILENO, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char c = 0;
    const ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n == 0) return true;
    if (n == 1 && (c == 'q' || c == 'Q')) return true;
  }
}

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

struct TopOptions {
  std::string file;
  std::string config_path;
  std::string addr;
  Installation inst;
  int64_t limit = 20;
  int64_t refresh_s = 2;
  int64_t window_s = 60;
  std::string domain;
  bool once = false;
};

// One frame; *unauthorized is set when the collector refused the token.
std::string frame(const TopOptions& o, bool* unauthorized = nullptr) {
  const int64_t now = unixNow();
  TopFrame f;
  f.clock = base::FormatLocalTime(now, "%H:%M:%S");
  f.window_s = o.window_s;
  f.refresh_s = o.refresh_s;
  f.domain = o.domain;
  f.file = o.file;
  f.addr = o.addr;
  std::vector<topEntry> rows;
  if (!o.file.empty()) {
    rows = readRecentTraces(o.file, o.window_s, o.domain, now);
  } else {
    APIRows api = sladyZAPI(o.addr, o.config_path, o.inst, o.window_s, o.domain, o.limit, now);
    rows = std::move(api.rows);
    f.note = std::move(api.note);
    if (unauthorized != nullptr) *unauthorized = api.unauthorized;
  }
  KeepSlowest(rows, o.limit);
  f.plan = odrzuconePrzezPlan(o.addr);
  f.cloud_configured = cloudSkonfigurowany(o.config_path);
  return RenderTopFrame(f, rows);
}

}  // namespace

int cmdTop(const std::vector<std::string>& args) {
  base::FlagSet flags("top");
  TopOptions o;
  flags.String(&o.file, "f", "", "read traces from a JSONL file instead of the collector");
  flags.String(&o.config_path, "c", std::string(config::kDefaultConfigPath),
               "collector config (for the API address and auth secret)");
  flags.String(&o.addr, "addr", "127.0.0.1:9191", "collector API address");
  flags.Int(&o.limit, "n", 20, "Number of entries to show");
  flags.Int(&o.refresh_s, "r", 2, "Refresh interval (seconds)");
  flags.Int(&o.window_s, "w", 60, "Time window (seconds)");
  flags.String(&o.domain, "d", "", "Filter by domain");
  flags.Bool(&o.once, "once", false,
             "print one frame without screen control and exit (for scripts and pipes)");
  flags.String(&o.inst.root, "root", "/",
               "root of the installation whose config, secret.env and unit are read (a copy "
               "of an installation, a test tree)");
  flags.ParseOrExit(args);
  // Without -c and -addr: the installed service's configuration and listen address.
  if (!flags.IsSet("c")) o.config_path = o.inst.ConfigPath();
  if (!flags.IsSet("addr")) {
    if (auto listen = OptionValue(ReadServiceUnit(o.inst).exec_start, "addr")) {
      o.addr = ConnectAddr(*listen);
    }
  }
  // A negative row count or a refresh of 0 (a busy loop against the collector) is a bad option.
  if (o.limit < 0 || o.refresh_s < 1) {
    WriteStderr(o.limit < 0 ? "invalid value for flag -n: must not be negative\n"
                            : "invalid value for flag -r: must be at least 1\n");
    WriteStderr(flags.Usage());
    return 2;
  }

  if (!o.file.empty()) {
    struct stat st {};
    if (::stat(o.file.c_str(), &st) != 0) {
      WriteStderr(fmt::format("vembra top: cannot open {}: {}\n", base::TermSafe(o.file),
                              base::Error::FromErrno("stat " + o.file, errno).Message()));
      return 1;
    }
  } else if (std::string msg = sprawdzKolektor(o.addr); !msg.empty()) {
    WriteStderr(msg + "\n");
    return 1;
  } else if (collectorRequiresToken(o.addr) && tokenLokalny(o.config_path, o.inst).empty()) {
    // A screen that can only ever say "requires authentication" helps nobody.
    WriteStderr(unsignedTokenMessage(o.config_path, o.inst) + "\n");
    return 1;
  }

  if (o.once) {
    bool unauthorized = false;
    WriteStdout(frame(o, &unauthorized));
    return FlushStdout() && !unauthorized ? 0 : 1;
  }

  keysWithoutEcho();
  installSignals();
  WriteStdout(kHideCursor);
  bool written = FlushStdout();
  // A reader that went away (a closed pipe) ends the loop instead of feeding nobody.
  while (written) {
    std::string screen(kClear);
    screen += frame(o);
    WriteStdout(screen);
    written = FlushStdout();
    if (written && waitForQuit(o.refresh_s)) break;
  }
  restoreTerminal();
  return written ? 0 : 1;
}

}  // namespace cmd
