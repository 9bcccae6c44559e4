// Fuzzes what an agent controls on the ingest endpoint: the body parser and the capped gzip
// decoder. The first byte picks the target; the rest is the input. Beyond not crashing:
//  - body: every record kept is a piece of the input that parses again, alone in an array, to
//    itself; a body that starts with '[' is valid exactly when simdjson's full parser finds it
//    valid, except for what only simdjson refuses on purpose (numbers out of range, bytes that
//    are not UTF-8, lone surrogate escapes, nesting past its depth);
//  - gzip: never more than the cap comes out, and a stream that decodes does so again with a cap
//    of exactly its size, and is refused with one byte less.
// Seeds in corpus/ingest_body/: envelopes, bare arrays, broken bodies, gzip streams.
#include <simdjson.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "api/gunzip.h"
#include "api/ingest_body.h"

namespace {

void body(std::string_view in) {
  auto env = api::ParseIngestBody(in, 8);
  if (env.Ok()) {
    if (env->Traces.size() > 8 || env->Traces.size() > env->Count) abort();
    for (std::string_view rec : env->Traces) {
      if (rec.data() < in.data() || rec.data() + rec.size() > in.data() + in.size()) abort();
      const std::string alone = "[" + std::string(rec) + "]";
      auto again = api::ParseIngestBody(alone, 8);
      if (!again.Ok() || again->Count != 1 || again->Traces[0] != rec) abort();
    }
  }
  size_t i = 0;
  while (i < in.size() && (in[i] == ' ' || in[i] == '\t' || in[i] == '\r' || in[i] == '\n')) i++;
  if (i == in.size() || in[i] != '[') return;
  simdjson::dom::parser parser;
  simdjson::padded_string padded(in);
  auto err = parser.parse(padded).error();
  if (err == simdjson::SUCCESS && !env.Ok()) abort();
  if (err != simdjson::SUCCESS && env.Ok() && err != simdjson::NUMBER_ERROR &&
      err != simdjson::UTF8_ERROR && err != simdjson::DEPTH_ERROR &&
      err != simdjson::NUMBER_OUT_OF_RANGE && err != simdjson::STRING_ERROR) {
    abort();
  }
}

void gzip(std::string_view in) {
  constexpr size_t kCap = 1 << 16;
  api::Gunzipped g = api::GunzipLimited(in, kCap);
  if (g.outcome != api::Gunzipped::kOk) {
    if (!g.data.empty()) abort();
    return;
  }
  if (g.data.size() > kCap) abort();
  if (api::GunzipLimited(in, g.data.size()).data != g.data) abort();
  if (!g.data.empty() &&
      api::GunzipLimited(in, g.data.size() - 1).outcome != api::Gunzipped::kTooLarge) {
    abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    gzip(in);
  } else {
    body(in);
  }
  return 0;
}
