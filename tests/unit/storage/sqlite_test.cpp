/*
 * Checks that callers can tell database failures apart by error kind, first on a bare connection
 * and then through a store. The first test provokes a duplicate in a UNIQUE column, a write lock
 * held by a second connection, and a file of 4096 x characters. The second checks that OpenStorage
 * keeps the kind when it prefixes the message, and that an absent user and a closed store give
 * different errors.
 */
#include "storage/sqlite.h"

#include <gtest/gtest.h>

#include "test_util.h"

namespace storage {
namespace {

using testutil::TempDir;
using testutil::TestStore;

// Callers act on what a database error means, not on SQLite's wording.
TEST(SqliteErrors, CarryTheirKind) {
  TempDir dir;
  auto db = Db::Open(dir.file("kinds.db"));
  ASSERT_TRUE(db.Ok());
  ASSERT_TRUE(db->Exec("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT NOT NULL UNIQUE)").Ok());
  ASSERT_TRUE(db->Exec("INSERT INTO t (v) VALUES ('a')").Ok());

  auto dup = db->Exec("INSERT INTO t (v) VALUES ('a')");
  ASSERT_FALSE(dup.Ok());
  EXPECT_EQ(base::KindOf(dup.Err()), base::ErrorKind::kInvalidArgument) << dup.Err().Message();
  // Repeats the duplicate with a bound argument, as ExecArgs must report the same kind as Exec.
  auto dupArgs = db->ExecArgs("INSERT INTO t (v) VALUES (?)", {std::string("a")});
  ASSERT_FALSE(dupArgs.Ok());
  EXPECT_EQ(base::KindOf(dupArgs.Err()), base::ErrorKind::kInvalidArgument);

  // A second connection that holds the write lock: the first cannot write now.
  auto other = Db::Open(dir.file("kinds.db"));
  ASSERT_TRUE(other.Ok());
  // BEGIN IMMEDIATE takes the write lock at once. A plain BEGIN would take it only at its first
  // write, and the insert below would succeed.
  ASSERT_TRUE(other->Exec("BEGIN IMMEDIATE").Ok());
  auto busy = db->Exec("INSERT INTO t (v) VALUES ('b')");
  ASSERT_FALSE(busy.Ok());
  EXPECT_EQ(base::KindOf(busy.Err()), base::ErrorKind::kUnavailable) << busy.Err().Message();
  ASSERT_TRUE(other->Exec("ROLLBACK").Ok());

  // A file that is not a database.
  dir.write("text.db", std::string(4096, 'x'));
  auto text = Db::Open(dir.file("text.db"));
  ASSERT_TRUE(text.Ok());  // SQLite reads the header lazily
  auto notDB = text->Exec("SELECT * FROM sqlite_master");
  ASSERT_FALSE(notDB.Ok());
  EXPECT_EQ(base::KindOf(notDB.Err()), base::ErrorKind::kCorruption) << notDB.Err().Message();
}

TEST(SqliteErrors, KindSurvivesTheStoresWrapping) {
  TempDir dir;
  dir.write("text.db", std::string(4096, 'x'));
  auto bad = OpenStorage(dir.file("text.db"));
  ASSERT_FALSE(bad.Ok());
  EXPECT_EQ(bad.Err().Message(), "open db: file is not a database");
  EXPECT_EQ(base::KindOf(bad.Err()), base::ErrorKind::kCorruption);

  TestStore s;
  auto none = s->GetUserDetail(4242, 60);
  ASSERT_FALSE(none.Ok());
  EXPECT_TRUE(base::IsNotFound(none.Err()));
  ASSERT_TRUE(s->Close().Ok());
  auto closed = s->GetTraceCount();
  ASSERT_FALSE(closed.Ok());
  EXPECT_FALSE(base::IsNotFound(closed.Err()));
}

}  // namespace
}  // namespace storage
