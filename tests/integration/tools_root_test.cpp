// The operator tools run as root on an installation whose files belong to the service's user
// (here "nobody"): the database and control table stay as the service needs them, nothing is
// created behind its back, and the service, running as that user, names the file it cannot
// write and the command that fixes it.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "cli_env.h"
#include "control/control_table.h"
#include "storage/storage.h"
#include "temp_dir.h"

namespace clitest {
namespace {

namespace fs = std::filesystem;

struct Owner {
  uid_t uid = 0;
  gid_t gid = 0;
  mode_t mode = 0;
  bool operator==(const Owner&) const = default;
};

// Owner and mode of every file below dir.
std::map<std::string, Owner> owners(const std::string& dir) {
  std::map<std::string, Owner> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    struct stat st {};
    if (::lstat(e.path().c_str(), &st) != 0) continue;
    out[e.path().string()] = Owner{st.st_uid, st.st_gid, st.st_mode & 07777};
  }
  return out;
}

void chownTree(const std::string& dir, uid_t uid, gid_t gid) {
  ASSERT_EQ(::chown(dir.c_str(), uid, gid), 0);
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    ASSERT_EQ(::lchown(e.path().c_str(), uid, gid), 0) << e.path();
  }
}

// An installation tree: var/lib/vembra with a database of one trace and dev/shm with a control
// table, all owned by nobody.
struct ServiceTree {
  testsupport::TempDir dir;
  uid_t uid = 0;
  gid_t gid = 0;
  std::string state, db, shm, table;

  ServiceTree() {
    const struct passwd* pw = ::getpwnam("nobody");
    if (pw == nullptr) return;
    uid = pw->pw_uid;
    gid = pw->pw_gid;
    // Others must be able to reach the tree: the service-side cases run as nobody.
    ::chmod(dir.path().c_str(), 0755);
    state = dir.File("var/lib/vembra");
    shm = dir.File("dev/shm");
    fs::create_directories(state);
    fs::create_directories(shm);
    ::chmod(shm.c_str(), 01777);
    db = state + "/traces.db";
    table = shm + "/vembra-control";
    {
      auto st = storage::OpenStorage(db);
      EXPECT_TRUE(st) << st.Err().Message();
      intake::Trace t;
      t.Ts = static_cast<int64_t>(::time(nullptr)) - 30;
      t.ID = "t1";
      t.Host = "shop.example";
      t.URI = "/";
      t.Method = "GET";
      t.Status = 200;
      t.DurationMs = 12;
      t.Level = "normal";
      if (st) {
        EXPECT_TRUE((*st)->StoreTrace(t));
      }
    }
    {
      auto t = control::OpenControlTable(table);
      EXPECT_TRUE(t) << t.Err().Message();
    }
    ::chmod(state.c_str(), 0750);
    chownTree(state, uid, gid);
    EXPECT_EQ(::chown(table.c_str(), uid, gid), 0);
  }
};

bool isRoot() { return ::geteuid() == 0; }

