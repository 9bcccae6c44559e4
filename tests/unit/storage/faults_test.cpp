// Storage under faults that pass: a full file system, another process's write lock, a file
// that cannot be written. A batch that meets one is not committed at all and goes in whole
// once the fault clears; a store that cannot write at all does not open.
#include <errno.h>
#include <linux/capability.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "test_util.h"

namespace storage {
namespace {

using testutil::LogCapture;
using testutil::makeTrace;
using testutil::TempDir;

// n traces of about 3 KB each whose ids start with prefix.
std::vector<intake::Trace> batchOf(const std::string& prefix, int n) {
  std::vector<intake::Trace> out;
  for (int i = 0; i < n; i++) {
    intake::Trace t = makeTrace(prefix + std::to_string(i), 1700000000 + i, "h", 10);
    t.Queries = {{"SELECT '" + std::string(3000, 'x') + prefix + std::to_string(i) + "'", 1, 0,
                  0, 0, {}}};
    out.push_back(std::move(t));
  }
  return out;
}

int64_t countPrefix(Storage& s, const std::string& prefix) {
  return s.WithConnection([&](Db& db) {
    return db.QueryInt("SELECT COUNT(*) FROM traces WHERE vembra_id LIKE ?", {prefix + "%"})
        .Value();
  });
}

// A tmpfs of the given size mounted over dir while alive; needs root.
class SmallFs {
 public:
  SmallFs(const std::string& dir, const std::string& size) : dir_(dir) {
    const std::string opts = "size=" + size + ",mode=0700";
    if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, opts.c_str()) == 0) {
      mounted_ = true;
    } else {
      why_ = base::ErrnoText(errno);
    }
  }
  ~SmallFs() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  bool Mounted() const { return mounted_; }
  const std::string& Why() const { return why_; }
  bool Remount(bool read_only) {
    const unsigned long flags = MS_REMOUNT | (read_only ? MS_RDONLY : 0);
    return ::mount(nullptr, dir_.c_str(), nullptr, flags, nullptr) == 0;
  }

 private:
  std::string dir_;
  bool mounted_ = false;
  std::string why_;
};

#define SKIP_UNLESS_MOUNTED(fs)                                                             \
  if (!(fs).Mounted())                                                                      \
  GTEST_SKIP() << "needs root to mount a small tmpfs (" << (fs).Why() << "); not run as uid " \
               << ::getuid()

TEST(StorageFaults, DiskFullKeepsTheWholeBatchUntilSpaceIsFreed) {
  TempDir dir;
  SmallFs fs(dir.path(), "2m");
  SKIP_UNLESS_MOUNTED(fs);
  // Space to give back once the file system is full.
  testsupport::WriteFile(dir.file("ballast"), std::string(768 * 1024, 'b'));
  auto st = OpenStorage(dir.file("traces.db"));
  ASSERT_TRUE(st.Ok()) << st.Err().Message();
  Storage& s = **st;

  LogCapture log;
  int64_t stored = 0;
  std::vector<intake::Trace> failed;
  std::string failed_prefix;
  for (int i = 0; i < 200 && failed.empty(); i++) {
    const std::string prefix = "b" + std::to_string(i) + "-";
    auto batch = batchOf(prefix, 20);
    auto r = s.StoreBatch(batch);
    if (r.Ok()) {
      ASSERT_EQ(*r, 20);
      stored += *r;
      continue;
    }
    EXPECT_EQ(base::KindOf(r.Err()), base::ErrorKind::kUnavailable) << r.Err().Message();
    failed = std::move(batch);
    failed_prefix = prefix;
  }
  ASSERT_FALSE(failed.empty()) << "the file system never filled up";
  EXPECT_GT(stored, 0);
  EXPECT_EQ(*s.GetTraceCount(), stored);  // nothing of the failed batch was committed
  EXPECT_EQ(countPrefix(s, failed_prefix), 0);
  // The caller keeps the batch: no per-trace warning, nothing counted as lost.
  EXPECT_EQ(log.Text().find("Warning: failed to store trace"), std::string::npos) << log.Text();

  ASSERT_EQ(::unlink(dir.file("ballast").c_str()), 0);
  auto again = s.StoreBatch(failed);
  ASSERT_TRUE(again.Ok()) << again.Err().Message();
  EXPECT_EQ(*again, 20);
  EXPECT_EQ(countPrefix(s, failed_prefix), 20);
  EXPECT_EQ(*s.GetTraceCount(), stored + 20);
  ASSERT_TRUE(s.Close().Ok());
}

