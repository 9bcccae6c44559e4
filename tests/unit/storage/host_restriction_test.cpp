// The domain rule and its two forms: the SQL form lets through exactly the hosts the in-memory
// predicate lets through, and the "domain" substring filter takes its text literally.
#include "storage/host_restriction.h"

#include <gtest/gtest.h>

#include <set>

#include "storage/sqlite.h"

namespace storage {
namespace {

TEST(DomainAdmits, SuffixAtALabelBoundaryOnly) {
  const struct {
    const char* domain;
    const char* host;
    bool want;
  } cases[] = {
      {"example.com", "example.com", true},
      {"example.com", "a.example.com", true},
      {"example.com", "a.b.example.com", true},
      {"example.com", "EXAMPLE.COM", true},            // ASCII case is ignored
      {"Example.Com", "shop.example.COM", true},
      {"example.com", "example.com:8080", true},       // the port is not part of the host
      {"example.com", "a.example.com.:443", true},     // nor a trailing dot
      {"example.com.", "example.com", true},
      {"example.com", "myexample.com", false},         // not at a label boundary
      {"example.com", "example.com.evil.net", false},  // the domain inside another
      {"example.com", "example.co", false},
      {"example.com", "com", false},
      {"example.com", ".example.com", true},           // an empty first label still ends in it
      {"example.com", "", false},
      {"shop.example.com", "example.com", false},      // a sub-domain does not admit its parent
      {"shop.example.com", "x.shop.example.com", true},
      {"%", "example.com", false},                     // no wildcards of any kind
      {"%", "%", true},
      {"_xample.com", "example.com", false},
      {"e", "example.com", false},
      {"com", "example.com", true},
      {"", "example.com", false},                      // an empty name admits nothing
      {"", "", false},
      {"...", "example.com", false},
      {"example.com", "example.com:8080:9", true},     // everything after the first colon
      {"example.com", "[::1]:80", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DomainAdmits(c.domain, c.host), c.want) << c.domain << " / " << c.host;
  }
}

TEST(HostRestriction, SqlAndPredicateAgree) {
  auto db = Db::Open(":memory:");
  ASSERT_TRUE(db.Ok()) << db.Err().Message();
  ASSERT_TRUE(db->Exec("CREATE TABLE h (host TEXT);").Ok());
  const std::vector<std::string> hosts = {
      "shop.example.com", "SHOP.Example.COM:8080", "example.org", "blog.shop.org", "other.net",
      "", "exam", "www.EXAMPLE.com", "myexample.com", "example.com.evil.net", "%", "a_b.org",
      "example.com.", "b\xc3\xa4r.example.com"};
  for (const std::string& h : hosts) {
    ASSERT_TRUE(db->ExecArgs("INSERT INTO h (host) VALUES (?)", {h}).Ok());
  }
  ASSERT_TRUE(db->Exec("INSERT INTO h (host) VALUES (NULL);").Ok());
  const std::vector<std::vector<std::string>> lists = {
      {}, {"example.com"}, {"Shop.example.com"}, {"example.com", "shop.org"}, {"nothing.here"},
      {"exam"}, {"%"}, {"_"}, {""}, {"x' OR '1'='1"}};
  for (const auto& allowed : lists) {
    const HostRestriction r{allowed};
    std::string fragment;
    std::vector<SqlValue> args;
    r.AppendSql("host", &fragment, &args);
    std::multiset<std::string> by_sql, by_predicate;
    ASSERT_TRUE(EachRow(*db, "SELECT host FROM h WHERE host IS NOT NULL" + fragment, args,
                        [&](const Stmt& st) { by_sql.insert(st.Text(0)); })
                    .Ok());
    for (const std::string& h : hosts) {
      if (r.Allows(h)) by_predicate.insert(h);
    }
    EXPECT_EQ(by_sql, by_predicate) << "allowed: " << ::testing::PrintToString(allowed);
    EXPECT_EQ(r.Restricted(), !allowed.empty());
    // A NULL host never passes a restriction.
    auto nulls = db->QueryInt("SELECT COUNT(*) FROM h WHERE host IS NULL" + fragment, args);
    ASSERT_TRUE(nulls.Ok()) << nulls.Err().Message();
    EXPECT_EQ(*nulls, r.Restricted() ? 0 : 1);
  }
  // A named domain passes the same rule as a host.
  const HostRestriction r{{"example.com"}};
  EXPECT_TRUE(r.Allows("shop.example.com"));
  EXPECT_FALSE(r.Allows("e"));
  EXPECT_FALSE(r.Allows("com"));
  EXPECT_TRUE(HostRestriction{}.Allows("anything"));
}

TEST(AppendContains, FindsTheTextLiterally) {
  auto db = Db::Open(":memory:");
  ASSERT_TRUE(db.Ok()) << db.Err().Message();
  ASSERT_TRUE(db->Exec("CREATE TABLE h (host TEXT);").Ok());
  const std::vector<std::string> hosts = {"example.com", "EXAMPLE.org", "a%b.net", "a_b.net",
                                          "axb.net", "back\\slash.net", "backslash.net"};
  for (const std::string& h : hosts) {
    ASSERT_TRUE(db->ExecArgs("INSERT INTO h (host) VALUES (?)", {h}).Ok());
  }
  const struct {
    std::string text;
    std::set<std::string> want;
  } cases[] = {
      {"", {hosts.begin(), hosts.end()}},  // no filter
      {"example", {"example.com", "EXAMPLE.org"}},
      {"%", {"a%b.net"}},
      {"a_b", {"a_b.net"}},
      {"\\", {"back\\slash.net"}},
      {"k\\s", {"back\\slash.net"}},
      {"%%", {}},
  };
  for (const auto& c : cases) {
    std::string sql = "SELECT host FROM h WHERE 1=1";
    std::vector<SqlValue> args;
    AppendContains("host", c.text, &sql, &args);
    std::set<std::string> got;
    ASSERT_TRUE(EachRow(*db, sql, args, [&](const Stmt& st) { got.insert(st.Text(0)); }).Ok());
    EXPECT_EQ(got, c.want) << "text: " << c.text;
  }
}

}  // namespace
}  // namespace storage
