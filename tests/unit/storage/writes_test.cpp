/*
 * Exercises the write side of the storage code against a real SQLite database: traces with their
 * child rows, slow query totals, batches, ingest keys, locking and closing. Each test builds a
 * TestStore, writes through it, and reads back either through the store or with SQL of its own
 * through raw() and count(). The raw handle also plays the outside world: it adds a trigger,
 * replaces a table, holds the write lock or inserts a row. fullTrace supplies the richly filled
 * trace for the round trip, while the other tests start from makeTrace and set only what they
 * check.
 */
#include <gtest/gtest.h>

#include <thread>

#include "test_util.h"

namespace storage {
namespace {

using testutil::LogCapture;
using testutil::makeTrace;
using testutil::TestStore;

// The texts and timings differ from one another, so a column bound to the wrong field shows up as
// a mismatch. UID and PID are left as makeTrace sets them; the round trip expects 1001 and 4242.
intake::Trace fullTrace() {
  intake::Trace t = makeTrace("abc123", 1700000000, "shop.example.com", 123.5);
  t.Method = "POST";
  t.URI = "/cart?id=5";
  t.URIFp = "/cart?id=?";
  t.Status = 502;
  t.CPUUserMs = 10.25;
  t.CPUSysMs = 2.5;
  t.MemoryMB = 12.75;
  t.WP = 1;
  t.App = "wordpress";
  t.Profiled = 1;
  t.N1 = 1;
  t.Level = "full";
  t.PhpVer = "8.2.7";
  t.DBCount = 2;
  t.DBMs = 7.5;
  t.HTTPCount = 1;
  t.HTTPMs = 40;
  t.FileCount = 0;
  t.RedisMs = 1.5;  // RedisCount absent
  t.Marks = {{"boot", 1.5}, {"render", 99}};
  t.Errors = {{"E_WARNING", "Undefined index: x", 12}};
  // The values run SQL, duration, offset, rows, source, backtrace: this query took 5 ms at offset
  // 20. The second query has another source and no frames, so both forms of those columns get
  // written.
  t.Queries = {{"SELECT * FROM wp_posts WHERE ID = 42", 5, 20, 1, 1, {{"index.php", 10}}},
               {"SELECT 1", 2.5, 30, 0, 0, {}}};
  t.HTTPCalls = {{"https://api.example.com/x", 40, 201, 50, {{"a.php", 3}, {"b.php", 4}}}};
  t.Components = {{"plugins/akismet", 12.5, 12500000, 2000000, 3, 10.1},
                  {"themes/twenty", 4, 0, 0, 1, 3.2}};
  return t;
}

TEST(StoreTrace, RoundTripOfEveryColumn) {
  TestStore s;
  ASSERT_TRUE(s->StoreTrace(fullTrace()).Ok());

  Db db = s.raw();
  // Naming the columns here, instead of reading through the store, keeps a pair swapped in both
  // its writer and its reader from cancelling out.
  auto st = db.Prepare(
      "SELECT vembra_id, timestamp, uid, pid, host, method, uri, uri_fingerprint, status, "
      "duration_ms, cpu_user_ms, cpu_sys_ms, memory_peak_mb, db_count, db_ms, http_count, "
      "http_ms, file_count, file_ms, redis_count, redis_ms, wp, n_plus_one, trace_level, "
      "mark_count, error_count, components_json, username, php_version, profiled, app, "
      "created_at IS NOT NULL FROM traces");
  ASSERT_TRUE(*st->Step());
  EXPECT_EQ(st->Text(0), "abc123");
  EXPECT_EQ(st->Int(1), 1700000000);
  EXPECT_EQ(st->Int(2), 1001);
  EXPECT_EQ(st->Int(3), 4242);
  EXPECT_EQ(st->Text(4), "shop.example.com");
  EXPECT_EQ(st->Text(5), "POST");
  EXPECT_EQ(st->Text(6), "/cart?id=5");
  EXPECT_EQ(st->Text(7), "/cart?id=?");
  EXPECT_EQ(st->Int(8), 502);
  EXPECT_EQ(st->Double(9), 123.5);
  EXPECT_EQ(st->Double(10), 10.25);
  EXPECT_EQ(st->Double(11), 2.5);
  EXPECT_EQ(st->Double(12), 12.75);
  EXPECT_EQ(st->Int(13), 2);
  EXPECT_EQ(st->Double(14), 7.5);
  EXPECT_EQ(st->Int(15), 1);
  EXPECT_EQ(st->Double(16), 40);
  EXPECT_EQ(st->Int(17), 0);
  EXPECT_EQ(st->Double(18), 0);
  EXPECT_EQ(st->Int(19), 0);  // absent count
  EXPECT_EQ(st->Double(20), 1.5);
  EXPECT_EQ(st->Int(21), 1);
  EXPECT_EQ(st->Int(22), 1);
  EXPECT_EQ(st->Text(23), "full");
  EXPECT_EQ(st->Int(24), 2);
  EXPECT_EQ(st->Int(25), 1);
  // Compared as exact text, so key order and number format matter. The second component has zero
  // incl_ns and self_ns, and those keys are left out rather than written as 0.
  EXPECT_EQ(st->Text(26),
            R"([{"name":"plugins/akismet","ms":12.5,"incl_ns":12500000,"self_ns":2000000,"calls":3,"pct":10.1},)"
            R"({"name":"themes/twenty","ms":4,"calls":1,"pct":3.2}])");
  // Derived from uid 1001; DerivedValues shows the form used for a uid that has no name.
  EXPECT_EQ(st->Text(27), "alice");
  EXPECT_EQ(st->Text(28), "8.2.7");
  EXPECT_EQ(st->Int(29), 1);
  EXPECT_EQ(st->Text(30), "wordpress");
  EXPECT_EQ(st->Int(31), 1);

  auto q = db.Prepare("SELECT trace_id, sql_text, sql_fingerprint, duration_ms, offset_ms, "
                      "affected_rows, source, backtrace FROM queries ORDER BY id");
  ASSERT_TRUE(*q->Step());
  // Child rows link to the integer id of the trace row, 1 in a fresh database, not to the text id
  // abc123.
  EXPECT_EQ(q->Int(0), 1);
  EXPECT_EQ(q->Text(1), "SELECT * FROM wp_posts WHERE ID = 42");
  EXPECT_EQ(q->Text(2), "SELECT * FROM wp_posts WHERE ID = ?");
  EXPECT_EQ(q->Double(3), 5);
  EXPECT_EQ(q->Double(4), 20);
  EXPECT_EQ(q->Int(5), 1);
  // Source is stored as a name: 1 becomes pdo, and the 0 of the next row becomes mysqli.
  EXPECT_EQ(q->Text(6), "pdo");
  EXPECT_EQ(q->Text(7), R"([{"f":"index.php","l":10}])");
  ASSERT_TRUE(*q->Step());
  EXPECT_EQ(q->Text(6), "mysqli");
  // A query without frames stores an empty text, whereas a trace without components stores [].
  EXPECT_EQ(q->Text(7), "");
  EXPECT_FALSE(*q->Step());

  auto h = db.Prepare("SELECT trace_id, url, duration_ms, offset_ms, status, backtrace FROM http_calls");
  ASSERT_TRUE(*h->Step());
  EXPECT_EQ(h->Text(1), "https://api.example.com/x");
  EXPECT_EQ(h->Double(2), 40);
  EXPECT_EQ(h->Double(3), 50);
  EXPECT_EQ(h->Int(4), 201);
  EXPECT_EQ(h->Text(5), R"([{"f":"a.php","l":3},{"f":"b.php","l":4}])");

  auto m = db.Prepare("SELECT name, offset_ms FROM marks ORDER BY id");
  ASSERT_TRUE(*m->Step());
  EXPECT_EQ(m->Text(0), "boot");
  EXPECT_EQ(m->Double(1), 1.5);
  auto e = db.Prepare("SELECT error_type, message, offset_ms FROM errors");
  ASSERT_TRUE(*e->Step());
  EXPECT_EQ(e->Text(0), "E_WARNING");
  EXPECT_EQ(e->Text(1), "Undefined index: x");
  EXPECT_EQ(e->Double(2), 12);
}

// Covers what StoreTrace puts in a row when the trace has little to offer: a name made from the
// uid, an app of "-" stored as empty, the URI standing as its own fingerprint, and zeros or [] for
// lists that are empty.
TEST(StoreTrace, DerivedValues) {
  TestStore s;
  intake::Trace bare = makeTrace("bare", 1, "h", 1);
  bare.UID = 4321;  // not in the password file
  bare.App = "-";
  bare.URI = "/raw";
  bare.Level = "";
  bare.DBMs = 3.5;  // DBCount absent
  ASSERT_TRUE(s->StoreTrace(bare).Ok());
  Db db = s.raw();
  auto st = db.Prepare("SELECT username, app, uri_fingerprint, trace_level, db_count, db_ms, "
                       "components_json, mark_count, error_count FROM traces");
  ASSERT_TRUE(*st->Step());
  EXPECT_EQ(st->Text(0), "uid:4321");
  EXPECT_EQ(st->Text(1), "");
  EXPECT_EQ(st->Text(2), "/raw");
  EXPECT_EQ(st->Text(3), "");
  // The absent count becomes 0 without clearing its time, which stays 3.5.
  EXPECT_EQ(st->Int(4), 0);
  EXPECT_EQ(st->Double(5), 3.5);
  EXPECT_EQ(st->Text(6), "[]");
  EXPECT_EQ(st->Int(7), 0);
  EXPECT_EQ(st->Int(8), 0);
  // Empty lists must add no child rows, and a trace without queries must not create a slow query
  // total either.
  for (const char* table : {"queries", "http_calls", "marks", "errors", "slow_queries"}) {
    EXPECT_EQ(s.count(std::string("SELECT COUNT(*) FROM ") + table), 0) << table;
  }
}

TEST(StoreTrace, AnyBytesComeBackUnchanged) {
  TestStore s;
  static const char raw[] = "a\0b'\"); DROP TABLE traces; --";
  // Passing the length keeps the NUL after the a, where a conversion from a plain C string would
  // stop. The -1 drops the terminator that sizeof includes.
  const std::string nul(raw, sizeof raw - 1);
  // Invalid UTF-8 in two ways: 0xC3 needs a continuation byte but a space follows, and 0xFF and
  // 0xFE never occur in UTF-8.
  const std::string bad_utf8 = "caf\xc3 \xff\xfe end";
  std::string huge = "SELECT '";
  // One mebibyte of x, so the whole statement is 8 + 1048576 + 8 bytes long.
  huge.append(1 << 20, 'x');
  huge += "' FROM t";

  intake::Trace t = makeTrace(nul, 5, bad_utf8, 1);
  t.URI = bad_utf8;
  // The durations 9 and 1 fix the order of the rows checked at the end, since GetSlowQueries puts
  // the higher average first.
  t.Queries = {{huge, 9, 0, 0, 0, {}}, {nul, 1, 0, 0, 0, {}}};
  t.Marks = {{nul, 1}};
  t.Errors = {{bad_utf8, nul, 2}};
  ASSERT_TRUE(s->StoreTrace(t).Ok());

  Db db = s.raw();
  auto tr = db.Prepare("SELECT vembra_id, host, uri FROM traces");
  ASSERT_TRUE(*tr->Step());
  EXPECT_EQ(tr->Text(0), nul);
  EXPECT_EQ(tr->Text(1), bad_utf8);
  EXPECT_EQ(tr->Text(2), bad_utf8);
  auto q = db.Prepare("SELECT sql_text FROM queries ORDER BY id");
  ASSERT_TRUE(*q->Step());
  EXPECT_EQ(q->Text(0), huge);
  ASSERT_TRUE(*q->Step());
  EXPECT_EQ(q->Text(0), nul);
  // The table still exists and has its one row, so the DROP TABLE inside the id was kept as data
  // and did not run.
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM traces"), 1);

  auto slow = s->GetSlowQueries(10);
  ASSERT_TRUE(slow.Ok());
  ASSERT_EQ(slow->size(), 2u);
  EXPECT_EQ((*slow)[0].SampleSQL, huge);
  // The whole quoted literal, however long, collapses to a single ?, while the sample keeps the
  // full text.
  EXPECT_EQ((*slow)[0].Fingerprint, "SELECT ? FROM t");
  EXPECT_EQ((*slow)[0].Host, bad_utf8);
  EXPECT_EQ((*slow)[1].SampleSQL, nul);
}

TEST(StoreTrace, SlowQueryTotals) {
  TestStore s;
  // The traces share the id q, which StoreTrace accepts, and differ in host, literal, duration and
  // timestamp.
  auto withQuery = [](const std::string& host, const std::string& sql, double ms, int64_t ts) {
    intake::Trace t = makeTrace("q", ts, host, 50);
    t.Queries = {{sql, ms, 0, 0, 0, {}}};
    return t;
  };
  // The three statements on host a have one fingerprint and add up in one row: 10 + 30 + 20 = 60
  // ms over 3 runs, average 20, maximum 30. Their timestamps run 100, 200, 150, so the last one
  // written and the largest are different values.
  ASSERT_TRUE(s->StoreTrace(withQuery("a", "SELECT * FROM t WHERE id = 1", 10, 100)).Ok());
  ASSERT_TRUE(s->StoreTrace(withQuery("a", "SELECT * FROM t WHERE id = 2", 30, 200)).Ok());
  ASSERT_TRUE(s->StoreTrace(withQuery("a", "SELECT * FROM t WHERE id = 3", 20, 150)).Ok());
  // The same fingerprint on another host gets a row of its own, because totals are kept per
  // fingerprint and host.
  ASSERT_TRUE(s->StoreTrace(withQuery("b", "SELECT * FROM t WHERE id = 4", 5, 300)).Ok());

  auto rows = s->GetSlowQueries(10);
  ASSERT_TRUE(rows.Ok());
  ASSERT_EQ(rows->size(), 2u);
  const SlowQuery& a = (*rows)[0];  // higher average first
  EXPECT_EQ(a.Host, "a");
  EXPECT_EQ(a.Fingerprint, "SELECT * FROM t WHERE id = ?");
  EXPECT_EQ(a.ExecCount, 3);
  EXPECT_DOUBLE_EQ(a.TotalMs, 60);
  EXPECT_DOUBLE_EQ(a.AvgMs, 20);
  EXPECT_DOUBLE_EQ(a.MaxMs, 30);
  EXPECT_EQ(a.SampleSQL, "SELECT * FROM t WHERE id = 2");  // the slowest execution
  EXPECT_EQ(a.LastSeen, 150);                             // the latest write, not the max
  EXPECT_EQ((*rows)[1].Host, "b");
  EXPECT_EQ((*rows)[1].ExecCount, 1);
}

TEST(StoreBatch, FailingTraceLeavesNothingBehind) {
  TestStore s;
  {
    // Makes the second trace fail after its row, its query and its slow-query update exist.
    Db db = s.raw();
    // RAISE(ABORT) undoes only the failing INSERT and leaves the transaction open, so the earlier
    // rows of t2 disappear only if the store rolls them back. The trigger is part of the database
    // schema and therefore acts on the store's connection too.
    ASSERT_TRUE(db.Exec("CREATE TRIGGER boom BEFORE INSERT ON marks WHEN NEW.name = 'boom' "
                        "BEGIN SELECT RAISE(ABORT, 'mark refused'); END")
                    .Ok());
  }
  std::vector<intake::Trace> batch;
  // t2 sits in the middle, so the test sees one trace kept from before the failure and one stored
  // after it.
  for (const char* id : {"t1", "t2", "t3"}) {
    intake::Trace t = makeTrace(id, 100, "h", 10);
    t.Queries = {{"SELECT 1", 4, 0, 0, 0, {}}};
    t.HTTPCalls = {{"http://x", 1, 200, 0, {}}};
    t.Marks = {{std::string(id) == "t2" ? "boom" : "ok", 1}};
    t.Errors = {{"E_NOTICE", "n", 1}};
    batch.push_back(t);
  }
  // Must exist before StoreBatch runs, or the warning would not be captured.
  LogCapture log;
  auto stored = s->StoreBatch(batch);
  // One failing trace is not an error of the batch: the call succeeds and returns the number of
  // traces written.
  ASSERT_TRUE(stored.Ok()) << stored.Err().Message();
  EXPECT_EQ(*stored, 2);
  EXPECT_NE(log.Text().find("Warning: failed to store trace t2: insert mark: mark refused"),
            std::string::npos)
      << log.Text();
  EXPECT_EQ(log.Text().find("t1"), std::string::npos);

  EXPECT_EQ(s.count("SELECT COUNT(*) FROM traces"), 2);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM traces WHERE vembra_id = 't2'"), 0);
  for (const char* table : {"queries", "http_calls", "marks", "errors"}) {
    EXPECT_EQ(s.count(std::string("SELECT COUNT(*) FROM ") + table), 2) << table;
    // Looks for child rows whose trace is gone, which a correct total alone would not rule out.
    EXPECT_EQ(s.count(std::string("SELECT COUNT(*) FROM ") + table +
                      " WHERE trace_id NOT IN (SELECT id FROM traces)"),
              0)
        << table;
  }
  // t1 and t3 share a fingerprint and a host, so there is one row with two runs. A 3 would mean
  // that the update made for t2 outlived the rollback.
  EXPECT_EQ(s.count("SELECT exec_count FROM slow_queries"), 2);
  // The connection is usable after the rollback.
  EXPECT_TRUE(s->StoreTrace(makeTrace("t4", 1, "h", 1)).Ok());
}

TEST(StoreTrace, SlowQueryFailureDoesNotStopTheTrace) {
  TestStore s;
  {
    // A slow_queries table from a collector that had no UNIQUE(fingerprint, host).
    Db db = s.raw();
    // The table is swapped after the store was opened, so whatever opening does to the schema is
    // already done. Without the unique constraint the upsert has no conflict to act on and fails.
    ASSERT_TRUE(db.Exec("DROP TABLE slow_queries; CREATE TABLE slow_queries (id INTEGER "
                        "PRIMARY KEY, fingerprint TEXT NOT NULL, sample_sql TEXT NOT NULL, "
                        "host TEXT NOT NULL DEFAULT '', total_ms REAL NOT NULL DEFAULT 0, "
                        "exec_count INTEGER NOT NULL DEFAULT 0, avg_ms REAL NOT NULL DEFAULT 0, "
                        "max_ms REAL NOT NULL DEFAULT 0, last_seen INTEGER NOT NULL)")
                    .Ok());
  }
  intake::Trace t = makeTrace("t", 1, "h", 1);
  t.Queries = {{"SELECT 1", 1, 0, 0, 0, {}}};
  LogCapture log;
  ASSERT_TRUE(s->StoreTrace(t).Ok());
  // The failure is only logged: StoreTrace still succeeds and the query row is kept, unlike a
  // failing mark, which undoes its whole trace.
  EXPECT_NE(log.Text().find("Warning: slow_queries upsert failed: "), std::string::npos);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM queries"), 1);
}

TEST(Storage, ConcurrentWritersInAndAcrossProcesses) {
  TestStore s;
  auto other = OpenStorage(s.path);  // a second connection, as another process has
  ASSERT_TRUE(other.Ok());
  std::vector<std::thread> threads;
  std::atomic<int> stored{0};
  for (int w = 0; w < 4; w++) {
    // Writers 0 and 2 share the first store, 1 and 3 the second, so threads compete both within
    // one store and between two connections.
    Storage* target = w % 2 == 0 ? s.store.get() : other->get();
    // target and w are copied because they change with each turn of the loop. stored is shared by
    // reference, so it is atomic, and the joins below keep it alive long enough.
    threads.emplace_back([&, target, w] {
      for (int i = 0; i < 50; i++) {
        intake::Trace t = makeTrace(fmt::format("w{}-{}", w, i), i, "h", i);
        t.Queries = {{"SELECT 1", 1, 0, 0, 0, {}}};
        if (target->StoreTrace(t).Ok()) stored++;
        // Mixes reads in with the writes, at i = 0, 10, 20, 30 and 40; the count itself is of no
        // interest while others write.
        if (i % 10 == 0) (void)target->GetTraceCount();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(stored.load(), 200);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM traces"), 200);
  // All 200 writes update the same slow query row, so a lost update would leave the total short.
  EXPECT_EQ(s.count("SELECT exec_count FROM slow_queries"), 200);
}

TEST(Storage, ClosedStoreRefusesWork) {
  TestStore s;
  ASSERT_TRUE(s->Close().Ok());
  // Closing a second time is allowed and also succeeds.
  EXPECT_TRUE(s->Close().Ok());
  auto st = s->StoreTrace(makeTrace("x", 1, "h", 1));
  ASSERT_FALSE(st.Ok());
  EXPECT_EQ(st.Err().Message(), "storage is closed");
  EXPECT_FALSE(s->GetTraceCount().Ok());
}

// Batch keys are recorded with their traces and checked in the same transaction: a key seen
// before, in an earlier call or earlier in the same call, stores nothing; a call refused as a
// whole records no key; keys older than the age given are forgotten.
TEST(StoreIngest, KeysMakeRetriesDuplicatesExactly) {
  int64_t now = 1700000000;
  // The store takes its time from this lambda, so the test moves the clock by changing now. now is
  // declared first so that it outlives the store.
  TestStore s([&] { return now; });
  const std::vector<intake::Trace> a{makeTrace("a1", now, "h", 1), makeTrace("a2", now, "h", 1)};
  const std::vector<intake::Trace> b{makeTrace("b1", now, "h", 1)};
  const std::vector<intake::Trace> c{makeTrace("c1", now, "h", 1)};

  // Each entry points at its traces, so the vectors must outlive the call. The third entry brings
  // other traces under the key of the first and is still a duplicate: the key decides, not the
  // content.
  auto first = s->StoreIngest({{&a, "ka"}, {&b, ""}, {&c, "ka"}});
  ASSERT_TRUE(first.Ok()) << first.Err().Message();
  ASSERT_EQ(first->size(), 3u);
  EXPECT_EQ((*first)[0].stored, 2);
  EXPECT_FALSE((*first)[0].duplicate);
  EXPECT_EQ((*first)[1].stored, 1);
  EXPECT_TRUE((*first)[2].duplicate);
  EXPECT_EQ((*first)[2].stored, 0);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM traces"), 3);

  // A store that refuses the call keeps no key: the retry is written.
  auto again = OpenStorage(s.path, [&] {
    StorageOptions o;
    // A short timeout makes the refused call give up after about 50 ms instead of holding up the
    // test.
    o.busy_timeout_ms = 50;
    return o;
  }());
  ASSERT_TRUE(again.Ok());
  Db locker = s.raw();
  // BEGIN IMMEDIATE takes SQLite's write lock at once, so no other connection can write until the
  // ROLLBACK.
  ASSERT_TRUE(locker.Exec("BEGIN IMMEDIATE;").Ok());
  auto refused = (*again)->StoreIngest({{&c, "kc"}});
  ASSERT_FALSE(refused.Ok());
  EXPECT_EQ(base::KindOf(refused.Err()), base::ErrorKind::kUnavailable);
  ASSERT_TRUE(locker.Exec("ROLLBACK;").Ok());
  // This goes through the other store, so the answers come from the table: kc is new because the
  // refused call left nothing, and ka is still known.
  auto retried = s->StoreIngest({{&c, "kc"}, {&a, "ka"}});
  ASSERT_TRUE(retried.Ok());
  EXPECT_EQ((*retried)[0].stored, 1);
  EXPECT_FALSE((*retried)[0].duplicate);
  EXPECT_TRUE((*retried)[1].duplicate);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM traces"), 4);

  // A day later the keys are forgotten by the purge, and only then.
  now += 86400;
  // A key of exactly 24 hours is kept: the keys date from 1700000000, which is just what now -
  // 86400 gives. One second later both ka and kc are too old.
  ASSERT_EQ(s->PurgeIngestBatches(std::chrono::hours(24)).Value(), 0);
  now += 1;
  ASSERT_EQ(s->PurgeIngestBatches(std::chrono::hours(24)).Value(), 2);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM ingest_batches"), 0);
}

// The keys are bounded in number: past the limit the oldest go first, in the transaction that
// added the new ones, and each one forgotten early is counted. The count survives a purge
// (recounted from the table) and keys another connection added.
TEST(StoreIngest, KeysPastTheLimitForgetTheOldestFirst) {
  int64_t now = 1700000000;
  TestStore s([&] { return now; });
  s->SetMaxBatchIds(3);
  // An empty batch still records its key, so the table can be filled without storing traces.
  const std::vector<intake::Trace> none;
  // Returns true when the key was new. It uses EXPECT because ASSERT cannot be used in a function
  // that returns a value.
  auto ingest = [&](const std::string& key) {
    auto r = s->StoreIngest({{&none, key}});
    EXPECT_TRUE(r.Ok());
    return r.Ok() && !(*r)[0].duplicate;
  };
  for (const char* key : {"k1", "k2", "k3", "k4", "k5"}) {
    // A second between keys gives them a clear order of age.
    now++;
    EXPECT_TRUE(ingest(key)) << key;
  }
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM ingest_batches"), 3);
  // k4 pushed out k1, and k5 pushed out k2.
  EXPECT_EQ(s->BatchIdsDropped(), 2);
  EXPECT_FALSE(ingest("k5"));  // the newest are the ones kept
  EXPECT_FALSE(ingest("k3"));
  now++;
  EXPECT_TRUE(ingest("k1"));   // forgotten: taken again, and k3 goes
  // Taking k3 back pushes out k4, the oldest by now, which is the fourth early loss. k5, k1 and k3
  // remain.
  EXPECT_TRUE(ingest("k3"));
  EXPECT_EQ(s->BatchIdsDropped(), 4);

  Db other = s.raw();
  // At 100 seconds, x is the oldest key but far younger than 24 hours, so the purge leaves it and
  // the table holds 4 keys.
  ASSERT_TRUE(other.ExecArgs("INSERT INTO ingest_batches (id_hash, received_at) VALUES ('x', ?)",
                             {now - 100}).Ok());
  ASSERT_TRUE(s->PurgeIngestBatches(std::chrono::hours(24)).Ok());
  now++;
  // k6 makes 5 keys, so two must go to get back to 3: x first, then k5.
  EXPECT_TRUE(ingest("k6"));
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM ingest_batches"), 3);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM ingest_batches WHERE id_hash = 'x'"), 0);
}

}  // namespace
}  // namespace storage
