// Whole-buffer DEFLATE compression, for HTTP answers, the cloud shipper's uploads and the OTLP
// exporter's requests.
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

// in compressed at a level from 0 (stored) to 9 (smallest), or -1 for the usual trade-off (6).
// Fails only on a level out of range or no memory.
Result<std::string> Deflate(std::string_view in, int level, Wrapping w = Wrapping::kGzip);

// A compressor for many buffers in turn, for a caller that compresses often: its tables are
// made by the first Compress and kept for the later ones. Not thread-safe.
class Deflater {
 public:
  struct Options {
    int level = -1;  // 0-9, or -1 for 6
    Wrapping wrapping = Wrapping::kGzip;
  };
  explicit Deflater(Options o);
  ~Deflater();
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  // Replaces out with in compressed as one complete stream. Fails on a level out of range or
  // no memory.
  Status Compress(std::string_view in, std::string& out);

 private:
  struct compressor;
  Options opts_;
  std::unique_ptr<compressor> c_;
};

}  // namespace base
