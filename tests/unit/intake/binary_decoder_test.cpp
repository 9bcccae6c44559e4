#include "intake/binary_decoder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "intake/binary_decoder_internal.h"
#include "intake/fingerprint.h"
#include "intake/trace_json.h"

namespace intake {
namespace {

// Builds payloads field by field, straight from the record layout, so the decoder is checked
// against the layout itself and not against the simulator's encoder.
class Bytes {
 public:
  Bytes& u8(uint8_t v) { return raw(&v, 1); }
  Bytes& u16(uint16_t v) { return le(v, 2); }
  Bytes& u32(uint32_t v) { return le(v, 4); }
  Bytes& u64(uint64_t v) { return le(v, 8); }
  Bytes& text(std::string_view s) { return raw(s.data(), s.size()); }
  Bytes& zeros(size_t n) {
    buf_.append(n, '\0');
    return *this;
  }
  // Overwrites n little-endian bytes at off (for patching a fixture).
  Bytes& patch(size_t off, uint64_t v, size_t n) {
    for (size_t i = 0; i < n; ++i) buf_[off + i] = static_cast<char>(v >> (8 * i));
    return *this;
  }
  size_t size() const { return buf_.size(); }
  const std::string& str() const { return buf_; }

 private:
  Bytes& le(uint64_t v, size_t n) {
    for (size_t i = 0; i < n; ++i) buf_.push_back(static_cast<char>(v >> (8 * i)));
    return *this;
  }
  Bytes& raw(const void* p, size_t n) {
    buf_.append(static_cast<const char*>(p), n);
    return *this;
  }
  std::string buf_;
};

// Decodes from a heap block of exactly the payload's size, so that under AddressSanitizer any
// read past the end is reported.
base::Result<Trace> decodeExact(std::string_view payload, uint32_t version) {
  std::vector<uint8_t> exact(payload.begin(), payload.end());
  return DeserializeTrace(std::span<const uint8_t>(exact), version);
}

constexpr int64_t kTs = 1765432100;

// The fixed part; version 3 and later also carry the two Redis fields.
Bytes fixedPart(int version) {
  Bytes b;
  b.u64(0x0102030405060708)  // request number
      .u32(1001)             // uid
      .u32(4242)             // pid
      .u64(kTs)
      .u64(250000000)   // duration 250 ms
      .u64(120500000)   // user CPU 120.5 ms
      .u64(4000000)     // system CPU 4 ms
      .u16(200)         // status
      .u64(12582912)    // 12 MiB
      .u16(3)           // database queries
      .u64(7500000)     // 7.5 ms
      .u16(0)           // no HTTP calls counted
      .u64(0)
      .u16(9)           // file operations
      .u64(250000);     // 0.25 ms
  if (version >= 3) b.u16(4).u64(1250000);  // Redis: 4 commands, 1.25 ms
  return b;
}

// One trace with every kind of entry, laid out for the given version.
std::string handBuilt(int version) {
  Bytes b = fixedPart(version);
  b.u8(1)      // WordPress
      .u8(2)   // level full
      .u16(0xBEEF).u16(0xCAFE)  // reserved
      .u8(1)   // N+1
      .u16(16).u16(12).u16(4).u16(6);  // host, URI, method, id lengths
  if (version >= 2) b.u8(6);           // PHP version length
  b.u16(1).u16(1).u16(2).u16(1);       // queries, HTTP calls, marks, errors
  if (version >= 3) b.u16(2);          // components
  if (version >= 4) b.u8(1).u8(1).u8(0x77);  // wordpress, profiled, reserved
  if (version >= 5) b.u16(19);               // document root length
  b.text("shop.example.com").text("/cart?add=17").text("POST").text("abc123");
  if (version >= 2) b.text("8.2.10");
  if (version >= 5) b.text("/home/shop/public_h");

  // Query with a two-frame backtrace.
  b.u16(33).u64(1500000).u64(20000000).u32(120).u8(1).u8(2).text(
      "SELECT * FROM wp_posts WHERE ID=7");
  b.u8(24).u32(2187).text("wp-includes/class-wpdb.p");
  b.u8(9).u32(42).text("index.php");
  // HTTP call without a backtrace.
  b.u16(26).u64(50000000).u64(30000000).u16(503).u8(0).text("https://api.example.org/v1");
  // Marks.
  b.u8(4).u64(1000000).text("init");
  b.u8(9).u64(40000000).text("wp_loaded");
  // Error.
  b.u16(14).u32(2).u64(12000000).text("Undefined \"x\"\n");
  // Components.
  if (version >= 3) {
    b.u8(11).u64(50000000);
    if (version >= 4) b.u64(20000000);
    b.u32(42).text("woocommerce");
    b.u8(5).u64(10000000);
    if (version >= 4) b.u64(10000000);
    b.u32(3).text("astra");
  }
  return b.str();
}

Trace expectedHandBuilt(int version) {
  Trace t;
  t.Ts = kTs;
  t.UID = 1001;
  t.PID = 4242;
  t.RID = 0x0102030405060708;
  t.ID = "abc123";
  t.Host = "shop.example.com";
  t.Method = "POST";
  t.URI = "/cart?add=17";
  t.Status = 200;
  t.DurationMs = 250;
  t.CPUUserMs = 120.5;
  t.CPUSysMs = 4;
  t.MemoryMB = 12;
  t.WP = 1;
  t.N1 = 1;
  t.Level = "full";
  t.DBCount = 3;
  t.DBMs = 7.5;
  t.FileCount = 9;
  t.FileMs = 0.25;
  t.Queries = {{"SELECT * FROM wp_posts WHERE ID=7", 1.5, 20, 120, 1,
                {{"wp-includes/class-wpdb.p", 2187}, {"index.php", 42}}}};
  t.HTTPCalls = {{"https://api.example.org/v1", 50, 503, 30, {}}};
  t.Marks = {{"init", 1}, {"wp_loaded", 40}};
  t.Errors = {{"E_WARNING", "Undefined \"x\"\n", 12}};
  if (version >= 2) t.PhpVer = "8.2.10";
  if (version >= 3) {
    t.RedisCount = 4;
    t.RedisMs = 1.25;
    t.Profiled = 1;
    t.Components = {{"woocommerce", 50, 0, 0, 42, 20}, {"astra", 10, 0, 0, 3, 4}};
  }
  if (version >= 4) {
    t.App = "wordpress";
    t.Components[0].InclNs = 50000000;
    t.Components[0].SelfNs = 20000000;
    t.Components[1].InclNs = 10000000;
    t.Components[1].SelfNs = 10000000;
  }
  if (version >= 5) t.Docroot = "/home/shop/public_h";
  return t;
}

TEST(DeserializeTrace, HandBuiltRecordOfEveryVersion) {
  for (int v = 1; v <= 5; ++v) {
    SCOPED_TRACE(v);
    auto got = decodeExact(handBuilt(v), static_cast<uint32_t>(v));
    ASSERT_TRUE(got.Ok()) << got.Err().Message();
    EXPECT_EQ(*got, expectedHandBuilt(v));
  }
}

TEST(DeserializeTrace, VersionZeroReadsAsTwoAndLaterVersionsAsFive) {
  auto zero = decodeExact(handBuilt(2), 0);
  ASSERT_TRUE(zero.Ok()) << zero.Err().Message();
  EXPECT_EQ(*zero, expectedHandBuilt(2));
  auto omitted = DeserializeTrace(handBuilt(2));
  ASSERT_TRUE(omitted.Ok());
  EXPECT_EQ(*omitted, expectedHandBuilt(2));
  for (uint32_t v : {6u, 99u, 0xFFFFFFFFu}) {
    auto later = decodeExact(handBuilt(5), v);
    ASSERT_TRUE(later.Ok()) << later.Err().Message();
    EXPECT_EQ(*later, expectedHandBuilt(5)) << v;
  }
}

TEST(DeserializeTrace, ShortestPayloads) {
  std::string p = fixedPart(1).str();
  ASSERT_EQ(p.size(), 88u);
  p += '\x01';
  auto tooShort = decodeExact(p, 1);
  ASSERT_FALSE(tooShort.Ok());
  EXPECT_EQ(tooShort.Err().Message(), "data too short: 89 bytes");
  EXPECT_EQ(decodeExact("", 1).Err().Message(), "data too short: 0 bytes");

  // 90 bytes of version 1: the WordPress flag and level sit at 88 and 89, nothing follows.
  p += '\x03';
  auto v1 = decodeExact(p, 1);
  ASSERT_TRUE(v1.Ok()) << v1.Err().Message();
  EXPECT_EQ(v1->WP, 1);
  EXPECT_EQ(v1->Level, "alert");
  EXPECT_EQ(v1->N1, 0);
  EXPECT_EQ(v1->Host, "");
  EXPECT_TRUE(v1->Queries.empty());
  EXPECT_EQ(v1->DBCount, 3);

  // Version 3 with 95 bytes: the Redis count is there, the Redis time is not, and the variable
  // part starts at 90.
  std::string v3 = fixedPart(1).u16(6).u8(1).u8(1).zeros(2).u8(0).str();
  ASSERT_EQ(v3.size(), 95u);
  auto got = decodeExact(v3, 3);
  ASSERT_TRUE(got.Ok()) << got.Err().Message();
  EXPECT_EQ(got->RedisCount, 6);
  EXPECT_EQ(got->RedisMs, 0);
  EXPECT_EQ(got->WP, 1);
  EXPECT_EQ(got->Level, "normal");
}

TEST(DeserializeTrace, FailedShorterReadLeavesCursorForTheNextOne) {
  // 91 bytes of version 1: the first reserved field (2 bytes) does not fit and reads as 0
  // without consuming, as does the second; the one-byte N+1 flag then takes byte 90.
  std::string p = fixedPart(1).u8(0).u8(1).u8(1).str();
  auto got = decodeExact(p, 1);
  ASSERT_TRUE(got.Ok()) << got.Err().Message();
  EXPECT_EQ(got->Level, "normal");
  EXPECT_EQ(got->N1, 1);
}

TEST(DeserializeTrace, TextLongerThanTheRestIsEmptyAndTakesNoBytes) {
  Bytes b = fixedPart(1);
  b.u8(0).u8(0).u16(0).u16(0).u8(0)
      .u16(5000).u16(4).u16(3).u16(0)  // host length far past the end
      .u16(0).u16(0).u16(0).u16(0)
      .text("/abc").text("GET");
  auto got = decodeExact(b.str(), 1);
  ASSERT_TRUE(got.Ok()) << got.Err().Message();
  EXPECT_EQ(got->Host, "");
  EXPECT_EQ(got->URI, "/abc");
  EXPECT_EQ(got->Method, "GET");
}

TEST(DeserializeTrace, CodesWithoutNames) {
  Bytes b = fixedPart(5);
  b.u8(0).u8(7).u16(0).u16(0).u8(0).u16(0).u16(0).u16(0).u16(0).u8(0)
      .u16(0).u16(0).u16(0).u16(2).u16(0)  // two errors
      .u8(0).u8(0).u8(0).u16(0)            // application code 0
      .u16(0).u32(4096).u64(0)
      .u16(0).u32(16384).u64(0);
  auto got = decodeExact(b.str(), 5);
  ASSERT_TRUE(got.Ok()) << got.Err().Message();
  EXPECT_EQ(got->Level, "");
  EXPECT_EQ(got->App, "");
  ASSERT_EQ(got->Errors.size(), 2u);
  EXPECT_EQ(got->Errors[0].Type, "E_4096");
  EXPECT_EQ(got->Errors[1].Type, "E_USER_DEPRECATED");
}

TEST(DeserializeTrace, ZeroCountersStayAbsent) {
  Bytes b;
  b.zeros(16).u64(kTs).zeros(64).zeros(10);  // every count and time 0, Redis included
  auto got = decodeExact(b.str(), 3);
  ASSERT_TRUE(got.Ok()) << got.Err().Message();
  EXPECT_FALSE(got->DBCount.has_value());
  EXPECT_FALSE(got->HTTPCount.has_value());
  EXPECT_FALSE(got->FileCount.has_value());
  EXPECT_FALSE(got->RedisCount.has_value());
  EXPECT_EQ(EncodeTraceJSON(*got).find("_count"), std::string::npos);
}

TEST(DeserializeTrace, ComponentShareOfDurationNeedsADuration) {
  // Pct is only derived when there is a duration to divide by.
  std::string p = handBuilt(4);
  Bytes zeroDuration;
  zeroDuration.text(p).patch(24, 0, 8);
  auto got = decodeExact(zeroDuration.str(), 4);
  ASSERT_TRUE(got.Ok()) << got.Err().Message();
  ASSERT_EQ(got->Components.size(), 2u);
  EXPECT_EQ(got->Components[0].Pct, 0);
  EXPECT_EQ(got->Components[0].Ms, 50);
}

TEST(DeserializeTrace, ImplausibleRecordIsRejected) {
  Bytes b;
  b.text(handBuilt(5)).patch(48, 600, 2);
  auto got = decodeExact(b.str(), 5);
  ASSERT_FALSE(got.Ok());
  EXPECT_EQ(got.Err().Message(), "niemozliwy status HTTP: 600");
}

TEST(DeserializeTrace, TruncatedRecordsKeepWhatWasRead) {
  const std::string full = handBuilt(5);
  const Trace whole = expectedHandBuilt(5);
  // Every cut decodes; the fixed part always survives, the Redis time once it is whole.
  for (size_t n = kMinTracePayload; n <= full.size(); ++n) {
    auto got = decodeExact(std::string_view(full).substr(0, n), 5);
    ASSERT_TRUE(got.Ok()) << n << ": " << got.Err().Message();
    EXPECT_EQ(got->RID, whole.RID) << n;
    EXPECT_EQ(got->RedisMs, n >= 98 ? whole.RedisMs : 0) << n;
  }

  // Cut right after the length and count fields: the texts are missing, and the lists, which
  // have nothing behind them, stay empty whatever their counts say.
  const size_t countsEnd = 98 + 7 + 8 + 1 + 10 + 3 + 2;
  auto headOnly = decodeExact(std::string_view(full).substr(0, countsEnd), 5);
  ASSERT_TRUE(headOnly.Ok());
  EXPECT_EQ(headOnly->App, "wordpress");
  EXPECT_EQ(headOnly->Profiled, 1);
  EXPECT_EQ(headOnly->Host, "");
  EXPECT_EQ(headOnly->Docroot, "");
  EXPECT_TRUE(headOnly->Queries.empty());
  EXPECT_TRUE(headOnly->HTTPCalls.empty());
  EXPECT_TRUE(headOnly->Marks.empty());
  EXPECT_TRUE(headOnly->Errors.empty());
  EXPECT_TRUE(headOnly->Components.empty());

  // Before version 4 the profiled flag follows the components read, not their count: cut
  // before its components, a version 3 record has no timings and is not profiled.
  const std::string v3 = handBuilt(3);
  const size_t v3CountsEnd = 98 + 7 + 8 + 1 + 10;
  auto v3HeadOnly = decodeExact(std::string_view(v3).substr(0, v3CountsEnd), 3);
  ASSERT_TRUE(v3HeadOnly.Ok());
  EXPECT_TRUE(v3HeadOnly->Components.empty());
  EXPECT_EQ(v3HeadOnly->Profiled, 0);
  auto v3Whole = decodeExact(v3, 3);
  ASSERT_TRUE(v3Whole.Ok());
  EXPECT_FALSE(v3Whole->Components.empty());
  EXPECT_EQ(v3Whole->Profiled, 1);

  // Cut inside the last component's name: everything before it is intact, its numbers too.
  auto lastName = decodeExact(std::string_view(full).substr(0, full.size() - 2), 5);
  ASSERT_TRUE(lastName.Ok());
  Trace want = whole;
  want.Components[1].Name = "";
  EXPECT_EQ(*lastName, want);

  // Cut inside the first query's SQL text: its numbers are kept, the text is not, and the
  // backtrace is then read from where the text would have been.
  const size_t textsEnd = countsEnd + 16 + 12 + 4 + 6 + 6 + 19;
  auto midSQL = decodeExact(std::string_view(full).substr(0, textsEnd + 24 + 10), 5);
  ASSERT_TRUE(midSQL.Ok());
  EXPECT_EQ(midSQL->Docroot, whole.Docroot);
  ASSERT_EQ(midSQL->Queries.size(), 1u);
  EXPECT_EQ(midSQL->Queries[0].SQL, "");
  EXPECT_EQ(midSQL->Queries[0].Ms, 1.5);
  EXPECT_EQ(midSQL->Queries[0].Rows, 120u);
  EXPECT_EQ(midSQL->Queries[0].BT.size(), 2u);
}

TEST(DeserializeTrace, HostileCountsCostNoMoreThanThePayloadHolds) {
  // Every length and count at its maximum, with nothing behind them.
  Bytes b = fixedPart(5);
  b.u8(1).u8(1).u16(0xFFFF).u16(0xFFFF).u8(1);
  for (int i = 0; i < 4; ++i) b.u16(0xFFFF);
  b.u8(0xFF);
  for (int i = 0; i < 5; ++i) b.u16(0xFFFF);
  b.u8(0xFF).u8(1).u8(0xFF).u16(0xFFFF);
  auto got = decodeExact(b.str(), 5);
  ASSERT_TRUE(got.Ok()) << got.Err().Message();
  EXPECT_EQ(got->Host, "");
  EXPECT_TRUE(got->Queries.empty());
  EXPECT_TRUE(got->HTTPCalls.empty());
  EXPECT_TRUE(got->Marks.empty());
  EXPECT_TRUE(got->Errors.empty());
  EXPECT_TRUE(got->Components.empty());

  // Counts of 65535 followed by a few stray bytes: a list takes entries only while they take
  // bytes, so a 129-byte record cannot become hundreds of thousands of rows.
  struct Case {
    std::string name;
    size_t tail;       // bytes after the counts
    size_t maxTotal;   // most entries (all lists and frames together) it may yield
  };
  for (const Case& c : std::vector<Case>{{"1 byte", 1, 1}, {"7 bytes", 7, 7}, {"20 bytes", 20, 20}}) {
    SCOPED_TRACE(c.name);
    Bytes v = fixedPart(1);
    v.u8(0).u8(0).u16(0).u16(0).u8(0).u16(0).u16(0).u16(0).u16(0);
    for (int i = 0; i < 4; ++i) v.u16(0xFFFF);
    for (size_t i = 0; i < c.tail; ++i) v.u8(0xFF);
    auto t = decodeExact(v.str(), 1);
    ASSERT_TRUE(t.Ok()) << t.Err().Message();
    size_t total = t->Queries.size() + t->HTTPCalls.size() + t->Marks.size() + t->Errors.size();
    for (const Query& q : t->Queries) total += q.BT.size();
    for (const HTTP& h : t->HTTPCalls) total += h.BT.size();
    EXPECT_LE(total, c.maxTotal);
  }

  // One query whose frame count is the last byte: no frames are read from nothing.
  Bytes q = fixedPart(1);
  q.u8(0).u8(0).u16(0).u16(0).u8(0).u16(0).u16(0).u16(0).u16(0)
      .u16(1).u16(0).u16(0).u16(0)
      .u16(0xFFFF).u64(1000000).u64(0).u32(0).u8(0).u8(0xFF);
  auto frames = decodeExact(q.str(), 1);
  ASSERT_TRUE(frames.Ok());
  ASSERT_EQ(frames->Queries.size(), 1u);
  EXPECT_EQ(frames->Queries[0].SQL, "");
  EXPECT_EQ(frames->Queries[0].Ms, 1);
  EXPECT_TRUE(frames->Queries[0].BT.empty());
}

TEST(DeserializeTrace, ReusedOutputIsFullyOverwritten) {
  Trace out;
  ASSERT_TRUE(DeserializeTrace(handBuilt(5), 5, &out).Ok());
  out.URIFp = "/cart";
  out.SiteID = "0123456789abcdef";
  const Query first = out.Queries[0];
  out.Queries.resize(3, first);
  FillFingerprints(out);  // a fingerprint left from before would not match the new text

  // A smaller, older record into the same Trace must look as if decoded into a fresh one.
  for (int v : {1, 3, 4, 2}) {
    SCOPED_TRACE(v);
    ASSERT_TRUE(DeserializeTrace(handBuilt(v), static_cast<uint32_t>(v), &out).Ok());
    EXPECT_EQ(out, expectedHandBuilt(v));
  }
  std::string bare = fixedPart(1).u8(0).u8(9).str();
  ASSERT_TRUE(DeserializeTrace(bare, 1, &out).Ok());
  EXPECT_EQ(out, *DeserializeTrace(bare, 1));

  // Entries past the end of a cut record overwrite whatever the previous record left in them.
  const std::string full = handBuilt(5);
  for (size_t n = full.size(); n >= kMinTracePayload; --n) {
    ASSERT_TRUE(DeserializeTrace(full, 5, &out).Ok());
    const std::string_view cut = std::string_view(full).substr(0, n);
    ASSERT_TRUE(DeserializeTrace(cut, 5, &out).Ok());
    ASSERT_EQ(out, *DeserializeTrace(cut, 5)) << n;
  }
}

TEST(RozsadnySlad, Limits) {
  constexpr int64_t kNow = 1765432100;
  struct Case {
    const char* name;
    uint16_t status;
    double durationMs;
    double memoryMB;
    int64_t ts;
    const char* err;  // nullptr: plausible
  };
  const Case cases[] = {
      {"all zero", 0, 0, 0, 0, nullptr},
      {"status 99", 99, 1, 1, kNow, "niemozliwy status HTTP: 99"},
      {"status 100", 100, 1, 1, kNow, nullptr},
      {"status 599", 599, 1, 1, kNow, nullptr},
      {"status 600", 600, 1, 1, kNow, "niemozliwy status HTTP: 600"},
      {"status 65535", 65535, 1, 1, kNow, "niemozliwy status HTTP: 65535"},
      {"negative duration", 200, -0.4, 1, kNow, "niemozliwy czas trwania: -0 ms"},
      {"24 hours", 200, 86400000, 1, kNow, nullptr},
      {"24 hours and 1 ns", 200, 86400000.000001, 1, kNow,
       "niemozliwy czas trwania: 86400000 ms"},
      {"negative memory", 200, 1, -2, kNow, "niemozliwa pamiec: -2 MB"},
      {"1 TiB", 200, 1, 1048576, kNow, nullptr},
      {"over 1 TiB", 200, 1, 1048576.5, kNow, "niemozliwa pamiec: 1048576 MB"},
      {"before 2020", 200, 1, 1, 1577836799, "znacznik czasu poza zakresem: 1577836799"},
      {"start of 2020", 200, 1, 1, 1577836800, nullptr},
      {"a day ahead", 200, 1, 1, kNow + 86400, nullptr},
      {"more than a day ahead", 200, 1, 1, kNow + 86401,
       "znacznik czasu poza zakresem: 1765518501"},
      {"negative time", 200, 1, 1, -5, "znacznik czasu poza zakresem: -5"},
      {"largest time", 200, 1, 1, INT64_MAX, "znacznik czasu poza zakresem: 9223372036854775807"},
      {"status checked first", 700, -1, -1, 5, "niemozliwy status HTTP: 700"},
      {"duration before memory", 200, 1e12, -1, 5, "niemozliwy czas trwania: 1000000000000 ms"},
  };
  for (const Case& c : cases) {
    Trace t;
    t.Status = c.status;
    t.DurationMs = c.durationMs;
    t.MemoryMB = c.memoryMB;
    t.Ts = c.ts;
    auto st = rozsadnySlad(t, kNow);
    if (c.err == nullptr) {
      EXPECT_TRUE(st.Ok()) << c.name << ": " << st.Err().Message();
    } else {
      ASSERT_FALSE(st.Ok()) << c.name;
      EXPECT_EQ(st.Err().Message(), c.err) << c.name;
    }
  }
}

TEST(RozsadnySlad, UsesTheClockItIsGiven) {
  Trace t;
  t.Ts = 1577836800;
  EXPECT_TRUE(rozsadnySlad(t).Ok());  // the real clock
  t.Ts = INT64_MAX - 10;
  EXPECT_FALSE(rozsadnySlad(t).Ok());

  base::FakeClock clock(kTs - 86400 - 1);
  t.Ts = kTs;
  EXPECT_EQ(rozsadnySlad(t, clock).Err().Message(), "znacznik czasu poza zakresem: 1765432100");
  clock.Advance(std::chrono::seconds(1));
  EXPECT_TRUE(rozsadnySlad(t, clock).Ok());
}

// Decoding checks plausibility against the time its caller gives, not a clock of its own.
TEST(DeserializeTrace, PlausibilityUsesTheCallersTime) {
  const std::string rec = handBuilt(5);
  const auto payload = std::span(reinterpret_cast<const uint8_t*>(rec.data()), rec.size());
  Trace out;
  EXPECT_TRUE(DeserializeTrace(payload, 5, kTs, &out).Ok());
  EXPECT_TRUE(DeserializeTrace(payload, 5, kTs - 86400, &out).Ok());
  const auto early = DeserializeTrace(payload, 5, kTs - 86400 - 1, &out);
  ASSERT_FALSE(early.Ok());
  EXPECT_EQ(early.Err().Message(), "znacznik czasu poza zakresem: 1765432100");
}

TEST(ErrorTypeString, NamesAndNumbers) {
  const std::pair<int64_t, const char*> cases[] = {
      {1, "E_ERROR"},          {2, "E_WARNING"},         {4, "E_PARSE"},
      {8, "E_NOTICE"},         {256, "E_USER_ERROR"},    {512, "E_USER_WARNING"},
      {1024, "E_USER_NOTICE"}, {8192, "E_DEPRECATED"},   {16384, "E_USER_DEPRECATED"},
      {16, "E_16"},            {4096, "E_4096"},         {0, "E_0"},
      {-3, "E_-3"},            {4294967295, "E_4294967295"},
  };
  for (const auto& [code, name] : cases) EXPECT_EQ(errorTypeString(code), name) << code;
}

}  // namespace
}  // namespace intake
