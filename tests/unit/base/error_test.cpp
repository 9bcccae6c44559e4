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
  Error outer = Wrap("open storage", Wrap("load", r.Err()));
  EXPECT_EQ(outer.Message(), "open storage: load: open /nope: no such file or directory");
  EXPECT_TRUE(IsNotExist(outer));
  ASSERT_NE(outer.Cause(), nullptr);
  EXPECT_EQ(outer.Cause()->Message(), "load: open /nope: no such file or directory");
  EXPECT_FALSE(IsNotExist(Wrap("x", Error::FromErrno("open", EACCES))));
  EXPECT_FALSE(IsNotExist(Error("no such file or directory")));  // text alone is not a cause
}

TEST(Result, ValueAndStatus) {
  auto r = openThing(false);
  ASSERT_TRUE(r.Ok());
  EXPECT_EQ(*r, 42);
  Status ok;
  EXPECT_TRUE(ok.Ok());
  Status bad = Error("boom");
  ASSERT_FALSE(bad.Ok());
  EXPECT_EQ(bad.Err().Message(), "boom");
}

}  // namespace
}  // namespace base
