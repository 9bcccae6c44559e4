#include "base/deflate.h"

#include <zlib.h>

#include <limits>

namespace base {

Result<std::string> Deflate(std::string_view in, int level, Wrapping w) {
  if (in.size() > std::numeric_limits<uInt>::max()) return Error("deflate: input too large");
  z_stream zs{};
  const int window_bits = w == Wrapping::kGzip ? 16 + MAX_WBITS : MAX_WBITS;
  if (deflateInit2(&zs, level, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return Error("deflate: " + std::string(zs.msg != nullptr ? zs.msg : "cannot start zlib"));
  }
  // deflateBound covers the whole output of a single Z_FINISH call, wrapper included.
  std::string out(deflateBound(&zs, static_cast<uLong>(in.size())), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  const size_t produced = zs.total_out;
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return Error("deflate: compression did not finish");
  out.resize(produced);
  return out;
}

}  // namespace base
