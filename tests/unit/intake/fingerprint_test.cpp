/*
 * Checks FingerprintSQL, which reduces a query to its shape so that queries differing only in
 * their values compare equal. A table of input and expected output covers the rewriting rules:
 * numbers and single-quoted strings become ?, runs of whitespace shrink to one space, and letter
 * case stays. Two further tests cover bytes that are not plain text and a query of 100000 rows.
 * The tests share no state and can run in any order.
 */
#include "intake/fingerprint.h"

#include <gtest/gtest.h>

namespace intake {
namespace {

// In table12 the 1 follows a letter and stays, but the 2 follows a digit and becomes ?, giving
// table1?.
TEST(FingerprintSQL, Examples) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"SELECT * FROM wp_posts WHERE ID = 42", "SELECT * FROM wp_posts WHERE ID = ?"},
      {"SELECT option_value FROM wp_options WHERE option_name = 'siteurl' LIMIT 1",
       "SELECT option_value FROM wp_options WHERE option_name = ? LIMIT ?"},
      {"select *\n\tfrom t\n  where a in (1, 2, 3) and b = 'x'",
       "select * from t where a in (?) and b = ?"},
      {"UPDATE t SET v = -1.5e3 WHERE id IN(SELECT id FROM u WHERE k = 'a''b')",
       "UPDATE t SET v = -? WHERE id IN(?)"},
      // Any word ending in "in" before "(" collapses its parentheses.
      {"SELECT MIN(price), COUNT(*) FROM orders JOIN (SELECT 1) x",
       "SELECT MIN(?), COUNT(*) FROM orders JOIN (?) x"},
      // Only the byte before a digit decides whether it belongs to an identifier.
      {"SELECT * FROM table12 WHERE col_2 = 7", "SELECT * FROM table1? WHERE col_2 = ?"},
      {"SELECT * FROM `wp_12_posts` WHERE a = \"x  1\"",
       "SELECT * FROM `wp_12_posts` WHERE a = \"x 1\""},
      {"SELECT * FROM wp_12_posts", "SELECT * FROM wp_1?_posts"},
      {"SELECT 0x1F, 0XAB", "SELECT ?, ?"},
      {"SELECT 'it\\'s', .5, a.b", "SELECT ?, ?, a.b"},
      {"SELECT 1 -- comment 5", "SELECT ? -- comment ?"},
      {" \t\n ", ""},
      {"", ""},
      // Unterminated literals and quotes run to the end of the input.
      {"SELECT 'abc", "SELECT ?"},
      {"SELECT \"abc", "SELECT \"abc"},
      {"SELECT 'a\\", "SELECT ?"},
      // An unbalanced IN list swallows the rest.
      {"x IN (1, (2", "x IN (?)"},
      {"  SELECT   1  ", "SELECT ?"},
      {"a IN  (1)", "a IN (?)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FingerprintSQL(c.in), c.want) << "input: " << c.in;
  }
}

TEST(FingerprintSQL, KeepsArbitraryBytes) {
  // The explicit length, less the terminator, keeps the embedded zero bytes; building from the
  // pointer alone would stop at the first one.
  static const char in[] = "SELECT \"a\0b\" FROM t WHERE x = '\0'";
  static const char want[] = "SELECT \"a\0b\" FROM t WHERE x = ?";
  EXPECT_EQ(FingerprintSQL(std::string(in, sizeof in - 1)), std::string(want, sizeof want - 1));
  EXPECT_EQ(FingerprintSQL("SELECT \xff\xfe FROM t"), "SELECT \xff\xfe FROM t");
}

TEST(FingerprintSQL, LongQueryInOnePass) {
  std::string sql = "INSERT INTO t VALUES ";
  for (int i = 0; i < 100000; i++) sql += "(" + std::to_string(i) + ", 'v'),";
  sql.pop_back();
  const std::string fp = FingerprintSQL(sql);
  EXPECT_EQ(fp.substr(0, 28), "INSERT INTO t VALUES (?, ?),");
  // The prefix is 21 bytes, each "(?, ?)," is 7, and the last comma was popped.
  EXPECT_EQ(fp.size(), 21 + 100000 * 7 - 1);
}

}  // namespace
}  // namespace intake
