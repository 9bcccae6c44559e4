/*
 * Checks two lookups, from uid to user name out of a passwd-style file and from host name to
 * owning account out of per-account domains.list files. The tests write those files into a
 * temporary directory, let the resolvers load them, and judge the result by lookups, counts and
 * log text. The domain resolver is handed the user resolver, which supplies the uids. Both keep a
 * loaded table and go back to disk only on a lookup after it has gone stale, so the order of
 * writing, moving the clock and looking up matters.
 */
#include "storage/owner.h"

#include <gtest/gtest.h>

#include "test_util.h"

namespace storage {
namespace {

using testutil::LogCapture;
using testutil::TempDir;

using base::FakeClock;

TEST(UserResolver, ReadsPasswdFile) {
  TempDir dir;
  dir.write("passwd",
            "# comment\n"
            "\n"
            "root:x:0:0:root:/root:/bin/bash\n"
            "alice:x:1001:1001::/home/alice:/bin/bash\r\n"
            "short:x:1003\n"                    // three fields: skipped
            "bad:x:12a:1::/:/bin/sh\n"          // uid not a number: skipped
            "neg:x:-5:1::/:/bin/sh\n"           // not unsigned: skipped
            "huge:x:4294967296:1::/:/bin/sh\n"  // beyond 32 bits: skipped
            "min:x:2000:\n"                     // four fields are enough
            "nobody:x:65534:65534::/:/bin/false\n"
            "alias:x:1001:1001::/:/bin/sh\n"  // the later line wins
            "last:x:3000:3000::/:/bin/sh");   // no final newline
  // Set up before the resolver so that the load message is caught whenever the load happens.
  LogCapture log;
  UserResolver r(dir.file("passwd"));
  EXPECT_EQ(r.Resolve(0), "root");
  EXPECT_EQ(r.Resolve(1001), "alias");
  EXPECT_EQ(r.Resolve(2000), "min");
  EXPECT_EQ(r.Resolve(3000), "last");
  // A uid without a usable line gets a made-up name: 1003 stood on a skipped line, 1234 on none.
  EXPECT_EQ(r.Resolve(1003), "uid:1003");
  EXPECT_EQ(r.Resolve(1234), "uid:1234");
  // Uids 0, 1001, 2000, 3000 and 65534; alice and alias share one entry. Of these, 1001, 2000 and
  // 3000 make up the three hosting users in the log.
  EXPECT_EQ(r.GetAll().size(), 5u);
  EXPECT_EQ(r.ResolveAll({0, 7}), (std::map<uint32_t, std::string>{{0, "root"}, {7, "uid:7"}}));
  EXPECT_NE(log.Text().find("UserResolver: loaded 5 users (3 hosting users) from " +
                            dir.file("passwd")),
            std::string::npos)
      << log.Text();
}

TEST(UserResolver, MissingFileKeepsOldTableAndReloadsAfterTTL) {
  TempDir dir;
  dir.write("passwd", "alice:x:1001:1001::/:/bin/sh\n");
  FakeClock clock;
  UserResolver r(dir.file("passwd"), clock);
  // Loads the table while the file still exists, so that there is an old one to keep.
  ASSERT_EQ(r.Resolve(1001), "alice");

  std::filesystem::remove(dir.file("passwd"));
  clock.Advance(std::chrono::minutes(4));
  EXPECT_EQ(r.Resolve(1001), "alice");  // fresh: no reload
  clock.Advance(std::chrono::minutes(2));
  LogCapture log;
  EXPECT_EQ(r.Resolve(1001), "alice");  // stale: reload fails, old table kept
  EXPECT_NE(log.Text().find("UserResolver: cannot read " + dir.file("passwd") +
                            ": open " + dir.file("passwd") + ": no such file or directory"),
            std::string::npos)
      << log.Text();

  dir.write("passwd", "bob:x:1001:1001::/:/bin/sh\n");
  // Seven minutes after the last good load but only one after the failed try, and the age counts
  // from the latter.
  clock.Advance(std::chrono::minutes(1));
  EXPECT_EQ(r.Resolve(1001), "alice");  // the failed load counts as a load
  clock.Advance(std::chrono::minutes(5));
  EXPECT_EQ(r.Resolve(1001), "bob");
}

class DomainResolverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.write("passwd", "alice:x:1001:1001::/:/bin/sh\nbob:x:1002:1002::/:/bin/sh\n");
    users_ = std::make_shared<UserResolver>(dir_.file("passwd"));
    dir_.write("users/alice/domains.list", "example.com\n  shop.example.org  \n# comment\n\n");
    dir_.write("users/bob/domains.list", "bob.example\nshop.example.org\n");
    dir_.write("users/carol/domains.list", "carol.example\n");  // not in passwd: uid 0
    std::filesystem::create_directories(dir_.file("users/dave"));  // no domains.list
    dir_.write("users/stray-file", "x");
  }
  TempDir dir_;
  std::shared_ptr<UserResolver> users_;
};

