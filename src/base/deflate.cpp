#include "base/deflate.h"

#include <zlib.h>

#include <limits>

namespace base {

struct Deflater::stream {
  z_stream zs{};
  int init = Z_STREAM_ERROR;  // deflateInit2's answer
};

Deflater::Deflater(Options o) : opts_(o) {}

Deflater::~Deflater() {
  if (zs_ && zs_->init == Z_OK) deflateEnd(&zs_->zs);
}

Status Deflater::Compress(std::string_view in, std::string& out) {
  if (in.size() > std::numeric_limits<uInt>::max()) return Error("deflate: input too large");
  if (!zs_) {
    zs_ = std::make_unique<stream>();
    const int window_bits = opts_.wrapping == Wrapping::kGzip ? 16 + MAX_WBITS : MAX_WBITS;
    zs_->init = deflateInit2(&zs_->zs, opts_.level, Z_DEFLATED, window_bits, opts_.memLevel,
                             Z_DEFAULT_STRATEGY);
  } else if (zs_->init == Z_OK && deflateReset(&zs_->zs) != Z_OK) {
    return Error("deflate: cannot reset zlib");
  }
  z_stream& zs = zs_->zs;
  if (zs_->init != Z_OK)
    return Error("deflate: " + std::string(zs.msg != nullptr ? zs.msg : "cannot start zlib"));
  // deflateBound covers the whole output of a single Z_FINISH call, wrapper included.
  out.resize(deflateBound(&zs, static_cast<uLong>(in.size())));
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  if (rc != Z_STREAM_END) return Error("deflate: compression did not finish");
  return OkStatus();
}

Result<std::string> Deflate(std::string_view in, int level, Wrapping w) {
  Deflater d({.level = level, .wrapping = w});
  std::string out;
  if (auto s = d.Compress(in, out); !s) return std::move(s).Err();
  return out;
}

}  // namespace base
