/*
 * Compresses whole buffers with libdeflate into gzip or zlib form. A Deflater creates its
 * compressor on the first Compress and reuses it, so level and memory errors surface there and not
 * in the constructor. Each call grows the output to the worst-case bound, compresses into it, then
 * trims it. Deflate wraps the same path for a single buffer and pays for a new compressor every
 * time.
 */
#include "base/deflate.h"

#include <libdeflate.h>

#include <string>

namespace base {

// Ties the C handle to unique_ptr's lifetime. Copying is deleted because two owners would free the
// handle twice.
struct Deflater::compressor {
  explicit compressor(libdeflate_compressor* p) : c(p) {}
  ~compressor() { libdeflate_free_compressor(c); }
  compressor(const compressor&) = delete;
  compressor& operator=(const compressor&) = delete;
  libdeflate_compressor* c;
};

Deflater::Deflater(Options o) : opts_(o) {}

// Defined here because unique_ptr needs the complete compressor type to destroy it.
Deflater::~Deflater() = default;

Status Deflater::Compress(std::string_view in, std::string& out) {
  if (!c_) {
    const int level = opts_.level == -1 ? 6 : opts_.level;
    if (level < 0 || level > 9)
      return Error("deflate: level " + std::to_string(opts_.level) + " is out of range");
    libdeflate_compressor* c = libdeflate_alloc_compressor(level);
    if (c == nullptr) return Error("deflate: no memory for the compressor");
    c_ = std::make_unique<compressor>(c);
  }
  const bool gzip = opts_.wrapping == Wrapping::kGzip;
  // The bound covers any input, wrapper included, so the call below cannot run out of room.
  out.resize(gzip ? libdeflate_gzip_compress_bound(c_->c, in.size())
                  : libdeflate_zlib_compress_bound(c_->c, in.size()));
  const size_t n = gzip ? libdeflate_gzip_compress(c_->c, in.data(), in.size(), out.data(), out.size())
                        : libdeflate_zlib_compress(c_->c, in.data(), in.size(), out.data(), out.size());
  // libdeflate reports lack of room as a length of 0.
  if (n == 0) {
    out.clear();
    return Error("deflate: the output did not fit its bound");
  }
  out.resize(n);
  return OkStatus();
}

Result<std::string> Deflate(std::string_view in, int level, Wrapping w) {
  Deflater d({.level = level, .wrapping = w});
  std::string out;
  if (auto s = d.Compress(in, out); !s) return std::move(s).Err();
  return out;
}

}  // namespace base
