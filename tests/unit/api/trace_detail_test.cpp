// The trace detail's "more": what the decoder left out of each child list, from a JSON line
// through the store to the answer.
#include <gtest/gtest.h>

#include <string>

#include "api/api.h"
#include "intake/trace_json.h"
#include "temp_dir.h"

namespace api {
namespace {

std::string traceDetail(API& api, int64_t id) {
  Request r;
  r.method = "GET";
  r.path = r.target = "/api/v1/traces/" + std::to_string(id);
  Response resp = api.Serve(r);
  EXPECT_EQ(resp.status, 200) << resp.body;
  return resp.body;
}

// Counts the objects of a detail's list by one key each of them has.
size_t occurrences(const std::string& body, const std::string& key) {
  size_t n = 0;
  for (size_t at = body.find(key); at != std::string::npos; at = body.find(key, at + 1)) n++;
  return n;
}

TEST(TraceDetailApi, MoreCountsWhatTheDecoderLeftOut) {
  testsupport::TempDir dir;
  auto store = storage::OpenStorage(dir.File("t.db"));
  ASSERT_TRUE(store.Ok());
  auto api = NewAPI(**store, "");

  const size_t cap = intake::kChildCaps.Queries;
  std::string line = R"({"ts":1765432100,"id":"big","host":"a.example","method":"GET","uri":"/",)"
                     R"("status":200,"duration_ms":9000,"level":"full","db_count":65535,)"
                     R"("errors":[{"type":"E_NOTICE","msg":"x","t":1}],"queries":[)";
  for (size_t i = 0; i < cap + 238000; i++) {
    if (i > 0) line += ',';
    line += R"({"sql":"SELECT 1","ms":0.5,"t":1,"src":1})";
  }
  line += "]}";
  auto big = intake::DecodeTraceJSON(line);
  ASSERT_TRUE(big.Ok()) << big.Err().Message();
  ASSERT_TRUE((*store)->StoreTrace(*big).Ok());
  auto plain = intake::DecodeTraceJSON(R"({"ts":1765432100,"id":"plain","host":"a.example",)"
                                       R"("queries":[{"sql":"SELECT 2","ms":1,"t":1}]})");
  ASSERT_TRUE(plain.Ok());
  ASSERT_TRUE((*store)->StoreTrace(*plain).Ok());

  const std::string body = traceDetail(*api, 1);
  EXPECT_EQ(occurrences(body, R"("sql":"SELECT 1")"), cap);
  EXPECT_NE(body.find(R"("db_count":65535)"), std::string::npos);  // the extension's own
  // Last, after the lists, and only the lists that were cut.
  EXPECT_TRUE(body.ends_with(",\"more\":{\"queries\":238000}}\n")) << body.substr(body.size() - 80);

  EXPECT_EQ(traceDetail(*api, 2).find("\"more\""), std::string::npos);
}

}  // namespace
}  // namespace api