TEST(ToolsAsRoot, ReadingToolsLeaveTheServiceDatabaseAsItWas) {
  if (!isRoot()) GTEST_SKIP() << "needs root";
  ServiceTree tree;
  ASSERT_NE(tree.uid, 0u);
  const auto before = owners(tree.state);
  const std::vector<std::vector<std::string>> runs = {
      {"slow-queries", "-s", tree.db},
      {"agg-query", "-s", tree.db},
      {"report", "-domain", "shop.example", "-s", tree.db},
  };
  for (const auto& args : runs) {
    SCOPED_TRACE(args[0]);
    auto r = RunCli(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // SQLite's own -wal and -shm files may come and go, but always as the database's owner.
    for (const auto& [path, o] : owners(tree.state)) {
      EXPECT_EQ(o.uid, tree.uid) << path;
      EXPECT_EQ(o.gid, tree.gid) << path;
    }
    EXPECT_EQ(owners(tree.state).at(tree.db), before.at(tree.db));
  }
}

TEST(ToolsAsRoot, ReadingToolsNeverCreateADatabase) {
  testsupport::TempDir dir;
  const std::string missing = dir.File("lib/traces.db");
  const std::vector<std::vector<std::string>> runs = {
      {"slow-queries", "-s", missing},
      {"agg-query", "-s", missing},
      {"report", "-domain", "shop.example", "-s", missing},
  };
  for (const auto& args : runs) {
    SCOPED_TRACE(args[0]);
    auto r = RunCli(args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "Error opening database: " + missing +
                         " does not exist yet (the collector creates it when it first starts)\n");
    EXPECT_FALSE(fs::exists(dir.File("lib")));
  }
  // A file that is not the collector's: refused, and left alone.
  testsupport::WriteFile(dir.File("empty.db"), "");
  auto r = RunCli({"slow-queries", "-s", dir.File("empty.db")});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("holds no traces table"), std::string::npos) << r.err;
  EXPECT_EQ(fs::file_size(dir.File("empty.db")), 0u);
}

TEST(ToolsAsRoot, ControlKeepsTheTableTheServiceOwns) {
  if (!isRoot()) GTEST_SKIP() << "needs root";
  ServiceTree tree;
  ASSERT_NE(tree.uid, 0u);
  const Owner before = owners(tree.shm).at(tree.table);
  const std::vector<std::vector<std::string>> runs = {
      {"control", "set", "-path", tree.table, "-docroot", "/var/www/site"},
      {"control", "list", "-path", tree.table},
      {"control", "clear", "-path", tree.table, "-docroot", "/var/www/site"},
      {"control", "expire", "-path", tree.table},
  };
  for (const auto& args : runs) {
    SCOPED_TRACE(args[1]);
    auto r = RunCli(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(owners(tree.shm).at(tree.table), before);
  }
}

TEST(ToolsAsRoot, ControlCreatesTheTableOnlyWhenAsked) {
  testsupport::TempDir dir;
  const std::string table = dir.File("vembra-control");
  auto r = RunCli({"control", "list", "-path", table});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "control table: " + table +
                       " does not exist: the collector creates it when it starts with "
                       "input.control_path set; -create makes it now\n");
  EXPECT_FALSE(fs::exists(table));

  r = RunCli({"control", "list", "-create", "-path", table});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  struct stat st {};
  ASSERT_EQ(::stat(table.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 41024);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // Made by root on a packaged machine, it belongs to the service's user.
  if (isRoot()) {
    const struct passwd* pw = ::getpwnam("vembra");
    EXPECT_EQ(st.st_uid, pw != nullptr ? pw->pw_uid : 0u);
  }
}

// The service's side, run as the service's user over files root left behind: the message names
// the file, its owner and the command that gives it back.
TEST(ToolsAsRoot, ServiceNamesTheFileItCannotWrite) {
  if (!isRoot()) GTEST_SKIP() << "needs root";
  ServiceTree tree;
  ASSERT_NE(tree.uid, 0u);
  // As a tool run as root before the first start would have left them.
  chownTree(tree.state, 0, 0);
  ::chmod(tree.state.c_str(), 0755);
  ASSERT_EQ(::chown(tree.table.c_str(), 0, 0), 0);
  const std::string me = "nobody:" + std::string(::getgrgid(tree.gid)->gr_name);
  struct Case {
    std::vector<std::string> args;
    std::string file;
  };
  const std::vector<Case> cases = {
      {{"import", "-f", "/dev/null", "-s", tree.db}, tree.db},
      {{"control", "list", "-path", tree.table}, tree.table},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    std::vector<std::string> args = {"-u", "nobody", "--", kBinary};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = testsupport::Run("/usr/sbin/runuser", args, UtcOptions());
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find(c.file + " is owned by root:root with mode 0644 and this process runs as " +
                         me + "; give it to the collector's user: chown " + me + " " + c.file),
              std::string::npos)
        << r.err;
  }
}

}  // namespace
}  // namespace clitest