TEST_F(DomainResolverTest, LoadsAccountsAndResolvesParents) {
  LogCapture log;
  DomainResolver r(dir_.file("users"), users_);
  // Five listed names, but shop.example.org appears twice. dave, without a list, and the stray
  // file do not count as users.
  EXPECT_EQ(r.Count(), 4u);
  EXPECT_NE(log.Text().find("DomainResolver: loaded 4 domains from 3 users (" +
                            dir_.file("users") + ")"),
            std::string::npos)
      << log.Text();

  auto owner = [&](const std::string& host) -> std::string {
    auto o = r.Resolve(host);
    return o ? o->Username + "/" + std::to_string(o->UID) : "none";
  };
  EXPECT_EQ(owner("example.com"), "alice/1001");
  EXPECT_EQ(owner("www.shop.example.com:8443"), "alice/1001");  // tried whole, then parents
  EXPECT_EQ(owner("shop.example.org"), "bob/1002");             // the later account wins
  EXPECT_EQ(owner("carol.example"), "carol/0");
  EXPECT_EQ(owner("com"), "none");
  EXPECT_EQ(owner("Example.com"), "none");  // case-sensitive
  EXPECT_EQ(owner(":example.com"), "none");  // a colon in front is not a port

  auto multi = r.ResolveMulti({"a.example.com:80", "nowhere.test", "bob.example"});
  // Hosts without an owner are left out, and the keys keep the port they were asked with.
  ASSERT_EQ(multi.size(), 2u);
  EXPECT_EQ(multi["a.example.com:80"]->Username, "alice");
  EXPECT_EQ(multi["bob.example"]->Username, "bob");
}

TEST_F(DomainResolverTest, OnlyTheSecondLevelIsTried) {
  // Replaces alice's list, so example.com could now match only through com.
  dir_.write("users/alice/domains.list", "com\nexample.co.uk\n");
  DomainResolver r(dir_.file("users"), users_);
  EXPECT_EQ(r.Resolve("example.com"), nullptr);  // the last label alone is never tried
  EXPECT_NE(r.Resolve("www.example.co.uk"), nullptr);
}

TEST_F(DomainResolverTest, MissingDirectoryIsSilentAndReloadIsLazy) {
  LogCapture log;
  FakeClock clock;
  DomainResolver none(dir_.file("nothing-here"), users_, clock);
  EXPECT_EQ(none.Count(), 0u);
  // Has to be checked before the next resolver is built, whose load writes to the same log.
  EXPECT_EQ(log.Text(), "");

  DomainResolver r(dir_.file("users"), users_, clock);
  // Makes sure the table is loaded before erin is added.
  ASSERT_EQ(r.Count(), 4u);
  dir_.write("users/erin/domains.list", "erin.example\n");
  clock.Advance(std::chrono::minutes(9));
  EXPECT_EQ(r.Resolve("erin.example"), nullptr);  // within ten minutes: no disk access
  clock.Advance(std::chrono::minutes(2));
  EXPECT_NE(r.Resolve("erin.example"), nullptr);  // stale: reloaded
  EXPECT_EQ(r.Count(), 5u);
}

TEST(DomainResolver, EmptyPathMeansPanelDefault) {
  // The panel is not installed here; the resolver just comes up empty.
  DomainResolver r("", nullptr);
  // Where that directory does exist, its content decides the count, so nothing is expected of it.
  if (!std::filesystem::exists(DomainResolver::kDefaultPath)) {
    EXPECT_EQ(r.Count(), 0u);
  }
}

}  // namespace
}  // namespace storage
