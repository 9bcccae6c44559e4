// Helpers for the storage tests: temp dirs, captured log output, small traces, raw queries.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/log.h"
#include "intake/trace.h"
#include "storage/sqlite.h"
#include "storage/storage.h"
#include "log_capture.h"
#include "temp_dir.h"

namespace storage::testutil {

// A scratch directory whose write() also makes the parent directories of the file.
class TempDir : public testsupport::TempDir {
 public:
  std::string file(const std::string& name) const { return File(name); }
  void write(const std::string& name, const std::string& content) const {
    std::filesystem::create_directories(std::filesystem::path(File(name)).parent_path());
    testsupport::WriteFile(File(name), content);
  }
};

using testsupport::LogCapture;

inline const char* kPasswd =
    "root:x:0:0:root:/root:/bin/bash\n"
    "www-data:x:33:33:www-data:/var/www:/usr/sbin/nologin\n"
    "alice:x:1001:1001::/home/alice:/bin/bash\n"
    "bob:x:1002:1002::/home/bob:/bin/bash\n"
    "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n";

// A clock whose wall time is what fn returns (for tests that set "now" as a plain number);
// monotonic time and waits are the real clock's.
class FuncClock : public base::Clock {
 public:
  explicit FuncClock(std::function<int64_t()> fn) : fn_(std::move(fn)) {}
  WallTime Now() const override { return WallTime(std::chrono::seconds(fn_())); }
  MonoTime Monotonic() const override { return base::RealClock().Monotonic(); }
  bool WaitUntil(std::stop_token st, MonoTime deadline) const override {
    return base::RealClock().WaitUntil(st, deadline);
  }

 private:
  std::function<int64_t()> fn_;
};

// A store in a fresh temp dir with a fixture password file; fails the test when it cannot open.
struct TestStore {
  TempDir dir;
  std::string path = dir.file("db/traces.db");
  std::unique_ptr<FuncClock> clock;
  std::unique_ptr<Storage> store;

  // now, when given, is the store's wall clock in Unix seconds.
  explicit TestStore(std::function<int64_t()> now = {}, int64_t purge_chunk = 0) {
    dir.write("passwd", kPasswd);
    StorageOptions opts;
    opts.passwd_path = dir.file("passwd");
    if (now) {
      clock = std::make_unique<FuncClock>(std::move(now));
      opts.clock = clock.get();
    }
    if (purge_chunk > 0) opts.purge_chunk = purge_chunk;
    auto st = OpenStorage(path, opts);
    if (!st) ADD_FAILURE() << st.Err().Message();
    else store = std::move(*st);
  }
  Storage& operator*() { return *store; }
  Storage* operator->() { return store.get(); }

  // A second, independent connection to the same file, as another process would have.
  Db raw() const {
    auto db = Db::Open(path);
    EXPECT_TRUE(db.Ok());
    return std::move(*db);
  }
  int64_t count(const std::string& sql) const {
    Db db = raw();
    auto n = db.QueryInt(sql);
    EXPECT_TRUE(n.Ok()) << sql << ": " << (n.Ok() ? "" : n.Err().Message());
    return n.Ok() ? *n : -1;
  }
};

inline intake::Trace makeTrace(std::string id, int64_t ts, std::string host, double ms) {
  intake::Trace t;
  t.ID = std::move(id);
  t.Ts = ts;
  t.UID = 1001;
  t.PID = 4242;
  t.Host = std::move(host);
  t.Method = "GET";
  t.URI = "/";
  t.Status = 200;
  t.DurationMs = ms;
  t.Level = "summary";
  return t;
}

}  // namespace storage::testutil
