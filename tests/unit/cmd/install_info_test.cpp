// The package owning a file, read from dpkg-style file lists, the unit's presence under a root,
// and the service state line from systemctl show.
#include "cmd/install_info.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "temp_dir.h"

namespace cmd {
namespace {

// The owner is the name of the .list file without its suffix and without an :architecture part, so
// libc6:amd64.list gives libc6. A path is owned only when a whole line equals it, which is why
// both a shorter and a longer neighbour of a listed path must come back empty.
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
  // A list directory that does not exist gives the same empty owner as an unlisted path, so the
  // result alone does not tell the two apart.
  EXPECT_EQ(DpkgOwner("/usr/bin/vembra-collector", info.File("missing")), "");
}

TEST(InstallInfo, UnitFoundInAnySystemUnitDirectory) {
  for (const char* dir : {"etc/systemd/system", "lib/systemd/system", "usr/lib/systemd/system"}) {
    // A fresh root in each pass keeps a unit written for one directory from satisfying the check
    // for the next.
    testsupport::TempDir root;
    EXPECT_EQ(ReadServiceUnit(Installation{root.path()}).path, "");
    std::filesystem::create_directories(root.File(dir));
    testsupport::WriteFile(root.File(std::string(dir) + "/vembra-collector.service"), "[Unit]\n");
    // The path comes back with the root in front, so it can be opened as it stands.
    EXPECT_EQ(ReadServiceUnit(Installation{root.path()}).path,
              root.File(std::string(dir) + "/vembra-collector.service"));
  }
}

TEST(InstallInfo, ServiceStateFromSystemctlShow) {
  struct Case {
    const char* show;
    const char* text;
  };
  // Lines are found by key and not by position: the second case has UnitFileState first and no
  // final newline. An empty or absent SubState or UnitFileState drops out with its brackets or
  // comma, but without a value for ActiveState the whole text is empty, even when the other two
  // are there. ActiveStateX must not pass for ActiveState.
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

// The unit with its drop-ins, as systemd merges them: the later ExecStart= replaces, an empty
// SupplementaryGroups= clears, a drop-in in /etc masks one of the same name in /lib.
TEST(InstallInfo, ServiceUnitWithDropIns) {
  testsupport::TempDir root;
  Installation inst{root.path()};
  // With no unit in place the path is empty, and that is how a missing service shows.
  EXPECT_EQ(ReadServiceUnit(inst).path, "");
  std::filesystem::create_directories(root.File("lib/systemd/system/vembra-collector.service.d"));
  std::filesystem::create_directories(root.File("etc/systemd/system/vembra-collector.service.d"));
  // Two decoys stand here: User= under [Unit], which must not count because only [Service] is read
  // for it, and an ExecStart= behind a comment sign.
  testsupport::WriteFile(root.File("lib/systemd/system/vembra-collector.service"),
                         "[Unit]\nUser=notthis\n[Service]\n# ExecStart=/bin/false\n"
                         "ExecStart=/usr/bin/vembra-collector serve -c /etc/vembra/collector.toml\n"
                         "User=vembra\nGroup=vembra\nSupplementaryGroups=www-data\nPrivateTmp=yes\n");
  // If the mask failed, the words of this command with port 9300 could show up in exec_start.
  testsupport::WriteFile(root.File("lib/systemd/system/vembra-collector.service.d/10-addr.conf"),
                         "[Service]\nExecStart=\nExecStart=-/usr/bin/vembra-collector serve "
                         "-addr=127.0.0.1:9300\n");
  // The empty assignment drops www-data from the main unit before the two new groups are added.
  // The quotes keep "pool two" as one group, and PrivateTmp=no overrides the yes set in the unit.
  testsupport::WriteFile(root.File("etc/systemd/system/vembra-collector.service.d/20-groups.conf"),
                         "[Service]\nSupplementaryGroups=\nSupplementaryGroups=pool1 \"pool two\"\n"
                         "PrivateTmp=no\n");
  // Masks the /lib drop-in of the same name.
  testsupport::WriteFile(root.File("etc/systemd/system/vembra-collector.service.d/10-addr.conf"),
                         "[Service]\nExecStart=\nExecStart=/usr/bin/vembra-collector serve --addr "
                         "[::]:9400\n");
  const ServiceUnit u = ReadServiceUnit(inst);
  // The path stays that of the main unit, even though drop-ins from two directories changed its
  // settings.
  EXPECT_EQ(u.path, root.File("lib/systemd/system/vembra-collector.service"));
  // The command is kept as separate words with the program first, so options can be looked up in
  // it word by word.
  EXPECT_EQ(u.exec_start, (std::vector<std::string>{"/usr/bin/vembra-collector", "serve",
                                                     "--addr", "[::]:9400"}));
  EXPECT_EQ(u.user, "vembra");
  EXPECT_EQ(u.group, "vembra");
  EXPECT_EQ(u.supplementary_groups, (std::vector<std::string>{"pool1", "pool two"}));
  EXPECT_FALSE(u.private_tmp);
}

TEST(InstallInfo, ListenOptionAndAddressToConnectTo) {
  // Both spellings are present, the value as the next word and the value after an equals sign, so
  // the lookup has to handle the two in one pass.
  const std::vector<std::string> words = {"serve", "-c", "/etc/x.toml", "-addr", ":9191",
                                          "-addr=10.0.0.1:80"};
  EXPECT_EQ(OptionValue(words, "-addr"), "10.0.0.1:80");  // the last one counts
  EXPECT_EQ(OptionValue(words, "-c"), "/etc/x.toml");
  // The option name must match in full: -address begins with -addr, but what follows is neither
  // the end of the word nor an equals sign.
  EXPECT_EQ(OptionValue({"serve", "-address", "x"}, "-addr"), std::nullopt);
  EXPECT_EQ(OptionValue({"serve", "-addr"}, "-addr"), std::nullopt);  // no value after it
  struct Case {
    const char* listen;
    const char* connect;
  };
  // A wildcard listen address is no destination to connect to, so it becomes the loopback address
  // of its family with the port kept; an empty host counts as IPv4. A specific host passes through
  // unchanged.
  const Case cases[] = {{":9191", "127.0.0.1:9191"},
                        {"0.0.0.0:9191", "127.0.0.1:9191"},
                        {"[::]:9191", "[::1]:9191"},
                        {"10.1.2.3:80", "10.1.2.3:80"},
                        {"localhost:9191", "localhost:9191"}};
  for (const Case& c : cases) EXPECT_EQ(ConnectAddr(c.listen), c.connect) << c.listen;
}

TEST(InstallInfo, SecretFromTheEnvironmentFile) {
  testsupport::TempDir dir;
  struct Case {
    const char* file;
    const char* secret;
  };
  // Spaces around the equals sign, one pair of either kind of quotes and a leading export are
  // stripped, and the last assignment wins. The last case is a readable file without the exact
  // key: it succeeds with an empty secret.
  const Case cases[] = {
      {"VEMBRA_JWT_SECRET=abc\n", "abc"},
      {"# made at install\n\nOTHER=1\nVEMBRA_JWT_SECRET = \"q u\"\n", "q u"},
      {"VEMBRA_JWT_SECRET='one'\nVEMBRA_JWT_SECRET=two", "two"},
      {"export VEMBRA_JWT_SECRET=x1\n", "x1"},
      {"VEMBRA_JWT_SECRETS=no\n", ""},
  };
  for (const Case& c : cases) {
    // The same file is rewritten in each pass and must be replaced, not appended to, or x1 from
    // the fourth case would still be found in the fifth.
    testsupport::WriteFile(dir.File("secret.env"), c.file);
    auto got = ReadSecretEnv(dir.File("secret.env"));
    ASSERT_TRUE(got) << got.Err().Message();
    EXPECT_EQ(*got, c.secret) << c.file;
  }
  // A missing file is an error, unlike a file that merely lacks the key.
  EXPECT_FALSE(ReadSecretEnv(dir.File("missing")));

  // The configured secret comes first, then the environment, then the file.
  Installation inst{dir.path()};
  ::unsetenv("VEMBRA_JWT_SECRET");
  // The variable has to be unset before these checks, since a value inherited from the shell would
  // win over the file.
  std::filesystem::create_directories(dir.File("etc/vembra"));
  testsupport::WriteFile(dir.File("etc/vembra/secret.env"), "VEMBRA_JWT_SECRET=fromfile\n");
  EXPECT_EQ(FindServiceSecret("conf", inst).source, "auth.secret");
  EXPECT_EQ(FindServiceSecret("", inst).secret, "fromfile");
  // The source names where the secret was found: a setting name for the configuration, the full
  // path for a file.
  EXPECT_EQ(FindServiceSecret("", inst).source, dir.File("etc/vembra/secret.env"));
  ::setenv("VEMBRA_JWT_SECRET", "fromenv", 1);
  // The file is still in place here, so this shows the environment winning and not just filling a
  // gap.
  EXPECT_EQ(FindServiceSecret("", inst).secret, "fromenv");
  ::unsetenv("VEMBRA_JWT_SECRET");
}

TEST(InstallInfo, ReadWriteByOwnerGroupOrOthers) {
  testsupport::TempDir dir;
  const std::string f = dir.File("ring");
  testsupport::WriteFile(f, "");
  // Root may open anything: the owner must be somebody else.
  if (::geteuid() == 0) {
    // Run as root, the new file would belong to uid 0, and the owner rows that expect false would
    // meet the rule that root may open anything.
    ASSERT_EQ(::chown(f.c_str(), 4242, 4242), 0);
  }
  struct stat st {};
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  // The offset gives ids that differ from the file's own, so the rows using them fall to the group
  // or the others class.
  const uid_t other_uid = st.st_uid + 1000;
  const gid_t other_gid = st.st_gid + 1000;
  struct Case {
    mode_t mode;
    uid_t uid;
    std::vector<gid_t> gids;
    bool rw;
  };
  // Just one class of bits decides: owner, else group, else others, and it needs both read and
  // write. With 0066 the owner is refused although group and others have both bits. In the 0660
  // row the file's group comes second in the list, so the whole list must be searched.
  const Case cases[] = {
      {0600, st.st_uid, {}, true},
      {0400, st.st_uid, {st.st_gid}, false},  // the owner's bits decide, not the group's
      {0066, st.st_uid, {st.st_gid}, false},
      {0660, other_uid, {other_gid, st.st_gid}, true},
      {0640, other_uid, {st.st_gid}, false},
      {0644, other_uid, {other_gid}, false},
      {0606, other_uid, {other_gid}, true},
      {0000, 0, {}, true},  // root
  };
  for (const Case& c : cases) {
    ::chmod(f.c_str(), c.mode);
    auto rw = CanReadWrite(f, c.uid, c.gids);
    // This checks that the mode could be read at all; the answer itself is the bool inside. A
    // refusal is therefore a success holding false.
    ASSERT_TRUE(rw);
    EXPECT_EQ(*rw, c.rw) << std::oct << c.mode << " uid " << std::dec << c.uid;
  }
  // Even for uid 0 a missing file is an error and not a plain yes or no.
  EXPECT_FALSE(CanReadWrite(dir.File("missing"), 0, {}));
}

}  // namespace
}  // namespace cmd
