// The package owning a file, read from dpkg-style file lists, the unit's presence under a root,
// and the service state line from systemctl show.
#include "cmd/install_info.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "temp_dir.h"

namespace cmd {
namespace {

TEST(InstallInfo, OwnerFromFileLists) {
  testsupport::TempDir info;
  testsupport::WriteFile(info.File("vembra-collector.list"),
                         "/.\n/usr\n/usr/bin\n/usr/bin/vembra-collector\n/etc/vembra/collector.toml");
  testsupport::WriteFile(info.File("libc6:amd64.list"), "/usr/lib/x86_64-linux-gnu/libc.so.6\n");
  // Not a file list: the same path in another of dpkg's files names no package.
  testsupport::WriteFile(info.File("other.md5sums"), "0000  /opt/vembra/bin/vembra-collector\n");
  struct Case {
    const char* path;
    const char* owner;
  };
  const Case cases[] = {
      {"/usr/bin/vembra-collector", "vembra-collector"},
      {"/etc/vembra/collector.toml", "vembra-collector"},  // last line, no final newline
      {"/usr/lib/x86_64-linux-gnu/libc.so.6", "libc6"},  // the architecture is not the name
      {"/usr/bin/vembra", ""},                              // a prefix of a listed path
      {"/usr/bin/vembra-collector.poprzedni", ""},          // a listed path is a prefix of it
      {"/opt/vembra/bin/vembra-collector", ""},            // a built copy elsewhere
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DpkgOwner(c.path, info.path()), c.owner) << c.path;
  }
  EXPECT_EQ(DpkgOwner("/usr/bin/vembra-collector", info.File("missing")), "");
}

TEST(InstallInfo, UnitFoundInAnySystemUnitDirectory) {
  for (const char* dir : {"etc/systemd/system", "lib/systemd/system", "usr/lib/systemd/system"}) {
    testsupport::TempDir root;
    EXPECT_FALSE(ServiceUnitInstalled(root.path()));
    std::filesystem::create_directories(root.File(dir));
    testsupport::WriteFile(root.File(std::string(dir) + "/vembra-collector.service"), "[Unit]\n");
    EXPECT_TRUE(ServiceUnitInstalled(root.path())) << dir;
  }
}

TEST(InstallInfo, ServiceStateFromSystemctlShow) {
  struct Case {
    const char* show;
    const char* text;
  };
  const Case cases[] = {
      {"ActiveState=active\nSubState=running\nUnitFileState=enabled\n", "active (running), enabled"},
      {"UnitFileState=disabled\nActiveState=inactive\nSubState=dead", "inactive (dead), disabled"},
      {"ActiveState=failed\nSubState=failed\nUnitFileState=\n", "failed (failed)"},
      {"ActiveState=activating\n", "activating"},
      {"SubState=running\nUnitFileState=enabled\n", ""},
      {"ActiveStateX=active\nActiveState=\n", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ServiceStateText(c.show), c.text) << c.show;
}

}  // namespace
}  // namespace cmd
