/*
 * Checks that an error keeps its message, cause and kind through layers of wrapping, and that
 * Result and Status tell success from failure. openThing supplies both outcomes, a value and an
 * errno error.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace base {
namespace {

Result<int> openThing(bool fail) {
  if (fail) return Error::FromErrno("open /nope", ENOENT);
  return 42;
}

TEST(Error, WrapKeepsCauseReachable) {
  auto r = openThing(true);
  ASSERT_FALSE(r.Ok());
  // Each wrap puts its own text and a colon in front, while Cause steps back one layer only.
  Error outer = Wrap("open storage", Wrap("load", r.Err()));
  EXPECT_EQ(outer.Message(), "open storage: load: open /nope: no such file or directory");
  EXPECT_TRUE(IsNotExist(outer));
  ASSERT_NE(outer.Cause(), nullptr);
  EXPECT_EQ(outer.Cause()->Message(), "load: open /nope: no such file or directory");
  EXPECT_FALSE(IsNotExist(Wrap("x", Error::FromErrno("open", EACCES))));
  EXPECT_FALSE(IsNotExist(Error("no such file or directory")));  // text alone is not a cause
}

TEST(Error, KindSurvivesWrappingAndOuterKindWins) {
  struct Case {
    const char* name;
    Error err;
    ErrorKind want;
  };
  // The kind is searched from the outside in: the first layer with a kind decides, and an errno
  // counts through its mapping. So EIO wrapped with kUnavailable reports kUnavailable, and EACCES,
  // which has no mapping, reports kUnknown.
  const Case cases[] = {
      {"plain text has no kind", Error("no rows in result set"), ErrorKind::kUnknown},
      {"own kind", Error("no rows", ErrorKind::kNotFound), ErrorKind::kNotFound},
      {"kind through two wraps", Wrap("a", Wrap("b", Error("x", ErrorKind::kCorruption))),
       ErrorKind::kCorruption},
      {"errno implies a kind", Wrap("open", Error::FromErrno("open f", ENOENT)),
       ErrorKind::kNotFound},
      {"disk full is transient", Error::FromErrno("write", ENOSPC), ErrorKind::kUnavailable},
      {"outer kind beats inner errno",
       Wrap("store", Error::FromErrno("write", EIO), ErrorKind::kUnavailable),
       ErrorKind::kUnavailable},
      {"unmapped errno", Error::FromErrno("open", EACCES), ErrorKind::kUnknown},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(KindOf(c.err), c.want) << c.name;
  }
  EXPECT_TRUE(IsNotFound(Wrap("get trace", Error("gone", ErrorKind::kNotFound))));
  // Wrapping with a kind changes nothing in the text.
  EXPECT_EQ(Wrap("ctx", Error("cause"), ErrorKind::kIO).Message(), "ctx: cause");
}

TEST(Result, ValueAndStatus) {
  auto r = openThing(false);
  ASSERT_TRUE(r.Ok());
  EXPECT_EQ(*r, 42);
  // A default Status means success, while one built from an Error means failure and keeps its
  // message.
  Status ok;
  EXPECT_TRUE(ok.Ok());
  Status bad = Error("boom");
  ASSERT_FALSE(bad.Ok());
  EXPECT_EQ(bad.Err().Message(), "boom");
}

}  // namespace
}  // namespace base
