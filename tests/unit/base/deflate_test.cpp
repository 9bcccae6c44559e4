// Whole-buffer compression: both wrappings decode back to the input at every level, a reused
// compressor gives each buffer a stream of its own, and a level zlib refuses is an error, not an
// empty answer.
#include "base/deflate.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

namespace base {
namespace {

// Decodes gzip or zlib (zlib detects which) back to the original bytes.
std::string inflateAll(const std::string& in, size_t expected) {
  z_stream zs{};
  EXPECT_EQ(inflateInit2(&zs, 32 + MAX_WBITS), Z_OK);
  std::string out(expected + 1, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
  EXPECT_EQ(zs.avail_in, 0u) << "bytes after the end of the stream";
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return out;
}

std::string noisyText(size_t n) {
  std::string s;
  uint32_t x = 7;
  while (s.size() < n) {
    x = x * 1664525 + 1013904223;
    s += std::to_string(x >> 9) + (x & 1 ? "," : " ");
  }
  s.resize(n);
  return s;
}

TEST(Deflate, RoundTripsInBothWrappingsAtEveryLevel) {
  const std::string inputs[] = {"", "a", std::string(1 << 20, 'x'), noisyText(300000)};
  for (Wrapping w : {Wrapping::kGzip, Wrapping::kZlib}) {
    for (int level : {-1, 0, 1, 5, 9}) {
      for (const std::string& in : inputs) {
        SCOPED_TRACE(testing::Message() << "gzip " << (w == Wrapping::kGzip) << " level "
                                        << level << " size " << in.size());
        auto out = Deflate(in, level, w);
        ASSERT_TRUE(out.Ok()) << out.Err().Message();
        ASSERT_GE(out->size(), 2u);
        if (w == Wrapping::kGzip) {
          EXPECT_EQ(static_cast<unsigned char>((*out)[0]), 0x1f);
          EXPECT_EQ(static_cast<unsigned char>((*out)[1]), 0x8b);
        } else {
          EXPECT_EQ((*out)[0] & 0x0f, 8) << "zlib header with the deflate method";
        }
        EXPECT_EQ(inflateAll(*out, in.size()), in);
      }
    }
  }
}

// One Deflater for many buffers, larger and smaller in turn: each output is a whole stream of
// its own input alone, byte for byte what a fresh compressor gives.
TEST(Deflater, ReuseGivesWhatAFreshOneGives) {
  const std::string inputs[] = {noisyText(300000), "a", "", std::string(1 << 20, 'x'),
                                noisyText(5000)};
  for (Wrapping w : {Wrapping::kGzip, Wrapping::kZlib}) {
    Deflater d({.level = 1, .wrapping = w});
    std::string out = "left from before";
    for (const std::string& in : inputs) {
      SCOPED_TRACE(testing::Message() << "gzip " << (w == Wrapping::kGzip) << " size " << in.size());
      ASSERT_TRUE(d.Compress(in, out).Ok());
      EXPECT_EQ(out, *Deflate(in, 1, w));
      EXPECT_EQ(inflateAll(out, in.size()), in);
    }
  }
}

TEST(Deflate, RefusesALevelOutOfRange) {
  for (int level : {-2, 10}) {
    auto out = Deflate("text", level);
    ASSERT_FALSE(out.Ok()) << level;
    EXPECT_NE(out.Err().Message().find("deflate:"), std::string::npos);
    Deflater d({.level = level});
    std::string z;
    EXPECT_FALSE(d.Compress("text", z).Ok());
    EXPECT_FALSE(d.Compress("text", z).Ok()) << "a failed start is not taken for a stream later";
  }
}

}  // namespace
}  // namespace base