TEST(StorageFaults, WriteLockOfAnotherConnectionKeepsTheBatchUntilReleased) {
  testutil::TestStore s;
  StorageOptions opts;
  opts.busy_timeout_ms = 50;  // the lock is held far longer than the store waits
  auto st = OpenStorage(s.path, opts);
  ASSERT_TRUE(st.Ok()) << st.Err().Message();
  Storage& store = **st;
  ASSERT_EQ(store.StoreBatch(batchOf("a", 3)).Value(), 3);

  Db other = s.raw();
  ASSERT_TRUE(other.Exec("BEGIN IMMEDIATE").Ok());
  const auto batch = batchOf("locked", 5);
  auto r = store.StoreBatch(batch);
  ASSERT_FALSE(r.Ok());
  EXPECT_EQ(base::KindOf(r.Err()), base::ErrorKind::kUnavailable) << r.Err().Message();
  EXPECT_NE(r.Err().Message().find("locked"), std::string::npos) << r.Err().Message();
  ASSERT_TRUE(other.Exec("ROLLBACK").Ok());

  EXPECT_EQ(countPrefix(store, "locked"), 0);
  auto again = store.StoreBatch(batch);
  ASSERT_TRUE(again.Ok()) << again.Err().Message();
  EXPECT_EQ(*again, 5);
  EXPECT_EQ(*store.GetTraceCount(), 8);
}

// The database file deleted, or replaced by another one, under the open store: the next check
// (or write) says so once, opens the path again and writes there, the read connections too.
TEST(StorageFileLoss, DeletedOrReplacedFileIsOpenedAgain) {
  for (const bool replace : {false, true}) {
    SCOPED_TRACE(replace ? "replaced" : "deleted");
    testutil::TestStore s;
    ASSERT_TRUE(s->OpenReadPool(s.path, 2).Ok());
    ASSERT_EQ(s->StoreBatch(batchOf("old", 4)).Value(), 4);
    EXPECT_TRUE(s->CheckFile().Ok());
    EXPECT_FALSE(s->FileNotice());

    for (const char* suffix : {"", "-wal", "-shm"}) std::remove((s.path + suffix).c_str());
    if (replace) {
      // Another database, with one trace of its own, moved into place.
      const std::string other = s.dir.file("db/other.db");
      {
        auto o = OpenStorage(other);
        ASSERT_TRUE(o.Ok());
        ASSERT_EQ((*o)->StoreBatch(batchOf("theirs", 1)).Value(), 1);
      }
      ASSERT_EQ(std::rename(other.c_str(), s.path.c_str()), 0);
    }
    LogCapture log;
    ASSERT_TRUE(s->CheckFile().Ok());
    ASSERT_TRUE(s->CheckFile().Ok());
    const std::string what = replace ? "replaced" : "deleted";
    EXPECT_EQ(log.Lines(),
              (std::vector<std::string>{
                  "⚠️  Database file " + s.path + " was " + what +
                      " while open — opening the path again; traces stored in the old file are "
                      "not in the new one",
                  "✅ Database " + s.path + " opened again"}));
    EXPECT_EQ(s->FileNotice().value_or(""),
              "database file " + s.path + " was " + what + " while open and opened again");

    ASSERT_EQ(s->StoreBatch(batchOf("new", 3)).Value(), 3);
    const int64_t theirs = replace ? 1 : 0;
    auto n = s->WithReadConnection([](Db& db) { return db.QueryInt("SELECT COUNT(*) FROM traces"); });
    EXPECT_EQ(n.Value(), 3 + theirs);
    EXPECT_EQ(countPrefix(*s, "old"), 0);
    ASSERT_TRUE(s->Close().Ok());
    auto reopened = OpenStorage(s.path);
    ASSERT_TRUE(reopened.Ok());
    EXPECT_EQ((*reopened)->GetTraceCount().Value(), 3 + theirs);
  }
}

// A write notices the loss by itself, before it writes into a file nobody will read again.
TEST(StorageFileLoss, WriteAfterDeletionGoesToThePath) {
  testutil::TestStore s;
  ASSERT_EQ(s->StoreBatch(batchOf("a", 2)).Value(), 2);
  std::remove(s.path.c_str());
  LogCapture log;
  ASSERT_EQ(s->StoreBatch(batchOf("b", 5)).Value(), 5);
  EXPECT_NE(log.Text().find("was deleted while open"), std::string::npos) << log.Text();
  ASSERT_TRUE(s->Close().Ok());
  auto reopened = OpenStorage(s.path);
  ASSERT_TRUE(reopened.Ok());
  EXPECT_EQ((*reopened)->GetTraceCount().Value(), 5);
}

// A copy of the files taken while commits sat in the write-ahead log (as after a crash): the
// next open replays them and SQLite's notice of it is in the log.
TEST(StorageFileLoss, RecoveredWriteAheadLogIsLogged) {
  testutil::TestStore s;
  ASSERT_EQ(s->StoreBatch(batchOf("a", 6)).Value(), 6);
  const std::string copy = s.dir.file("db/copy.db");
  std::filesystem::copy_file(s.path, copy);
  std::filesystem::copy_file(s.path + "-wal", copy + "-wal");
  LogCapture log;
  auto opened = OpenStorage(copy);
  ASSERT_TRUE(opened.Ok()) << opened.Err().Message();
  EXPECT_EQ((*opened)->GetTraceCount().Value(), 6);
  EXPECT_NE(log.Text().find("SQLite: recovered "), std::string::npos) << log.Text();
  EXPECT_NE(log.Text().find(" frames from WAL file " + copy + "-wal"), std::string::npos)
      << log.Text();
}

