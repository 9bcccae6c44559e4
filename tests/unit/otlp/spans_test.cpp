// The mapping's choices that the receiver test cannot see from the simulator's traces: ids that
// follow the trace and nothing else, redacted URLs, the statement setting, repaired text, and
// the protobuf length prefixes of messages of every size.
#include "otlp/spans.h"

#include <gtest/gtest.h>
#include <simdjson.h>

#include <set>

#include "intake/fingerprint.h"
#include "otlp/encode.h"
#include "sim/trace_gen.h"

namespace otlp {
namespace {

intake::Trace sample() {
  intake::Trace t;
  t.Ts = 1700000000;
  t.ID = "abc123";
  t.Host = "shop.example";
  t.Method = "POST";
  t.URI = "/cart?add=1";
  t.Status = 503;
  t.DurationMs = 12.5;
  t.Queries.push_back({"SELECT * FROM t WHERE id = 42 AND name = 'Ann'", 1.25, 2, 1, 1, {{"a.php", 7}}});
  t.HTTPCalls.push_back({"https://user:pw@api.example:8443/v1?k=s", 3, 404, 4, {}});
  return t;
}

// The attributes of the span at index i of the only resource, by key, as JSON text.
std::map<std::string, std::string> attributesOf(const SpanBatch& b, size_t i) {
  std::string body;
  EncodeJSON(b, body);
  simdjson::dom::parser p;
  simdjson::dom::element doc = p.parse(body);
  auto span = doc["resourceSpans"].at(0)["scopeSpans"].at(0)["spans"].at(i);
  std::map<std::string, std::string> out;
  for (auto a : span["attributes"].get_array())
    out[std::string(std::string_view(a["key"]))] = simdjson::minify(a["value"]);
  return out;
}

TEST(Spans, IdsFollowHostIdAndTimeOnly) {
  const intake::Trace t = sample();
  intake::Trace other = t;
  other.URI = "/elsewhere";
  other.Queries.clear();
  EXPECT_EQ(TraceIDOf(t), TraceIDOf(other));
  for (auto change : {+[](intake::Trace& x) { x.Host = "b"; }, +[](intake::Trace& x) { x.ID = "abc124"; },
                      +[](intake::Trace& x) { x.Ts++; }}) {
    intake::Trace x = t;
    change(x);
    EXPECT_NE(TraceIDOf(x), TraceIDOf(t));
  }
  std::set<SpanID> ids;
  for (uint32_t pos = 0; pos < 1000; pos++) ids.insert(SpanIDOf(TraceIDOf(t), pos));
  EXPECT_EQ(ids.size(), 1000u);
  EXPECT_EQ(ids.count(SpanID{}), 0u);
}

TEST(Spans, StatementSettingAndRedactedURL) {
  struct Case {
    MappingSettings::Statement statement;
    const char* text;  // db.query.text as JSON, or null when left out
  };
  const Case cases[] = {
      {MappingSettings::Statement::kFull, R"({"stringValue":"SELECT * FROM t WHERE id = 42 AND name = 'Ann'"})"},
      {MappingSettings::Statement::kFingerprint, R"({"stringValue":"SELECT * FROM t WHERE id = ? AND name = ?"})"},
      {MappingSettings::Statement::kNone, nullptr},
  };
  // The same, whether the queries carry their fingerprints (as the daemon hands traces over)
  // or not.
  intake::Trace carried = sample();
  intake::FillFingerprints(carried);
  for (const intake::Trace& t : {sample(), carried}) {
    for (const Case& c : cases) {
      MappingSettings ms;
      ms.dbStatement = c.statement;
      SpanBatch b(ms);
      b.Add(t);
      ASSERT_EQ(b.SpanCount(), 3u);
      auto q = attributesOf(b, 1);
      if (c.text) {
        EXPECT_EQ(q["db.query.text"], c.text);
      } else {
        EXPECT_EQ(q.count("db.query.text"), 0u);
      }
      EXPECT_EQ(q["db.operation.name"], R"({"stringValue":"SELECT"})");
      EXPECT_EQ(q["code.stacktrace"], R"({"stringValue":"a.php:7\n"})");
      auto h = attributesOf(b, 2);
      EXPECT_EQ(h["url.full"], R"({"stringValue":"https://REDACTED:REDACTED@api.example:8443/v1?k=s"})");
      EXPECT_EQ(h["server.address"], R"({"stringValue":"api.example"})");
      EXPECT_EQ(h["http.response.status_code"], R"({"intValue":"404"})");
      auto root = attributesOf(b, 0);
      EXPECT_EQ(root["url.query"], R"({"stringValue":"add=1"})");
    }
  }
}

// Reads one varint; the test's own, independent of the encoder's writer.
uint64_t varint(const std::string& s, size_t& p) {
  uint64_t v = 0;
  for (int shift = 0;; shift += 7) {
    const auto b = static_cast<uint8_t>(s.at(p++));
    v |= static_cast<uint64_t>(b & 0x7f) << shift;
    if (b < 0x80) return v;
  }
}

TEST(Spans, ProtobufLengthsHoldForEverySizeAndTextIsValidUTF8) {
  // Query texts around the one-, two- and three-byte length boundaries, and bytes that are not
  // UTF-8, which protobuf strings must not carry.
  for (size_t len : {0u, 1u, 100u, 127u, 128u, 129u, 16383u, 16384u, 70000u}) {
    intake::Trace t = sample();
    t.Queries[0].SQL = std::string(len, 'x') + (len % 2 ? "\xff\xfe" : "");
    MappingSettings ms;
    ms.dbStatement = MappingSettings::Statement::kFull;
    SpanBatch b(ms);
    b.Add(t);
    std::string body;
    EncodeProtobuf(b, body);
    // The request is one resource_spans field whose length covers the rest exactly.
    size_t p = 0;
    ASSERT_EQ(varint(body, p), (1u << 3) | 2u) << len;
    const uint64_t declared = varint(body, p);
    EXPECT_EQ(declared, body.size() - p) << len;
    EXPECT_EQ(body.find("\xff"), std::string::npos) << len;
    if (len % 2) {
      EXPECT_NE(body.find(std::string(len, 'x') + "\xEF\xBF\xBD\xEF\xBF\xBD"), std::string::npos);
    }
  }
}

TEST(Spans, TracesShareAResourceOnlyWithTheSameServiceAndRuntime) {
  MappingSettings ms;
  ms.hostName = "node-7";
  SpanBatch b(ms);
  intake::Trace a = sample(), c = sample(), d = sample();
  a.PhpVer = c.PhpVer = "8.3.1";
  d.PhpVer = "8.2.0";
  c.Host = "blog.example";
  b.Add(a), b.Add(c), b.Add(d), b.Add(a);
  ASSERT_EQ(b.Resources().size(), 3u);
  EXPECT_EQ(b.Resources()[0].spans.size(), 6u);
  ms.serviceName = "web";
  SpanBatch one(ms);
  one.Add(a), one.Add(c);
  EXPECT_EQ(one.Resources().size(), 1u);
}

// A batch cleared and filled again gives what a fresh one gives, in both encodings: no span,
// attribute, event or text of the earlier content shows through, whether the text sits in the
// arena's blocks or is too large for one, and whether the earlier content was of the usual size
// (its memory kept) or far larger (its memory given back).
TEST(Spans, AClearedBatchEncodesAsAFreshOne) {
  sim::TraceGenerator gen(11);
  std::vector<intake::Trace> usual, second;
  for (int i = 0; i < 300; i++) usual.push_back(gen.Next(1700000000 + i));
  for (int i = 0; i < 40; i++) second.push_back(gen.Next(1700001000 + i));
  intake::Trace big = sample();
  big.PhpVer = "8.1.0";
  big.Errors.push_back({"E_WARNING", "odd", 1});
  big.Queries[0].BT.assign(2000, {std::string(40, 'f'), 9});  // a stack text far over a block
  second.push_back(big);
  intake::Trace huge = sample();  // some 300,000 attributes
  huge.Queries.resize(75000, huge.Queries[0]);
  for (const auto& first : {usual, std::vector<intake::Trace>{huge}}) {
    for (auto statement : {MappingSettings::Statement::kFull, MappingSettings::Statement::kFingerprint}) {
      MappingSettings ms;
      ms.hostName = "node-1";
      ms.dbStatement = statement;
      SpanBatch reused(ms), fresh(ms);
      for (const auto& t : first) reused.Add(t);
      reused.Add(big);
      reused.Clear();
      for (const auto& t : second) reused.Add(t), fresh.Add(t);
      EXPECT_EQ(reused.SpanCount(), fresh.SpanCount());
      std::string a, b;
      EncodeProtobuf(reused, a), EncodeProtobuf(fresh, b);
      EXPECT_EQ(a, b);
      a.clear(), b.clear();
      EncodeJSON(reused, a), EncodeJSON(fresh, b);
      EXPECT_EQ(a, b);
    }
  }
}

}  // namespace
}  // namespace otlp
