// gzip decoding through zlib's inflate, into a buffer that never grows past the caller's cap.
#include "api/gunzip.h"

#include <zlib.h>

#include <algorithm>
#include <limits>

namespace api {

namespace {

constexpr size_t kHeaderBytes = 10;

// The fixed part of a member header: magic, the deflate method, and no reserved flag bits.
// zlib would accept a header with reserved bits set; a decoder must not.
bool validHeader(std::string_view in) {
  return in.size() >= kHeaderBytes && static_cast<unsigned char>(in[0]) == 0x1f &&
         static_cast<unsigned char>(in[1]) == 0x8b && in[2] == 8 &&
         (static_cast<unsigned char>(in[3]) & 0xe0) == 0;
}

class Inflater {
 public:
  Inflater() { ok_ = inflateInit2(&zs_, 16 + MAX_WBITS) == Z_OK; }
  ~Inflater() {
    if (ok_) inflateEnd(&zs_);
  }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;
  bool ok() const { return ok_; }
  z_stream& zs() { return zs_; }

 private:
  z_stream zs_{};
  bool ok_ = false;
};

Gunzipped fail(Gunzipped::Outcome o, std::string msg) {
  Gunzipped g;
  g.outcome = o;
  g.error = std::move(msg);
  return g;
}

}  // namespace

Gunzipped GunzipLimited(std::string_view in, size_t limit) {
  if (in.size() < kHeaderBytes) {
    return fail(Gunzipped::kBadHeader, "unexpected EOF");
  }
  if (!validHeader(in)) return fail(Gunzipped::kBadHeader, "invalid header");
  // zlib counts input in 32-bit units; request bodies are far smaller.
  if (in.size() > std::numeric_limits<uInt>::max()) return fail(Gunzipped::kTooLarge, "");

  Inflater inf;
  if (!inf.ok()) return fail(Gunzipped::kCorrupt, "out of memory");
  z_stream& zs = inf.zs();
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());

  const size_t cap = limit + 1;  // one byte past the limit is proof enough
  Gunzipped g;
  std::string& out = g.data;
  size_t used = 0;
  // Start near a typical JSON compression ratio, then double; never beyond the cap.
  size_t next_size = std::min(cap, std::max<size_t>(64 * 1024, in.size() * 8));
  for (;;) {
    if (used == out.size()) {
      if (used == cap) return fail(Gunzipped::kTooLarge, "");
      out.resize(next_size);
      next_size = std::min(cap, next_size * 2);
    }
    const size_t room = std::min<size_t>(out.size() - used, std::numeric_limits<uInt>::max());
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + used);
    zs.avail_out = static_cast<uInt>(room);
    int rc = inflate(&zs, Z_NO_FLUSH);
    used += room - zs.avail_out;
    if (rc == Z_STREAM_END) {
      if (zs.avail_in == 0) break;
      // Another member follows, or trailing bytes that are not one.
      std::string_view rest(reinterpret_cast<const char*>(zs.next_in), zs.avail_in);
      if (!validHeader(rest)) return fail(Gunzipped::kCorrupt, "invalid header");
      if (inflateReset(&zs) != Z_OK) return fail(Gunzipped::kCorrupt, "inflate reset failed");
      continue;
    }
    if (rc == Z_OK) continue;
    if (rc == Z_BUF_ERROR) {
      // No progress: either the output is full (grown above) or the input ended mid-stream.
      if (used == out.size()) continue;
      return fail(Gunzipped::kCorrupt, "unexpected EOF");
    }
    if (rc == Z_MEM_ERROR) return fail(Gunzipped::kCorrupt, "out of memory");
    return fail(Gunzipped::kCorrupt, zs.msg != nullptr ? zs.msg : "corrupt input");
  }
  if (used > limit) return fail(Gunzipped::kTooLarge, "");
  out.resize(used);
  g.outcome = Gunzipped::kOk;
  return g;
}

}  // namespace api
