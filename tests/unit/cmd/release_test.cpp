// Release tags against the program's version, and the checksum manifest.
#include "cmd/release.h"

#include <gtest/gtest.h>

namespace cmd {
namespace {

TEST(ReleaseTest, TagAgainstOwnVersion) {
  struct Case {
    const char* tag;
    const char* own;
    bool newer;
    const char* error;  // empty: no error
  };
  // A tag must be v and exactly three dot-separated runs of digits, with nothing before or after.
  // The parts compare as numbers of any length: 10 beats 8 although "1" sorts before "8", 0009
  // counts as 9, and a 23-digit part is simply larger. The built-in version has no v and may carry
  // a suffix, but it also needs three parts.
  const Case cases[] = {
      {"v0.15.8", "0.15.8", false, ""},
      {"v0.15.10", "0.15.8", true, ""},  // numbers, not text
      {"v0.15.7", "0.15.8", false, ""},
      {"v0.16.0", "0.15.8", true, ""},
      {"v1.0.0", "0.99.99", true, ""},
      {"v0.14.99", "0.15.0", false, ""},
      {"v0.15.8", "0.15.8-rc1", false, ""},  // a pre-release suffix is ignored
      {"v0.15.9", "0.15.8-dirty-2", true, ""},
      {"v00.015.0009", "0.15.8", true, ""},
      {"v99999999999999999999999.0.0", "0.15.8", true, ""},  // no overflow
      {"v1.0", "0.15.8", false, "nieoczekiwany znacznik wydania: \"v1.0\""},
      {"0.16.0", "0.15.8", false, "nieoczekiwany znacznik wydania: \"0.16.0\""},
      {"v1.2.3.4", "0.15.8", false, "nieoczekiwany znacznik wydania: \"v1.2.3.4\""},
      {"v1.2.x", "0.15.8", false, "nieoczekiwany znacznik wydania: \"v1.2.x\""},
      {"v1..3", "0.15.8", false, "nieoczekiwany znacznik wydania: \"v1..3\""},
      {"v1.2.3 ", "0.15.8", false, "nieoczekiwany znacznik wydania: \"v1.2.3 \""},
      {"v1.2.+3", "0.15.8", false, "nieoczekiwany znacznik wydania: \"v1.2.+3\""},
      {"", "0.15.8", false, "nieoczekiwany znacznik wydania: \"\""},
      {"\x1b[2Jv1.2.3", "0.15.8", false, "nieoczekiwany znacznik wydania: \"\\x1b[2Jv1.2.3\""},
      {"v1.2.3", "0.15", false, "nieoczekiwana wersja wbudowana: \"0.15\""},
      {"v1.2.3", "dev", false, "nieoczekiwana wersja wbudowana: \"dev\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tag) + " vs " + c.own);
    auto r = nowszy(c.tag, c.own);
    if (c.error[0] != '\0') {
      ASSERT_FALSE(r.Ok());
      // The message quotes the rejected text with control bytes escaped, so the escape byte
      // appears as the four characters \x1b and does not reach a terminal raw.
      EXPECT_EQ(r.Err().Message(), c.error);
    } else {
      ASSERT_TRUE(r.Ok()) << r.Err().Message();
      EXPECT_EQ(*r, c.newer);
    }
  }
}

TEST(ReleaseTest, ManifestEntry) {
  const std::string name = "vembra-collector-linux-amd64";
  struct Case {
    const char* manifest;
    const char* digest;  // empty: no entry
  };
  // A line matches when it has exactly two fields and the second equals the name. Spaces or a tab
  // may separate them and a carriage return at the end is dropped. The first match wins, so 222 is
  // returned and 333 is not reached.
  const Case cases[] = {
      {"abc  vembra-collector-linux-amd64\n", "abc"},
      {"111  other\n222\tvembra-collector-linux-amd64\r\n333  vembra-collector-linux-amd64\n",
       "222"},
      // A binary-mode marker is part of the name, so the line does not match.
      {"abc *vembra-collector-linux-amd64\n", ""},
      {"abc  vembra-collector-linux-amd64  extra\n", ""},
      {"abc  vembra-collector-linux-amd64.sig\n", ""},
      {"ABCDEF  vembra-collector-linux-amd64", "ABCDEF"},  // case is checked later, not here
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.manifest);
    auto r = sumaZManifestu(c.manifest, name);
    if (c.digest[0] == '\0') {
      ASSERT_FALSE(r.Ok());
      // An absent entry is an error naming the file, so a caller cannot mistake it for an empty
      // digest.
      EXPECT_EQ(r.Err().Message(), "w SHA256SUMS nie ma wpisu dla vembra-collector-linux-amd64");
    } else {
      ASSERT_TRUE(r.Ok());
      EXPECT_EQ(*r, c.digest);
    }
  }
}

TEST(ReleaseTest, BaseFromEnvironment) {
  ::setenv("VEMBRA_RELEASE_BASE", "http://127.0.0.1:8080/mirror//", 1);
  // Both trailing slashes go, so a path can be joined with a single slash.
  EXPECT_EQ(ReleaseBase(), "http://127.0.0.1:8080/mirror");
  ::setenv("VEMBRA_RELEASE_BASE", "", 1);
  // An empty variable counts as unset and gives the built-in base. Searching backwards from
  // position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(ReleaseBase().rfind("https://", 0), 0u);
  ::unsetenv("VEMBRA_RELEASE_BASE");
  EXPECT_EQ(ReleaseBase().rfind("https://", 0), 0u);
}

}  // namespace
}  // namespace cmd