// A database on a file system mounted read-only (a bind mount of its directory here).
TEST(OpenStorage, RefusesADatabaseOnAReadOnlyFileSystem) {
  TempDir dir;
  SmallFs fs(dir.path(), "8m");
  SKIP_UNLESS_MOUNTED(fs);
  {
    auto st = OpenStorage(dir.file("traces.db"));
    ASSERT_TRUE(st.Ok()) << st.Err().Message();
    ASSERT_EQ((*st)->StoreBatch(batchOf("a", 3)).Value(), 3);
  }
  ASSERT_TRUE(fs.Remount(true)) << base::ErrnoText(errno);
  auto ro = OpenStorage(dir.file("traces.db"));
  ASSERT_FALSE(ro.Ok()) << "opened a store that cannot write";
  EXPECT_EQ(ro.Err().Message().rfind("open db: ", 0), 0u) << ro.Err().Message();
  EXPECT_EQ(base::KindOf(ro.Err()), base::ErrorKind::kUnavailable) << ro.Err().Message();
  ASSERT_TRUE(fs.Remount(false));
}

TEST(KindOfResultCode, TransientConditionsAreUnavailableAndRefusedValuesInvalid) {
  struct Case {
    int rc;
    base::ErrorKind want;
  } cases[] = {
      {5 /* BUSY */, base::ErrorKind::kUnavailable},
      {6 /* LOCKED */, base::ErrorKind::kUnavailable},
      {13 /* FULL */, base::ErrorKind::kUnavailable},
      {10 /* IOERR */, base::ErrorKind::kUnavailable},
      {10 | (4 << 8) /* IOERR_FSYNC */, base::ErrorKind::kUnavailable},
      {8 /* READONLY */, base::ErrorKind::kUnavailable},
      {8 | (4 << 8) /* READONLY_DBMOVED */, base::ErrorKind::kUnavailable},
      {14 /* CANTOPEN */, base::ErrorKind::kUnavailable},
      {11 /* CORRUPT */, base::ErrorKind::kCorruption},
      {26 /* NOTADB */, base::ErrorKind::kCorruption},
      {19 /* CONSTRAINT */, base::ErrorKind::kInvalidArgument},
      {1 /* ERROR */, base::ErrorKind::kUnknown},
      {18 /* TOOBIG */, base::ErrorKind::kInvalidArgument},
  };
  for (const Case& tc : cases) EXPECT_EQ(KindOfResultCode(tc.rc), tc.want) << tc.rc;
}

// Root writes read-only files regardless of their mode; without CAP_DAC_OVERRIDE in the
// calling thread (where SQLite opens its files) the modes apply to root as to anyone.
class FileModesApply {
 public:
  FileModesApply() {
    if (::geteuid() != 0) {
      active_ = true;
      return;
    }
    hdr_.version = _LINUX_CAPABILITY_VERSION_3;
    hdr_.pid = 0;
    if (::syscall(SYS_capget, &hdr_, saved_) != 0) return;
    __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
    reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH) |
                              (1u << CAP_FOWNER));
    if (::syscall(SYS_capset, &hdr_, reduced) != 0) return;
    dropped_ = true;
    active_ = true;
  }
  ~FileModesApply() {
    if (dropped_) ::syscall(SYS_capset, &hdr_, saved_);
  }
  bool Active() const { return active_; }

 private:
  __user_cap_header_struct hdr_{};
  __user_cap_data_struct saved_[2]{};
  bool dropped_ = false;
  bool active_ = false;
};

TEST(OpenStorage, RefusesADatabaseItCannotWrite) {
  struct Case {
    const char* name;
    mode_t file_mode, dir_mode;
    bool file_exists;
  } cases[] = {
      {"read-only file", 0444, 0755, true},
      {"read-only directory, file present", 0644, 0555, true},
      {"read-only directory, no file", 0644, 0555, false},
  };
  for (const Case& tc : cases) {
    TempDir dir;
    const std::string db_dir = dir.file("db");
    const std::string path = db_dir + "/traces.db";
    ASSERT_EQ(::mkdir(db_dir.c_str(), 0755), 0);
    if (tc.file_exists) {
      auto st = OpenStorage(path);
      ASSERT_TRUE(st.Ok()) << st.Err().Message();
      ASSERT_EQ((*st)->StoreBatch(batchOf("a", 1)).Value(), 1);
      ASSERT_TRUE((*st)->Close().Ok());
      ASSERT_EQ(::chmod(path.c_str(), tc.file_mode), 0);
    }
    ASSERT_EQ(::chmod(db_dir.c_str(), tc.dir_mode), 0);
    {
      FileModesApply modes;
      if (!modes.Active()) GTEST_SKIP() << "cannot drop CAP_DAC_OVERRIDE to test file modes";
      auto st = OpenStorage(path);
      ASSERT_FALSE(st.Ok()) << tc.name << ": opened a store that cannot write";
      EXPECT_EQ(st.Err().Message().rfind("open db: ", 0), 0u) << tc.name << ": "
                                                             << st.Err().Message();
    }
    ::chmod(db_dir.c_str(), 0755);
  }
}

}  // namespace
}  // namespace storage
