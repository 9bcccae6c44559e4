// Decoding of gzip request bodies with a hard cap on the decoded size, so that a small body
// that inflates to gigabytes costs no more memory than the cap.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace api {

struct Gunzipped {
  enum Outcome {
    kOk,
    kBadHeader,  // the input does not start with a gzip member header
    kCorrupt,    // the stream is damaged or ends early (error says how)
    kTooLarge,   // the decoded data goes past the limit; decoding stopped there
  };
  Outcome outcome = kOk;
  std::string data;   // the decoded bytes when kOk
  std::string error;  // "invalid header", "unexpected EOF", zlib's own text, ...
};

// Decodes a gzip stream of one or more members. At most limit + 1 bytes of output are ever
// held: reaching that many means the data is larger than limit, and decoding stops. Bytes after
// the last member must form another member; anything else is kCorrupt.
Gunzipped GunzipLimited(std::string_view in, size_t limit);

}  // namespace api
