// The control command as a process: each sub-command's output and exit status, in order on one
// table file.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <regex>

#include "cli_env.h"
#include "control/control_table.h"
#include "temp_dir.h"

namespace {

using clitest::RunCli;

// One command line and the result it must give. An empty out matches only empty output, so a step
// that fails must also print nothing on standard output.
struct Step {
  std::vector<std::string> args;
  int exit;
  std::string out;  // a regular expression over the whole of standard output
  std::string err;  // exact standard error ("*": anything)
};

// The steps share one directory and build on each other, so their order matters: the first list
// must find no table, and the later set, expire and clear steps work on the one that -create made.
TEST(ControlCommand, SubcommandsInSequence) {
  testsupport::TempDir dir;
  const std::string p = "ctl";  // relative to dir, so the printed path is fixed
  // One byte over the 135 that the set command accepts, so the step using it lands just past the
  // limit.
  const std::string long_prefix(136, 'p');
  // The sequence number tracks changes: 0 when created, 2 after the one successful set, 4 after
  // the clear that removed the entry. The refused sets, the expire that found nothing and the
  // second clear leave it alone. A rate of 250 is echoed by set but listed as 100%. Expiry times
  // depend on the clock, so they are matched by digit patterns.
  const std::vector<Step> steps = {
      {{"control"}, 1, "",
       "Usage: vembra-collector control <list|set|clear|expire> [-path <file>] [options]\n"},
      {{"control", "list", "-path", p}, 1, "",
       "control table: ctl does not exist: the collector creates it when it starts with "
       "input.control_path set; -create makes it now\n"},
      {{"control", "list", "-path", p, "-create"}, 0, R"(ctl: 0 entries \(seq 0\)\n)", ""},
      {{"control", "set", "-path", p}, 1, "", "control set: -docroot is required\n"},
      {{"control", "clear", "-path", p}, 1, "", "control clear: -docroot is required\n"},
      {{"control", "bogus", "-path", p}, 1, "", "control: unknown subcommand \"bogus\"\n"},
      {{"control", "set", "-path", p, "-docroot", "/var/www/site", "-prefix", long_prefix}, 1, "",
       "control set: control: url_prefix longer than 135 bytes\n"},
      {{"control", "set", "-path", p, "-docroot", "/var/www/site", "-prefix", "/wp", "-rate",
        "250", "-ttl", "1h"},
       0,
       R"(ok: /var/www/site \(hash 2232d12599fce3bb\) prefix="/wp" rate=250% until=\d\d:\d\d:\d\d\n)",
       ""},
      {{"control", "list", "-path", p}, 0,
       R"(ctl: 1 entries \(seq 2\)\n  2232d12599fce3bb  prefix="/wp"                          rate=100%  until=\d{4}-\d\d-\d\d \d\d:\d\d:\d\d  active\n)",
       ""},
      {{"control", "expire", "-path", p}, 0, "expired: 0\n", ""},
      {{"control", "clear", "-path", p, "-docroot", "/var/www/site"}, 0, "cleared: true\n", ""},
      {{"control", "clear", "-path", p, "-docroot", "/var/www/site"}, 0, "cleared: false\n", ""},
      {{"control", "list", "-path", p}, 0, R"(ctl: 0 entries \(seq 4\)\n)", ""},
      {{"control", "list", "-path", "no/such/dir/ctl", "-create"}, 1, "",
       "control table: open no/such/dir/ctl: no such file or directory\n"},
      {{"control", "list", "-rate", "x"}, 2, "", "*"},
      // A link planted under the table's name: neither its target nor a dangling link's is
      // touched.
      {{"control", "list", "-path", "link"}, 1, "",
       "control table: open link: not a regular file (a symbolic link)\n"},
      {{"control", "set", "-path", "dangling", "-docroot", "/var/www/site", "-create"}, 1, "",
       "control table: open dangling: not a regular file (a symbolic link)\n"},
  };
  testsupport::WriteFile(dir.File("target"), "not a table");
  // Link targets are relative, so both resolve inside the temporary directory. The second names a
  // file that does not exist, which an open that followed the link with -create would bring into
  // being.
  ASSERT_EQ(::symlink("target", dir.File("link").c_str()), 0);
  ASSERT_EQ(::symlink("created-by-mistake", dir.File("dangling").c_str()), 0);
  for (const Step& s : steps) {
    std::string joined;
    for (const auto& a : s.args) joined += a + " ";
    // Names the command in any failure below, since all steps share the same assertions.
    SCOPED_TRACE(joined);
    auto r = RunCli(s.args, dir.path());
    // Expectations rather than assertions: a mismatch is recorded and the remaining steps still
    // run.
    EXPECT_EQ(r.exit_code, s.exit);
    EXPECT_TRUE(std::regex_match(r.out, std::regex(s.out))) << r.out;
    if (s.err != "*") {
      EXPECT_EQ(r.err, s.err);
    }
  }
  EXPECT_EQ(testsupport::ReadFile(dir.File("target")), "not a table");
  EXPECT_FALSE(std::filesystem::exists(dir.File("created-by-mistake")));
}

// Fills the table through the library, then reads it through the command. With fixed expiry times
// the whole output can be compared exactly, which the sequence test cannot do.
TEST(ControlCommand, ListShowsStates) {
  testsupport::TempDir dir;
  {
    // The handle lives only in this block, so it is gone before the command opens the same file.
    auto t = control::OpenControlTable(dir.File("ctl"));
    ASSERT_TRUE(t);
    ASSERT_TRUE((*t)->Set("/a", "", 5, 4102444800));          // 2100-01-01, active
    ASSERT_TRUE((*t)->Set("/b", "/shop", 50, 4102444800));
    ASSERT_TRUE((*t)->Set("/c", "/x", 100, 1000000000));       // long past: expired
  }
  auto r = RunCli({"control", "list", "-path", "ctl"}, dir.path());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Three sets at two each give seq 6. Rows appear in the order they were set, not by hash, and
  // the expired entry is still listed. The times hold on any machine because RunCli sets TZ to
  // UTC.
  EXPECT_EQ(r.out,
            "ctl: 3 entries (seq 6)\n"
            "  07d66707b49cd92d  prefix=\"\"                             rate=  5%  until=2100-01-01 00:00:00  active\n"
            "  07d66407b49cd414  prefix=\"/shop\"                        rate= 50%  until=2100-01-01 00:00:00  active\n"
            "  07d66507b49cd5c7  prefix=\"/x\"                           rate=100%  until=2001-09-09 01:46:40  expired\n");
}

}  // namespace
