// What the operating system knows about this installation: the package that owns a file (so
// that update leaves packaged files to the package manager) and the systemd service's state
// (shown by status).
#pragma once

#include <string>
#include <string_view>

namespace cmd {

// The systemd unit the Debian package installs.
inline constexpr std::string_view kServiceUnit = "vembra-collector.service";
inline constexpr std::string_view kDpkgInfoDir = "/var/lib/dpkg/info";

// The name of the package whose file list in info_dir (dpkg's "<package>[:arch].list" files,
// one path a line) holds exactly path; empty when no package does or the lists cannot be read.
std::string DpkgOwner(const std::string& path, const std::string& info_dir = std::string(kDpkgInfoDir));

// Whether the unit file is installed in one of systemd's system unit directories under root.
bool ServiceUnitInstalled(const std::string& root = "/");

// The state line of the service from `systemctl show` output with ActiveState, SubState and
// UnitFileState ("Key=value" lines, in any order): "active (running), enabled",
// "inactive (dead), disabled"; empty when the output has no ActiveState.
std::string ServiceStateText(std::string_view show_output);

}  // namespace cmd
