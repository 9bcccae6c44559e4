// Token signing and verification: known vectors, every refusal with its message, and the
// header never being trusted.
#include "api/token.h"

#include <gtest/gtest.h>

namespace api {
namespace {

// Fixed time handed to both signing and verification, so no result here depends on the real clock.
// The payload literal in the known-vector test spells out this value and the value plus 60, so the
// two must change together.
constexpr int64_t kNow = 1765790400;

TEST(Base64URL, RoundTripsWithoutPadding) {
  // Lengths of zero to three bytes cover each possible remainder of a three-byte group. The last
  // case reaches the two characters that differ from plain base64: fb ff splits into the six-bit
  // values 62, 63 and 60, giving "-_8".
  const struct {
    std::string plain, encoded;
  } cases[] = {{"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"\xfb\xff", "-_8"}};
  for (const auto& c : cases) {
    EXPECT_EQ(Base64URLEncode(c.plain), c.encoded);
    auto back = Base64URLDecode(c.encoded);
    ASSERT_TRUE(back.Ok()) << c.encoded;
    EXPECT_EQ(*back, c.plain);
  }
  // Padding, the "+" and "/" of the ordinary alphabet and a space are all refused, as is a lone
  // "Z", whose six bits cannot fill a byte.
  for (std::string bad : {"Zg==", "Z", "Zm9v+", "Zm/v", "Zm 9"}) {
    EXPECT_FALSE(Base64URLDecode(bad).Ok()) << bad;
  }
}

TEST(Token, SignsKnownVectorAndFixedHeader) {
  // HMAC-SHA-256 of the RFC 4231 test case 2, in base64url.
  EXPECT_EQ(signHS256("what do ya want for nothing?", "Jefe"),
            "W9zBRr9gdU5qBCQmCJV1x1oAPwidJzmDnexYuWTsOEM");
  auto token = GenerateToken("s3cret", "ann", "user", {"example.com", "example.org"}, kNow + 60,
                             kNow);
  ASSERT_TRUE(token.Ok());
  const std::string header = "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9";  // {"alg":"HS256","typ":"JWT"}
  ASSERT_EQ(token->substr(0, header.size() + 1), header + ".");
  size_t d2 = token->rfind('.');
  // The payload lies between the dot after the header and the last dot, hence the one taken off
  // for the first dot.
  auto payload = Base64URLDecode(token->substr(header.size() + 1, d2 - header.size() - 1));
  ASSERT_TRUE(payload.Ok());
  // Compared as text, so key order and spacing are fixed too, not just the values.
  EXPECT_EQ(*payload,
            R"({"sub":"ann","role":"user","domains":["example.com","example.org"],"exp":1765790460,"iat":1765790400})");
  // An empty domain list drops its key, whereas an expiry of 0 is still written.
  EXPECT_EQ(EncodeClaims({"root", "admin", {}, 0, 5}), R"({"sub":"root","role":"admin","exp":0,"iat":5})");

  auto claims = VerifyToken("s3cret", *token, kNow);
  ASSERT_TRUE(claims.Ok()) << claims.Err().Message();
  EXPECT_EQ(*claims, (JWTClaims{"ann", "user", {"example.com", "example.org"}, kNow + 60, kNow}));
}

// A token over an arbitrary payload text, correctly signed.
std::string signedWith(const std::string& secret, const std::string& payload_b64,
                       const std::string& header = Base64URLEncode(R"({"alg":"HS256","typ":"JWT"})")) {
  // The payload goes in exactly as given, so callers encode it themselves or pass deliberately bad
  // text. The signature covers the joining dot as well.
  std::string signing = header + "." + payload_b64;
  return signing + "." + signHS256(signing, secret);
}

TEST(Token, Refusals) {
  auto good = *GenerateToken("s3cret", "ann", "user", {}, kNow + 60, kNow);
  std::string edited = good;
  // Five past the dot is the fifth payload character. The swap below picks "B" if it is already
  // "A", so the text is certain to change.
  size_t p = good.find('.') + 5;
  edited[p] = edited[p] == 'A' ? 'B' : 'A';
  const std::string none_header = Base64URLEncode(R"({"alg":"none","typ":"JWT"})");
  const std::string claims_b64 = Base64URLEncode(R"({"sub":"x","role":"admin"})");
  // Payload faults are signed with the right secret, since a bad signature is reported before the
  // payload is judged. The expired case is checked at 61 seconds against a lifetime of 60.
  const struct {
    const char* name;
    std::string token;
    int64_t now;
    std::string want;
  } cases[] = {
      {"no dots", "abc", kNow, "invalid token format"},
      {"one dot", "abc.def", kNow, "invalid token format"},
      {"empty", "", kNow, "invalid token format"},
      {"other secret", *GenerateToken("other", "ann", "user", {}, 0, kNow), kNow, "invalid signature"},
      {"edited payload", edited, kNow, "invalid signature"},
      {"extra part", good + ".x", kNow, "invalid signature"},
      {"alg none, no signature", none_header + "." + claims_b64 + ".", kNow, "invalid signature"},
      {"alg none signed elsewhere", signedWith("", claims_b64, none_header), kNow,
       "invalid signature"},
      {"payload not base64url", signedWith("s3cret", "e30="), kNow, "invalid payload encoding"},
      {"payload not JSON", signedWith("s3cret", Base64URLEncode("{nope")), kNow, "invalid payload JSON"},
      {"payload a list", signedWith("s3cret", Base64URLEncode("[1]")), kNow, "invalid payload JSON"},
      {"exp not an integer", signedWith("s3cret", Base64URLEncode(R"({"exp":1.5})")), kNow,
       "invalid payload JSON"},
      {"sub a number", signedWith("s3cret", Base64URLEncode(R"({"sub":5})")), kNow,
       "invalid payload JSON"},
      {"expired", good, kNow + 61, "token expired"},
  };
  for (const auto& c : cases) {
    auto r = VerifyToken("s3cret", c.token, c.now);
    // Stops the test on an accepted token, which would have no error to read below.
    ASSERT_FALSE(r.Ok()) << c.name;
    EXPECT_EQ(r.Err().Message(), c.want) << c.name;
  }
}

TEST(Token, AcceptedForms) {
  // Expiry equal to now is still valid; 0 or absent never expires; unknown keys and nulls are
  // ignored; the header is not read at all.
  auto at_now = *GenerateToken("k", "a", "user", {}, kNow, kNow);
  // Together with the expired case above, this pins the limit: a token fails only once now is past
  // its expiry.
  EXPECT_TRUE(VerifyToken("k", at_now, kNow).Ok());
  auto forever = *GenerateToken("k", "a", "user", {}, 0, kNow);
  EXPECT_TRUE(VerifyToken("k", forever, kNow * 10).Ok());
  auto lenient = signedWith(
      "k", Base64URLEncode(R"({"sub":"a","role":null,"extra":{"x":[1,2]},"domains":["d"],"iat":1})"),
      "garbage");
  auto c = VerifyToken("k", lenient, kNow);
  ASSERT_TRUE(c.Ok()) << c.Err().Message();
  // The null role comes back empty and the absent expiry as 0, while "extra" leaves no trace.
  EXPECT_EQ(*c, (JWTClaims{"a", "", {"d"}, 0, 1}));
}

}  // namespace
}  // namespace api
