#include "intake/trace_json.h"

#include <gtest/gtest.h>

#include "intake/fingerprint.h"

namespace intake {
namespace {

Trace fullTrace() {
  Trace t;
  t.Ts = 1765000000;
  t.UID = 1001;
  t.PID = 4242;
  t.RID = 18446744073709551615ull;
  t.ID = "abc123";
  t.Host = "shop.example.com";
  t.Method = "POST";
  t.URI = "/cart?add=1&x=<y>";
  t.URIFp = "/cart";
  t.Status = 200;
  t.DurationMs = 123.456;
  t.CPUUserMs = 80.5;
  t.CPUSysMs = 3;
  t.MemoryMB = 12.25;
  t.WP = 1;
  t.App = "wordpress";
  t.Profiled = 1;
  t.Docroot = "/home/u/public_html";
  t.SiteID = "0123456789abcdef";
  t.N1 = 1;
  t.Level = "full";
  t.PhpVer = "8.2.10";
  t.DBCount = 2;
  t.DBMs = 4.5;
  t.HTTPCount = 1;
  t.HTTPMs = 50;
  t.FileCount = 0;
  t.RedisCount = 3;
  t.RedisMs = 0.75;
  t.Marks = {{"init", 1.5}, {"wp_loaded", 40}};
  t.Errors = {{"E_WARNING", "Undefined \"index\"\n", 12}};
  t.Queries = {{"SELECT * FROM wp_options WHERE autoload = 'yes'", 1.25, 2, 120, 0,
                {{"/wp-includes/option.php", 1034}, {"/wp-settings.php", 9}}},
               {"UPDATE t SET a=1", 3.25, 10, 0, 1, {}}};
  t.HTTPCalls = {{"https://api.example.org/v1", 50, 503, 20, {{"/plugin.php", 7}}}};
  t.Components = {{"woocommerce", 30, 30000000, 10000000, 42, 24.3}};
  return t;
}

TEST(TraceJSON, RoundTripKeepsEveryField) {
  const Trace t = fullTrace();
  const std::string json = EncodeTraceJSON(t);
  auto back = DecodeTraceJSON(json);
  ASSERT_TRUE(back.Ok()) << back.Err().Message();
  EXPECT_EQ(*back, t);
  EXPECT_EQ(EncodeTraceJSON(*back), json);
}

TEST(TraceJSON, KeyOrderAndOmission) {
  Trace t;
  t.Ts = 5;
  t.Host = "h";
  t.DurationMs = 3;
  EXPECT_EQ(EncodeTraceJSON(t),
            R"({"ts":5,"uid":0,"pid":0,"rid":0,"id":"","host":"h","method":"","uri":"",)"
            R"("status":0,"duration_ms":3,"cpu_user_ms":0,"cpu_sys_ms":0,"memory_peak_mb":0,)"
            R"("wp":0,"profiled":0,"level":""})");
  t.Queries = {{"q", 1, 0, 0, 1, {}}};
  t.Components = {{"c", 1.5, 0, 0, 1, 2}};
  const std::string s = EncodeTraceJSON(t);
  EXPECT_NE(s.find(R"("queries":[{"sql":"q","ms":1,"t":0,"src":1}])"), std::string::npos) << s;
  EXPECT_NE(s.find(R"("components":[{"name":"c","ms":1.5,"calls":1,"pct":2}])"),
            std::string::npos)
      << s;
}

TEST(TraceJSON, OptionalCountersKeepAbsentApartFromZero) {
  auto present = DecodeTraceJSON(R"({"db_count":0,"http_count":null})");
  ASSERT_TRUE(present.Ok());
  EXPECT_EQ(present->DBCount, std::optional<uint16_t>(0));
  EXPECT_FALSE(present->HTTPCount.has_value());
  EXPECT_NE(EncodeTraceJSON(*present).find(R"("db_count":0)"), std::string::npos);
  EXPECT_EQ(EncodeTraceJSON(*present).find("http_count"), std::string::npos);
  auto absent = DecodeTraceJSON(R"({"ts":1})");
  ASSERT_TRUE(absent.Ok());
  EXPECT_EQ(EncodeTraceJSON(*absent).find("db_count"), std::string::npos);
}

TEST(TraceJSON, ComponentMillisecondAliases) {
  struct Case {
    const char* json;
    double ms;
    uint64_t incl_ns, self_ns;
  } cases[] = {
      {R"({"name":"x","incl_ms":12.5,"self_ms":2})", 12.5, 12500000, 2000000},
      {R"({"name":"x","ms":3,"incl_ms":12.5})", 3, 0, 0},
      {R"({"name":"x","self_ns":7,"self_ms":2})", 0, 0, 7},
      {R"({"name":"x","incl_ns":5,"incl_ms":12.5})", 0, 5, 0},
      {R"({"name":"x","incl_ms":-1})", -1, 0, 0},
      {R"({"name":"x","incl_ms":null,"self_ms":null})", 0, 0, 0},
  };
  for (const auto& c : cases) {
    auto t = DecodeTraceJSON(std::string(R"({"components":[)") + c.json + "]}");
    ASSERT_TRUE(t.Ok()) << c.json;
    ASSERT_EQ(t->Components.size(), 1u);
    EXPECT_EQ(t->Components[0].Ms, c.ms) << c.json;
    EXPECT_EQ(t->Components[0].InclNs, c.incl_ns) << c.json;
    EXPECT_EQ(t->Components[0].SelfNs, c.self_ns) << c.json;
  }
}

TEST(TraceJSON, StrictTypesFailTheWholeObject) {
  const char* bad[] = {
      R"({"status":"200"})",
      R"({"status":70000})",
      R"({"uid":-1})",
      R"({"ts":1.5})",
      R"({"wp":256})",
      R"({"host":5})",
      R"({"queries":{}})",
      R"({"queries":[{"sql":1}]})",
      R"({"queries":[{"bt":[{"l":"x"}]}]})",
      R"({"components":[{"calls":"1"}]})",
      R"({"marks":[1]})",
      R"([1,2])",
      R"("x")",
      R"({"ts":1)",
      R"({"ts":1}{"ts":2})",
      R"({"ts":1} 7)",
      "",
      "not json",
  };
  TraceDecoder d;
  for (const char* json : bad) {
    Trace t;
    t.Host = "left over";
    EXPECT_FALSE(d.Decode(json, &t).Ok()) << json;
    EXPECT_EQ(t, Trace()) << "a failed decode leaves a zero trace: " << json;
  }
}

TEST(TraceJSON, LenientWhereJSONIs) {
  auto t = DecodeTraceJSON(
      R"({"unknown":{"deep":[1,2,{"x":null}]},"host":null,"status":null,"ts":7,)"
      R"("uri":"\/a\u0062c","duration_ms":5,"queries":null,"level":"normal"})");
  ASSERT_TRUE(t.Ok()) << t.Err().Message();
  EXPECT_EQ(t->Ts, 7);
  EXPECT_EQ(t->Host, "");
  EXPECT_EQ(t->URI, "/abc");
  EXPECT_EQ(t->DurationMs, 5);
  EXPECT_EQ(t->Level, "normal");
}

TEST(TraceJSON, InvalidUTF8BecomesReplacementCharacter) {
  auto t = DecodeTraceJSON("{\"uri\":\"/a\xff\",\"ts\":3}");
  ASSERT_TRUE(t.Ok()) << t.Err().Message();
  EXPECT_EQ(t->URI, "/a\xEF\xBF\xBD");
  EXPECT_EQ(t->Ts, 3);
}

TEST(TraceJSON, DecoderReuseResetsEveryField) {
  TraceDecoder d;
  Trace t;
  ASSERT_TRUE(d.Decode(EncodeTraceJSON(fullTrace()), &t).Ok());
  ASSERT_TRUE(d.Decode(R"({"ts":9})", &t).Ok());
  Trace want;
  want.Ts = 9;
  EXPECT_EQ(t, want);
  // Reused list elements start from zero too, backtraces and fingerprints included.
  ASSERT_TRUE(d.Decode(EncodeTraceJSON(fullTrace()), &t).Ok());
  FillFingerprints(t);
  ASSERT_TRUE(d.Decode(R"({"queries":[{"sql":"x"}],"http_calls":[{"url":"u"}]} )", &t).Ok());
  want.Ts = 0;
  want.Queries = {{"x", 0, 0, 0, 0, {}}};
  want.HTTPCalls = {{"u", 0, 0, 0, {}}};
  EXPECT_EQ(t, want);
}

TEST(TraceJSON, BlankLines) {
  EXPECT_TRUE(IsBlankJSONLLine(" \t\r\n"));
  EXPECT_TRUE(IsBlankJSONLLine(""));
  EXPECT_FALSE(IsBlankJSONLLine(" {}"));
}

}  // namespace
}  // namespace intake
