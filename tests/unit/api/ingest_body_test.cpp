// The ingest body parser: which bodies are valid JSON as a whole, what the envelope yields, and
// the raw records it cuts out.
#include "api/ingest_body.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace api {
namespace {

using namespace std::string_literals;

struct Parsed {
  std::string error;  // empty when the body parsed
  std::string batch_id, agent;
  int64_t sent_at = 0;
  std::vector<std::string> traces;
  size_t count = 0;
};

Parsed parse(const std::string& body, size_t keep = 500) {
  Parsed p;
  auto env = ParseIngestBody(body, keep);
  if (!env) {
    p.error = env.Err().Message();
    return p;
  }
  p.batch_id = env->BatchID;
  p.agent = env->Agent;
  p.sent_at = env->SentAt;
  for (auto t : env->Traces) p.traces.emplace_back(t);
  p.count = env->Count;
  return p;
}

TEST(IngestBody, Errors) {
  const std::string kNeither =
      "expected an ingest v1 envelope (JSON object) or a JSON array of trace records";
  const struct {
    std::string body, error;
  } cases[] = {
      {"", "empty body"},
      {" \t\r\n", "empty body"},
      {"x", kNeither},
      {"\"[]\"", kNeither},
      {"\xef\xbb\xbf[]", kNeither},  // a byte order mark is not white space
      {"[", "invalid JSON array: unexpected end of JSON input"},
      {"[1,]", "invalid JSON array: invalid character ']' looking for beginning of value"},
      {"[1 2]", "invalid JSON array: invalid character '2' after array element"},
      {"[01]", "invalid JSON array: invalid character '1' after array element"},
      {"[-]", "invalid JSON array: invalid character ']' in numeric literal"},
      {"[1.]", "invalid JSON array: invalid character ']' after decimal point in numeric literal"},
      {"[1e]", "invalid JSON array: invalid character ']' in exponent of numeric literal"},
      {"[+1]", "invalid JSON array: invalid character '+' looking for beginning of value"},
      {"[tru]", "invalid JSON array: invalid character ']' in literal true"},
      {"[nul", "invalid JSON array: unexpected end of JSON input"},
      {"[\"a\\x\"]", "invalid JSON array: invalid character 'x' in string escape code"},
      {"[\"\\u12g4\"]", "invalid JSON array: invalid character 'g' in \\u hexadecimal character escape"},
      {"[\"a\tb\"]", "invalid JSON array: invalid character '\\x09' in string literal"},
      {"[\"a\0b\"]"s, "invalid JSON array: invalid character '\\x00' in string literal"},
      {"[\"open]", "invalid JSON array: unexpected end of JSON input"},
      {"[{\"a\" 1}]", "invalid JSON array: invalid character '1' after object key"},
      {"[{1:2}]", "invalid JSON array: invalid character '1' looking for beginning of object key string"},
      {"[{\"a\":1,}]", "invalid JSON array: invalid character '}' looking for beginning of object key string"},
      {"[{\"a\":1]", "invalid JSON array: invalid character ']' after object key:value pair"},
      {"[] x", "invalid JSON array: invalid character 'x' after top-level value"},
      {"[]]", "invalid JSON array: invalid character ']' after top-level value"},
      {std::string(10001, '[') + std::string(10001, ']'), "invalid JSON array: exceeded max depth"},
      {"{", "invalid JSON envelope: unexpected end of JSON input"},
      {"{\"traces\":[1,}", "invalid JSON envelope: invalid character '}' looking for beginning of value"},
      {"{} {}", "invalid JSON envelope: invalid character '{' after top-level value"},
      {"{\"batch_id\":7}", "invalid JSON envelope: \"batch_id\" must be a string, not number"},
      {"{\"agent\":[\"x\"]}", "invalid JSON envelope: \"agent\" must be a string, not array"},
      {"{\"sent_at\":\"now\"}", "invalid JSON envelope: \"sent_at\" must be an integer, not string"},
      {"{\"sent_at\":1.5}", "invalid JSON envelope: \"sent_at\" must be an integer, not 1.5"},
      {"{\"sent_at\":1e3}", "invalid JSON envelope: \"sent_at\" must be an integer, not 1e3"},
      {"{\"sent_at\":9223372036854775808}",
       "invalid JSON envelope: \"sent_at\" must be an integer, not 9223372036854775808"},
      {"{\"traces\":{}}", "invalid JSON envelope: \"traces\" must be an array, not object"},
      {"{\"traces\":true}", "invalid JSON envelope: \"traces\" must be an array, not boolean"},
      // A syntax error anywhere is reported before a type error.
      {"{\"batch_id\":7,\"traces\":[}", "invalid JSON envelope: invalid character '}' looking for beginning of value"},
      // The first type error is the one reported.
      {"{\"agent\":1,\"batch_id\":2}", "invalid JSON envelope: \"agent\" must be a string, not number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 40));
    EXPECT_EQ(parse(c.body).error, c.error);
  }
}

TEST(IngestBody, RecordsAreRawText) {
  // Records keep their text exactly; anything valid as JSON is kept, to be judged on its own.
  Parsed p = parse(" [ {\"host\" : \"a\", \"n\":[1,{}]} ,\n 7,null,\"s\",[] ,1e999999, -0.5E-3 ] ");
  EXPECT_EQ(p.error, "");
  EXPECT_EQ(p.traces, (std::vector<std::string>{"{\"host\" : \"a\", \"n\":[1,{}]}", "7", "null",
                                                 "\"s\"", "[]", "1e999999", "-0.5E-3"}));
  EXPECT_EQ(p.count, 7u);

  // Bytes that are not UTF-8 are allowed in strings; the record's decoder handles them.
  p = parse("[{\"host\":\"\xff\xfe\"}]");
  EXPECT_EQ(p.error, "");
  EXPECT_EQ(p.traces, std::vector<std::string>{"{\"host\":\"\xff\xfe\"}"});

  // Deep but within the limit (the array around the records is one level).
  const std::string deep = std::string(9999, '[') + std::string(9999, ']');
  p = parse("[" + deep + "]");
  EXPECT_EQ(p.error, "");
  EXPECT_EQ(p.traces, std::vector<std::string>{deep});
}

TEST(IngestBody, Envelope) {
  Parsed p = parse(
      "{\"sent_at\":-12,\"agent\":\"wp\\/2\",\"other\":{\"traces\":[9]},"
      "\"batch_id\":\"b\\u00e9\\ud83d\\ude00\\n\",\"traces\":[{\"a\":1},2]}");
  EXPECT_EQ(p.error, "");
  EXPECT_EQ(p.batch_id, "b\xC3\xA9\xF0\x9F\x98\x80\n");
  EXPECT_EQ(p.agent, "wp/2");
  EXPECT_EQ(p.sent_at, -12);
  EXPECT_EQ(p.traces, (std::vector<std::string>{"{\"a\":1}", "2"}));

  const struct {
    std::string body, batch_id;
    size_t count;
  } cases[] = {
      {"{}", "", 0},
      {"{\"batch_id\":null,\"traces\":null,\"sent_at\":null}", "", 0},
      {"{\"traces\":[1,2],\"traces\":[3]}", "", 1},  // the last list counts
      {"{\"traces\":[1,2],\"traces\":null}", "", 0},
      {"{\"batch_id\":\"a\",\"batch_id\":\"b\"}", "b", 0},
      {"{\"Batch_ID\":\"a\"}", "", 0},  // keys match exactly
      // The id is a key, kept byte for byte: raw bytes that are not UTF-8 as sent, lone
      // surrogates in their three-byte form, none of them folded into U+FFFD.
      {"{\"batch_id\":\"\\ud800x\\udc00\"}", "\xED\xA0\x80x\xED\xB0\x80", 0},
      {"{\"batch_id\":\"\\ud800\\u0041\"}", "\xED\xA0\x80" "A", 0},
      {"{\"batch_id\":\"\\udbff\"}", "\xED\xAF\xBF", 0},
      {"{\"batch_id\":\"a\xff\"}", "a\xff", 0},
      {"{\"batch_id\":\"a\xfe\\ufffd\"}", "a\xfe\xEF\xBF\xBD", 0},
      {"{\"batch_id\":\"\\u0000\"}", "\0"s, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    p = parse(c.body);
    EXPECT_EQ(p.error, "");
    EXPECT_EQ(p.batch_id, c.batch_id);
    EXPECT_EQ(p.count, c.count);
  }
  // Other texts are shown, not compared: what is not UTF-8 becomes U+FFFD.
  EXPECT_EQ(parse("{\"agent\":\"a\xff\\ud800\"}").agent, "a\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(IngestBody, KeepsOnlyTheFirstRecords) {
  std::string body = "{\"traces\":[";
  for (int i = 0; i < 1000; i++) body += (i ? "," : "") + std::to_string(i);
  body += "]}";
  Parsed p = parse(body, 3);
  EXPECT_EQ(p.error, "");
  EXPECT_EQ(p.count, 1000u);
  EXPECT_EQ(p.traces, (std::vector<std::string>{"0", "1", "2"}));
  // The rest is still checked.
  EXPECT_NE(parse("[1,2,3,4,x]", 2).error, "");
}

}  // namespace
}  // namespace api
