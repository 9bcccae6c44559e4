// Capped gzip decoding: whole streams, streams cut or damaged anywhere, trailing bytes, and
// output that reaches the cap whatever the input claims.
#include "api/gunzip.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "base/deflate.h"

namespace api {
namespace {

// Text that compresses only a little, so that a stream has many blocks to cut.
std::string mixedText(size_t n) {
  std::string s;
  uint32_t x = 12345;
  while (s.size() < n) {
    x = x * 1103515245 + 12345;
    s += "{\"k\":" + std::to_string(x >> 8) + "},";
  }
  s.resize(n);
  return s;
}

TEST(Gunzip, DecodesWholeStreams) {
  const std::string text = mixedText(300000);
  const std::string a = *base::Deflate(text, 6);
  struct Case {
    std::string name, in, want;
  } cases[] = {
      {"one member", a, text},
      {"empty content", *base::Deflate("", 6), ""},
      {"two members", *base::Deflate("left,", 6) + *base::Deflate("right", 6), "left,right"},
      {"stored blocks", *base::Deflate(text, 0), text},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Gunzipped g = GunzipLimited(c.in, 1 << 20);
    EXPECT_EQ(g.outcome, Gunzipped::kOk) << g.error;
    EXPECT_TRUE(g.data == c.want);
  }
}

TEST(Gunzip, RefusesBadInput) {
  const std::string good = *base::Deflate(mixedText(100000), 6);
  std::string bad_crc = good;
  bad_crc[bad_crc.size() - 6] ^= 0x55;  // inside the CRC-32 of the trailer
  std::string reserved_flag = good;
  reserved_flag[3] = static_cast<char>(0x20);
  std::string bad_method = good;
  bad_method[2] = 7;
  struct Case {
    std::string name, in;
    Gunzipped::Outcome outcome;
    std::string error;
  } cases[] = {
      {"empty", "", Gunzipped::kBadHeader, "unexpected EOF"},
      {"shorter than a header", good.substr(0, 9), Gunzipped::kBadHeader, "unexpected EOF"},
      {"not gzip", "[{\"host\":\"x\"}] and more bytes", Gunzipped::kBadHeader, "invalid header"},
      {"reserved flag bits", reserved_flag, Gunzipped::kBadHeader, "invalid header"},
      {"method other than deflate", bad_method, Gunzipped::kBadHeader, "invalid header"},
      {"checksum", bad_crc, Gunzipped::kCorrupt, "incorrect data check"},
      {"trailing junk", good + "junk-junk-junk", Gunzipped::kCorrupt, "invalid header"},
      {"trailing zero padding", good + std::string(16, '\0'), Gunzipped::kCorrupt,
       "invalid header"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Gunzipped g = GunzipLimited(c.in, 1 << 20);
    EXPECT_EQ(g.outcome, c.outcome);
    EXPECT_EQ(g.error, c.error);
    EXPECT_TRUE(g.data.empty());
  }
}

TEST(Gunzip, EveryCutIsAnError) {
  const std::string good = *base::Deflate(mixedText(20000), 6);
  for (size_t cut = 10; cut < good.size(); cut += 7) {
    Gunzipped g = GunzipLimited(std::string_view(good).substr(0, cut), 1 << 20);
    ASSERT_EQ(g.outcome, Gunzipped::kCorrupt) << "cut at " << cut;
    EXPECT_EQ(g.error, "unexpected EOF") << "cut at " << cut;
  }
  // Any flipped byte after the header is caught by the stream or its checksum, never taken as
  // good data.
  for (size_t at = 10; at < good.size(); at += 13) {
    std::string flipped = good;
    flipped[at] = static_cast<char>(flipped[at] ^ 0x01);
    Gunzipped g = GunzipLimited(flipped, 1 << 20);
    EXPECT_NE(g.outcome, Gunzipped::kOk) << "flip at " << at;
  }
}

TEST(Gunzip, StopsAtTheCap) {
  const size_t limit = 64 * 1024;
  const std::string exact(limit, 'x');
  EXPECT_EQ(GunzipLimited(*base::Deflate(exact, 6), limit).outcome, Gunzipped::kOk);
  EXPECT_EQ(GunzipLimited(*base::Deflate(exact + "y", 6), limit).outcome, Gunzipped::kTooLarge);
  // Members each within the cap that add up past it.
  const std::string half = *base::Deflate(std::string(limit / 2 + 1, 'z'), 6);
  EXPECT_EQ(GunzipLimited(half + half, limit).outcome, Gunzipped::kTooLarge);

  // A bomb: 64 members of 16 MiB of zeros, about a MiB on the wire and a GiB decoded. It
  // ends at the cap without holding the GiB.
  const std::string member = *base::Deflate(std::string(16 << 20, '\0'), 9);
  std::string bomb;
  for (int i = 0; i < 64; i++) bomb += member;
  // Decoded in a child process, whose growth in peak resident size shows what was held.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    rusage before{}, after{};
    ::getrusage(RUSAGE_SELF, &before);
    const bool too_large = GunzipLimited(bomb, 8 << 20).outcome == Gunzipped::kTooLarge;
    ::getrusage(RUSAGE_SELF, &after);
    const long grown_kib = after.ru_maxrss - before.ru_maxrss;
    ::_exit(!too_large ? 2 : grown_kib > 128 * 1024 ? 3 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2: not refused as too large; 3: held over 128 MiB";
}

}  // namespace
}  // namespace api
