// zlib compression of whole buffers, for HTTP answers, ingest bodies, the cloud shipper's uploads
// and the OTLP exporter's requests.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

enum class Wrapping {
  kGzip,  // a gzip member ("Content-Encoding: gzip")
  kZlib,  // a zlib stream, what HTTP calls "deflate"
};

// in compressed at the zlib level (0-9, or -1 for zlib's default). Fails only when zlib does:
// no memory, or a level out of range.
Result<std::string> Deflate(std::string_view in, int level, Wrapping w = Wrapping::kGzip);

// A compressor for many buffers in turn, for a caller that compresses often: zlib's state is
// set up by the first Compress and reset, not rebuilt, for each later one. Not thread-safe.
class Deflater {
 public:
  struct Options {
    int level = -1;  // 0-9, or -1 for zlib's default
    Wrapping wrapping = Wrapping::kGzip;
    int memLevel = 8;  // 1-9: the match-finding tables' size
  };
  explicit Deflater(Options o);
  ~Deflater();
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  // Replaces out with in compressed as one complete stream. Fails only when zlib does (no
  // memory, settings out of range), and then fails again on every call.
  Status Compress(std::string_view in, std::string& out);

 private:
  struct stream;
  Options opts_;
  std::unique_ptr<stream> zs_;
};

}  // namespace base
