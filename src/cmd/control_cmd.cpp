// control list|set|clear|expire: the operator's hand on the on-demand profiling table.
#include "cmd/commands.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "base/clock.h"
#include "base/flags.h"
#include "base/quote.h"
#include "base/term.h"
#include "base/timefmt.h"
#include "cmd/install_info.h"
#include "control/control_table.h"

namespace cmd {

using namespace control;

namespace {

// Runs one operator action on the shared control table: add or renew an entry, print the entries,
// drop those of one document root, or drop the ones past their time. Options are parsed and the
// table is opened before the subcommand is looked at, so the four actions share one path for
// errors and for first-time creation. One clock reading then serves both as the base of a new end
// time and as the moment entries are judged against. Failures go to standard error with status 1,
// results to standard output with 0.
constexpr std::string_view kDefaultPath = "/dev/shm/vembra-control";

// The end time is exclusive and outranks the Active flag: with Until=1000 an entry reads active or
// inactive at now=999 and expired at now=1000, whatever the flag says.
std::string stateWord(const ControlEntry& e, int64_t now) {
  if (e.Until > now) return e.Active ? "active" : "inactive";
  return "expired";
}

}  // namespace

int cmdControl(const std::vector<std::string>& args) {
  if (args.empty()) {
    base::WriteStderr(
        "Usage: vembra-collector control <list|set|clear|expire> [-path <file>] [options]\n");
    return 1;
  }
  const std::string& sub = args[0];
  std::string path, docroot, prefix;
  bool create = false;
  int64_t rate = 100;
  base::Duration ttl{0};
  base::FlagSet fs("control " + sub);
  fs.String(&path, "path", std::string(kDefaultPath), "Control table path");
  fs.String(&docroot, "docroot", "", "DOCUMENT_ROOT of the site");
  fs.String(&prefix, "prefix", "", "URI prefix to profile (empty = every URI)");
  fs.Int(&rate, "rate", 100, "Percent of matching requests to profile");
  fs.DurationVar(&ttl, "ttl", std::chrono::minutes(10), "How long the entry stays active");
  fs.Bool(&create, "create", false,
          "Create the table when it does not exist (the collector creates it when it starts); "
          "as root, it is given to the service's user " + std::string(kServiceUser));
  // The usage check above guarantees args[0], so begin() + 1 is valid; with the subcommand alone
  // the vector is empty and the defaults apply.
  fs.ParseOrExit(std::vector<std::string>(args.begin() + 1, args.end()));

  struct stat before {};
  // Has to run before the open, because kCreate would make the file and hide that it was new. A
  // failure other than ENOENT counts as existing, so ownership is not touched in doubt. lstat
  // looks at a link itself, so a dangling link counts as existing too.
  const bool existed = ::lstat(path.c_str(), &before) == 0 || errno != ENOENT;
  auto opened = OpenControlTable(path, base::RealClock(),
                                 create ? OpenMode::kCreate : OpenMode::kExisting);
  if (!opened) {
    // With -create, a not-exist error takes the plain message instead, since the hint to use
    // -create would be no help.
    if (!create && base::IsNotExist(opened.Err())) {
      base::WriteStderr(fmt::format(
          "control table: {} does not exist: the collector creates it when it starts with "
          "input.control_path set; -create makes it now\n",
          path));
    } else {
      base::WriteStderr(fmt::format("control table: {}\n", opened.Err().Message()));
    }
    return 1;
  }
  if (!existed) {
    // Made by root for a packaged service: the service must be able to open it read-write.
    if (auto s = GiveToServiceUser(path); !s) {
      base::WriteStderr(fmt::format("control table: {}\n", s.Err().Message()));
      return 1;
    }
  }
  ControlTable& table = **opened;  // unmapped when the command returns
  const int64_t now = base::RealClock().NowUnix();

  if (sub == "set") {
    if (docroot.empty()) {
      base::WriteStderr("control set: -docroot is required\n");
      return 1;
    }
    // The cast drops fractions: 1500ms adds 1 second, the default ten minutes adds 600. Below one
    // second nothing is added, and list then shows the entry as expired.
    const int64_t until =
        now + std::chrono::duration_cast<std::chrono::seconds>(ttl).count();
    if (auto st = table.Set(docroot, prefix, rate, until); !st) {
      base::WriteStderr(fmt::format("control set: {}\n", st.Err().Message()));
      return 1;
    }
    // The hash is printed because list shows entries by hash and not by path; 16 zero-padded
    // digits make the two outputs match character for character.
    base::WriteStdout(fmt::format("ok: {} (hash {:016x}) prefix={} rate={}% until={}\n", docroot,
                                  DocrootHash(docroot), base::Quote(prefix), rate,
                                  base::FormatLocalTime(until, "%H:%M:%S")));
  } else if (sub == "list") {
    const auto entries = table.List();
    std::string out = fmt::format("{}: {} entries (seq {})\n", path, entries.size(), table.Seq());
    for (const ControlEntry& e : entries)
      out += fmt::format("  {:016x}  prefix={:<30} rate={:3}%  until={}  {}\n", e.DocrootHash,
                         base::Quote(e.URLPrefix), e.SampleRate,
                         base::FormatLocalTime(e.Until, "%Y-%m-%d %H:%M:%S"), stateWord(e, now));
    base::WriteStdout(out);
  } else if (sub == "clear") {
    if (docroot.empty()) {
      base::WriteStderr("control clear: -docroot is required\n");
      return 1;
    }
    base::WriteStdout(fmt::format("cleared: {}\n", table.Clear(docroot)));
  } else if (sub == "expire") {
    base::WriteStdout(fmt::format("expired: {}\n", table.Expire(now)));
  } else {
    base::WriteStderr(fmt::format("control: unknown subcommand {}\n", base::Quote(sub)));
    return 1;
  }
  return 0;
}

}  // namespace cmd
