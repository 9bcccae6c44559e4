// The simulator's record encoder against the decoder, over generated traces of every version.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "intake/binary_decoder.h"
#include "sim/record_encoder.h"
#include "sim/trace_gen.h"

namespace intake {
namespace {

constexpr int64_t kNow = 1765432100;

// What an older version can carry of a trace that the newest version carries whole.
Trace carriedBy(Trace t, int version) {
  // The blocks run from oldest to newest limit and add up, so a version 1 trace passes through all
  // of them.
  if (version < 2) t.PhpVer.clear();
  if (version < 3) {
    t.RedisCount.reset();
    t.RedisMs = 0;
    t.Components.clear();
  }
  if (version < 4) {
    t.App.clear();
    // Profiled is derived from the components, so this must come after they are cleared for
    // versions below 3: versions 1 and 2 end up with 0, version 3 with 1 when it has components.
    t.Profiled = t.Components.empty() ? 0 : 1;
    for (Component& c : t.Components) c.InclNs = c.SelfNs = 0;
  }
  if (version < 5) t.Docroot.clear();
  return t;
}

TEST(RecordRoundTrip, GeneratedTracesOfEveryVersion) {
  sim::TraceGenerator gen(42);
  for (int i = 0; i < 400; ++i) {
    // The time moves with i, so each trace is encoded with its own timestamp.
    const Trace t = gen.Next(kNow + i);
    for (int v = 1; v <= 5; ++v) {
      auto got = DeserializeTrace(sim::EncodeTraceRecord(t, v), static_cast<uint32_t>(v));
      ASSERT_TRUE(got.Ok()) << "trace " << i << " v" << v << ": " << got.Err().Message();
      ASSERT_EQ(*got, carriedBy(t, v)) << "trace " << i << " v" << v;
    }
  }
}

// The version cycles 1 to 5 over a single output, so each version 1 record after the first is
// decoded right after a version 5 one. A Docroot, PhpVer or component list left over from the
// richer record would break the comparison.
TEST(RecordRoundTrip, ReusedOutputAcrossVersions) {
  sim::TraceGenerator gen(7);
  Trace out;
  for (int i = 0; i < 200; ++i) {
    const Trace t = gen.Next(kNow);
    const int v = 1 + i % 5;
    ASSERT_TRUE(DeserializeTrace(sim::EncodeTraceRecord(t, v), static_cast<uint32_t>(v), &out).Ok());
    ASSERT_EQ(out, carriedBy(t, v)) << "trace " << i << " v" << v;
  }
}

// Compares the encoded bytes themselves. Versions below 1 are written as 2, not as the nearest
// valid 1, and versions above 5 as 5.
TEST(RecordEncoder, VersionOutsideTheRangeIsWrittenAsTheDecoderReadsIt) {
  sim::TraceGenerator gen(3);
  const Trace t = gen.Next(kNow);
  EXPECT_EQ(sim::EncodeTraceRecord(t, 0), sim::EncodeTraceRecord(t, 2));
  EXPECT_EQ(sim::EncodeTraceRecord(t, -1), sim::EncodeTraceRecord(t, 2));
  EXPECT_EQ(sim::EncodeTraceRecord(t, 9), sim::EncodeTraceRecord(t, 5));
}

TEST(RecordEncoder, OversizedTextsAndListsAreCutToTheirFields) {
  Trace t;
  t.Ts = kNow;
  t.Host = std::string(70000, 'h');
  t.PhpVer = std::string(300, '8');
  t.Queries.resize(1);
  t.Queries[0].SQL = "SELECT 1";
  // 300 frames shrink twice: the encoder writes 255, then the decoder keeps kChildCaps.Frames of
  // them.
  t.Queries[0].BT.resize(300, Frame{std::string(400, 'f'), 7});
  t.Marks.resize(70000, Mark{"m", 1});
  // Calls is clamped at both ends: -5 becomes 0 and 2^40 becomes 4294967295, the largest 32-bit
  // unsigned value.
  t.Components = {{std::string(256, 'c'), 2, 0, 0, -5, 0},
                  {"big", 1, 0, 0, int64_t{1} << 40, 0}};

  auto got = DeserializeTrace(sim::EncodeTraceRecord(t, 5), 5);
  ASSERT_TRUE(got.Ok()) << got.Err().Message();
  EXPECT_EQ(got->Host, std::string(65535, 'h'));
  EXPECT_EQ(got->PhpVer, std::string(255, '8'));
  ASSERT_EQ(got->Queries.size(), 1u);
  // The counts are cut to their fields, then the lists to the decoder's caps.
  ASSERT_EQ(got->Queries[0].BT.size(), kChildCaps.Frames);
  EXPECT_EQ(got->Queries[0].BT.back(), (Frame{std::string(255, 'f'), 7}));
  // The decoder counts only what it saw in the record, so the base is 255, not 300; the 45 frames
  // the encoder dropped appear in no count. The same holds for marks, with 65535 instead of 70000.
  EXPECT_EQ(got->Cut.Frames, 255 - static_cast<int64_t>(kChildCaps.Frames));
  EXPECT_EQ(got->Marks.size(), kChildCaps.Marks);
  EXPECT_EQ(got->Cut.Marks, 65535 - static_cast<int64_t>(kChildCaps.Marks));
  ASSERT_EQ(got->Components.size(), 2u);
  EXPECT_EQ(got->Components[0].Name, std::string(255, 'c'));
  EXPECT_EQ(got->Components[0].Calls, 0);
  EXPECT_EQ(got->Components[1].Calls, 4294967295);
}

TEST(RecordEncoder, ValuesWithoutACodeDecodeEmpty) {
  Trace t;
  t.Ts = kNow;
  t.Level = "verbose";
  t.App = "drupal";
  t.DBCount = 0;  // present 0: the record cannot tell it from absent
  // A known name comes back by name or as its number (E_STRICT as E_2048), and E_ followed by
  // digits keeps its number. Anything else, including E_12x with its trailing letter, falls to
  // E_0.
  t.Errors = {{"E_STRICT", "a", 0}, {"E_4096", "b", 0}, {"Warning", "c", 0},
              {"E_USER_DEPRECATED", "d", 0}, {"E_12x", "e", 0}};
  // The record has no place for URIFp and SiteID, so both are lost even though they are set here.
  t.URIFp = "/x";
  t.SiteID = "0123456789abcdef";
  auto got = DeserializeTrace(sim::EncodeTraceRecord(t, 5), 5);
  ASSERT_TRUE(got.Ok()) << got.Err().Message();
  EXPECT_EQ(got->Level, "");
  EXPECT_EQ(got->App, "");
  EXPECT_FALSE(got->DBCount.has_value());
  EXPECT_EQ(got->URIFp, "");
  EXPECT_EQ(got->SiteID, "");
  ASSERT_EQ(got->Errors.size(), 5u);
  EXPECT_EQ(got->Errors[0].Type, "E_2048");
  EXPECT_EQ(got->Errors[1].Type, "E_4096");
  EXPECT_EQ(got->Errors[2].Type, "E_0");
  EXPECT_EQ(got->Errors[3].Type, "E_USER_DEPRECATED");
  EXPECT_EQ(got->Errors[4].Type, "E_0");
}

TEST(RecordEncoder, MillisecondsComeBackExactly) {
  // Any value the decoder can produce is written as a count that decodes to the same double,
  // including counts above 2^53 where doubles skip integers.
  const uint64_t counts[] = {1,
                             999999,
                             123456789,
                             86400000000000,
                             (uint64_t{1} << 53) + 1,
                             (uint64_t{1} << 60) + 12345,
                             std::numeric_limits<uint64_t>::max() - 1,
                             std::numeric_limits<uint64_t>::max()};
  for (uint64_t ns : counts) {
    Trace t;
    t.Ts = kNow;
    // Nanoseconds to milliseconds, as 999999 becomes 0.999999. The largest count rounds up to 2^64
    // as a double, one past what uint64_t holds, so the encoder must cope with that edge on the
    // way back.
    t.DBMs = static_cast<double>(ns) / 1e6;
    t.Marks = {{"m", t.DBMs}};
    t.Components = {{"c", t.DBMs, 0, 0, 1, 0}};
    // Components exist only from version 3, so a lower version would leave Components[0] out of
    // range.
    for (int v : {3, 5}) {
      auto got = DeserializeTrace(sim::EncodeTraceRecord(t, v), static_cast<uint32_t>(v));
      ASSERT_TRUE(got.Ok());
      // Exact equality is intended: the doubles must match, not the counts, since 2^53 + 1 already
      // rounds to 2^53 when converted.
      EXPECT_EQ(got->DBMs, t.DBMs) << ns;
      EXPECT_EQ(got->Marks[0].T, t.DBMs) << ns;
      EXPECT_EQ(got->Components[0].Ms, t.DBMs) << ns;
    }
  }

  // Values from elsewhere (JSON) go to the nearest nanosecond; impossible ones to 0.
  Trace t;
  t.Ts = kNow;
  // 0.1234567 ms is 123456.7 ns, which rounds to 123457; truncation would give 123456.
  t.DBMs = 0.1234567;
  t.HTTPMs = -3;
  t.FileMs = std::nan("");
  t.MemoryMB = 1.5;
  auto got = DeserializeTrace(sim::EncodeTraceRecord(t, 5), 5);
  ASSERT_TRUE(got.Ok());
  EXPECT_EQ(got->DBMs, 123457 / 1e6);
  EXPECT_EQ(got->HTTPMs, 0);
  EXPECT_EQ(got->FileMs, 0);
  EXPECT_EQ(got->MemoryMB, 1.5);
}

}  // namespace
}  // namespace intake
