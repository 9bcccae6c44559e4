// The domain restriction's two forms must agree: a host the SQL form lets through is one the
// in-memory predicate lets through, and the reverse.
#include "storage/host_restriction.h"

#include <gtest/gtest.h>

#include <set>

#include "storage/sqlite.h"

namespace storage {
namespace {

TEST(HostRestriction, SqlAndPredicateAgree) {
  auto db = Db::Open(":memory:");
  ASSERT_TRUE(db.Ok()) << db.Err().Message();
  ASSERT_TRUE(db->Exec("CREATE TABLE h (host TEXT);").Ok());
  const std::vector<std::string> hosts = {
      "shop.example.com", "SHOP.Example.COM:8080", "example.org", "blog.shop.org", "other.net",
      "", "exam", "www.EXAMPLE.com"};
  for (const std::string& h : hosts) {
    ASSERT_TRUE(db->ExecArgs("INSERT INTO h (host) VALUES (?)", {h}).Ok());
  }
  const std::vector<std::vector<std::string>> lists = {
      {}, {"example.com"}, {"Shop"}, {"example.com", "shop.org"}, {"nothing.here"}, {"exam"}};
  for (const auto& allowed : lists) {
    const HostRestriction r{allowed};
    std::string sql = "SELECT host FROM h WHERE 1=1";
    std::vector<SqlValue> args;
    r.AppendSql("host", &sql, &args);
    std::multiset<std::string> by_sql, by_predicate;
    ASSERT_TRUE(EachRow(*db, sql, args, [&](const Stmt& st) { by_sql.insert(st.Text(0)); }).Ok());
    for (const std::string& h : hosts) {
      if (r.Allows(h)) by_predicate.insert(h);
    }
    EXPECT_EQ(by_sql, by_predicate) << "allowed: " << ::testing::PrintToString(allowed);
    EXPECT_EQ(r.Restricted(), !allowed.empty());
  }
}

TEST(HostRestriction, NamedDomainIsCaseSensitiveBothWays) {
  const HostRestriction r{{"example.com", "shop.org"}};
  const struct {
    const char* domain;
    bool want;
  } cases[] = {
      {"www.example.com", true},  // contains an allowed name
      {"example", true},          // contained in one
      {"shop.org", true},
      {"EXAMPLE.COM", false},     // unlike the host test, case counts
      {"other.net", false},
  };
  for (const auto& c : cases) EXPECT_EQ(r.AllowsNamed(c.domain), c.want) << c.domain;
  EXPECT_TRUE(HostRestriction{}.AllowsNamed("anything"));
}

}  // namespace
}  // namespace storage
