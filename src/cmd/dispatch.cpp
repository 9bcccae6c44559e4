// Command table, version line and usage text.
#include "cmd/dispatch.h"

#include <fmt/format.h>

#include <string_view>

#include "base/version.h"
#include "cmd/commands.h"
#include "cmd/daemon_cmd.h"
#include "cmd/output.h"
#include "cmd/serve.h"
#include "cmd/tools.h"

namespace cmd {

using base::kVersion;

namespace {

// Maps the first program argument to a command function and hands it the remaining arguments.
// Dispatch answers an empty command line and the version words itself, then searches the table
// from top to bottom; the function's return value becomes the exit status unchanged. When nothing
// matches, the same usage text that an empty command line gets is printed after an error line. The
// table and the usage text are separate, so a new command has to be entered in both to be runnable
// and documented.
struct Command {
  // A view without a copy, which is fine for the string literals in the table, as they live as
  // long as the program. A name built at run time would need an owner that outlives the table.
  std::string_view name;
  CommandFn fn;
};

// Only commands that exist are listed; each later one joins the table when it is built.
const Command kCommands[] = {
    {"tail", cmdTail},
    {"top", cmdTop},
    {"stats", cmdStats},
    {"trace", cmdTrace},
    {"import", cmdImport},
    {"slow-queries", cmdSlowQueries},
    {"agg-query", cmdAggQuery},
    {"status", cmdStatus},
    {"daemon", cmdDaemonRun},
    {"serve", cmdServe},
    {"api", cmdAPI},
    {"token", cmdToken},
    {"report", cmdReport},
    {"update", cmdUpdate},
    {"control", cmdControl},
};

// This is a format string, not plain text: the {} in the first line takes the version. Any literal
// brace added to the help has to be doubled, {{ or }}, or formatting breaks. Everything else, line
// breaks and indentation included, is printed as it stands in the raw string.
constexpr std::string_view kUsage =
    R"(Vembra Collector v{}

Usage: vembra-collector <command> [options]

JSONL Commands (no database needed):
  tail          Live trace stream (like tail -f, with colors)
  top           Auto-refreshing top slow requests (htop for PHP)
  stats         Aggregate statistics from JSONL file
  trace         Per-domain trace detail with waterfall breakdown

Database Commands (SQLite):
  import        Import JSONL traces into SQLite database
  slow-queries  Top slow query fingerprints (deduplicated, aggregated)
  agg-query     Query per-minute aggregates

Service:
  status        One-screen health check: extension, collector, dashboard, cloud;
                exits 1 when something needs attention
                (-c <config>, -addr <host:port>: default those of the installed
                 service; -root <dir>: the installation under dir instead of /)
  daemon        Run as background collector service
                (reads ring buffer or JSONL → SQLite + aggregation)
  serve         Daemon + API + WebSocket in one process
                (live trace streaming to dashboard via WS,
                 POST /api/v1/ingest for the WordPress plugin and other agents)
  api           REST API server + dashboard (read-only)

Auth:
  token         Generate a JWT token for API authentication

Reports:
  report        Generate diagnostic report (markdown/text) to stdout

Control table (on-demand profiling, shared memory read by the extension at RINIT):
  control list                                  Show entries
  control set -docroot <dir> [-prefix /p] [-rate 100] [-ttl 600s]
  control clear -docroot <dir>
  control expire                                Drop expired entries
                (-path <file>, default /dev/shm/vembra-control)

Other:
  version       Show version
  update        Download and install the latest release (verifies SHA-256).
                --check only reports whether a newer release exists.

Common Options:
  -f <path>    JSONL file path (default: /tmp/vembra.jsonl)
  -s <path>    SQLite database path (default: /var/lib/vembra/traces.db)
  -d <domain>  Filter by domain
  -n <count>   Number of results (default: 20)

Daemon Options:
  -c <path>    Config file (TOML)
  -mode <m>    Input mode: auto (default), ring, jsonl
  --shm <path> Ring buffer path (default: /dev/shm/vembra); a glob such as
               /run/vembra/ring-* reads every matching ring (one per PHP-FPM pool)

Examples:
  vembra-collector tail -f /tmp/vembra.jsonl -d example.com
  vembra-collector top -w 300
  vembra-collector stats -w 60
  vembra-collector trace -d shop.example.com -min 500
  vembra-collector import -f /tmp/vembra.jsonl -s ./traces.db
  vembra-collector slow-queries -s ./traces.db -n 10
  vembra-collector daemon -c /etc/vembra/collector.toml
  vembra-collector daemon -mode jsonl -f /tmp/vembra.jsonl
  vembra-collector serve -addr :9191 -s ./traces.db
  vembra-collector agg-query -s ./traces.db -w 60
  vembra-collector token -secret zq7vw -sub admin -role admin -exp 720h
  vembra-collector token -secret zq7vw -sub user1 -role user -domains "example.com,example.org"
  vembra-collector report -domain shop.example.com -s ./traces.db -w 60

)";

}  // namespace

std::string UsageText() { return fmt::format(kUsage, kVersion); }

int Dispatch(const std::vector<std::string>& args) {
  // Must precede the read of args[0]. The help goes to standard error with status 1, so a script
  // that forgot the command sees a failure and no stray text on standard output.
  if (args.empty()) {
    WriteStderr(UsageText());
    return 1;
  }
  const std::string& name = args[0];
  // Tested before the table, so a table entry with one of these names would never run. Only the
  // first word counts: "-v" alone prints the version, while "daemon -v" reaches the daemon
  // command, where -v means verbose.
  if (name == "version" || name == "--version" || name == "-v") {
    WriteStdout(fmt::format("vembra-collector v{}\n", kVersion));
    return 0;
  }
  // Names are compared whole and with case: "Stats" or "stat" does not find "stats". The first
  // match returns, so a duplicate name further down would be unreachable.
  for (const Command& c : kCommands) {
    if (c.name == name) {
      // The command word is removed, so {"import", "-f", "x"} arrives as {"-f", "x"}. A command
      // given alone gets an empty vector, which each function has to accept.
      return c.fn(std::vector<std::string>(args.begin() + 1, args.end()));
    }
  }
  WriteStderr(fmt::format("Unknown command: {}\n", name));
  WriteStderr(UsageText());
  return 1;
}

}  // namespace cmd
