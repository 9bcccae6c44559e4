// One-shot zlib compression of a whole buffer, for HTTP answers, ingest bodies and the cloud
// shipper's uploads.
#pragma once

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

}  // namespace base
