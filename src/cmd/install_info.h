// What the operating system knows about this installation: the package that owns a file (so
// that update leaves packaged files to the package manager) and the systemd service's state
// (shown by status).
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace cmd {

// The system user and group the packaged service runs as.
inline constexpr std::string_view kServiceUser = "vembra";

// A file a tool just made for the service: when this process runs as root and the service's
// user exists, the file is given to that user and its group, so that the service can write it.
// Otherwise nothing is done. Errors: "chown <path>: <cause>".
base::Status GiveToServiceUser(const std::string& path);

// Where the files of an installation are: the package's paths, seen under root. The root is
// "/" on a real machine; the tools' -root option points it at a copy of an installation (a
// container's file system, a test tree).
struct Installation {
  std::string root;  // empty: "/"

  // path under the root; relative paths (of a configuration written for a working directory)
  // stay as they are.
  std::string At(std::string_view path) const;
  std::string ConfigPath() const;
  std::string SecretEnvPath() const;       // the JWT secret made at install
  std::string DashboardTokenPath() const;  // the admin token made at install
};

// The value of VEMBRA_JWT_SECRET in an environment file as systemd's EnvironmentFile= reads it
// (KEY=VALUE lines, "#" comments, optional quotes around the value); empty when the file has
// none. Errors: the open error (a missing file, no permission).
base::Result<std::string> ReadSecretEnv(const std::string& path);

// The secret the installed service signs its tokens with, and where it was found.
struct ServiceSecret {
  std::string secret;   // empty: none found
  std::string source;   // "auth.secret", "VEMBRA_JWT_SECRET" or the secret.env path
  std::string problem;  // why secret.env could not be read (no permission, say); empty if read
};
// The configured auth.secret, else $VEMBRA_JWT_SECRET, else the installation's secret.env (which
// the packaged unit hands to the service as that variable). configured: the configuration's
// auth.secret, empty when it has none or could not be loaded.
ServiceSecret FindServiceSecret(const std::string& configured, const Installation& inst);

// The packaged unit as installed under root: the last ExecStart= and the settings of the
// [Service] section that decide what the service can open, drop-ins (<unit>.d/*.conf in the same
// directories) applied in systemd's order.
struct ServiceUnit {
  std::string path;  // the unit file; empty when none is installed
  std::vector<std::string> exec_start;  // the command's words
  std::string user, group;              // User=, Group=
  std::vector<std::string> supplementary_groups;
  bool private_tmp = false;
};
ServiceUnit ReadServiceUnit(const Installation& inst);

// The value of option (such as "-addr" or "-c") in a command's words, in any of the flag
// parser's spellings (-x v, -x=v, --x v, --x=v); nullopt when absent.
std::optional<std::string> OptionValue(const std::vector<std::string>& words,
                                       std::string_view option);

// The address to reach a collector that listens on listen: a listen address for every interface
// (":9191", "0.0.0.0:9191", "[::]:9191") becomes this machine's loopback.
std::string ConnectAddr(std::string_view listen);

// Whether a process of user uid with the groups gids may open path for reading and writing, by
// the file's owner, group and mode (as the kernel decides for a process without privileges).
// Errors: the stat error.
base::Result<bool> CanReadWrite(const std::string& path, uid_t uid, const std::vector<gid_t>& gids);

// The systemd unit the Debian package installs.
inline constexpr std::string_view kServiceUnit = "vembra-collector.service";
inline constexpr std::string_view kDpkgInfoDir = "/var/lib/dpkg/info";

// The name of the package whose file list in info_dir (dpkg's "<package>[:arch].list" files,
// one path a line) holds exactly path; empty when no package does or the lists cannot be read.
std::string DpkgOwner(const std::string& path, const std::string& info_dir = std::string(kDpkgInfoDir));

// The state line of the service from `systemctl show` output with ActiveState, SubState and
// UnitFileState ("Key=value" lines, in any order): "active (running), enabled",
// "inactive (dead), disabled"; empty when the output has no ActiveState.
std::string ServiceStateText(std::string_view show_output);

}  // namespace cmd
