/*
 * Pins the text form of durations in both directions: formatting, parsing of accepted spellings,
 * the wording of refusals, and a round trip through both. The tables compare whole strings, so a
 * changed unit, a stray trailing zero or a reworded error fails here.
 */
#include "base/duration.h"

#include <gtest/gtest.h>

namespace base {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Below one second a single unit with a decimal fraction is used, so 1100 ns gives 1.1µs. From a
// minute up the lower units stay even when zero, as in 1m0s. INT64_MIN has no positive counterpart
// in 64 bits, so negating it before formatting would overflow.
TEST(FormatDuration, Table) {
  struct Case {
    Duration d;
    const char* want;
  } cases[] = {
      {nanoseconds(0), "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(1100), "1.1\xc2\xb5s"},
      {milliseconds(250), "250ms"},
      {milliseconds(1234), "1.234s"},
      {seconds(5), "5s"},
      {seconds(60), "1m0s"},
      {seconds(90), "1m30s"},
      {hours(1), "1h0m0s"},
      {hours(720), "720h0m0s"},
      {hours(1) + minutes(2) + milliseconds(3500), "1h2m3.5s"},
      {-seconds(5), "-5s"},
      {nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
}

// Zero is the one number accepted without a unit. Parts add up, so 1h30m is 90 minutes, and a
// leading sign covers the whole value.
TEST(ParseDuration, Valid) {
  struct Case {
    const char* in;
    Duration want;
  } cases[] = {
      {"0", nanoseconds(0)},
      {"720h", hours(720)},
      {"1h30m", minutes(90)},
      {"10m", minutes(10)},
      {"1.5s", milliseconds(1500)},
      {".5s", milliseconds(500)},
      {"-1m", -minutes(1)},
      {"+2ms", milliseconds(2)},
      {"3us", microseconds(3)},
      {"3\xc2\xb5s", microseconds(3)},
      {"1h1m1s1ms1us1ns", hours(1) + minutes(1) + seconds(1) + milliseconds(1) +
                              microseconds(1) + nanoseconds(1)},
  };
  for (const auto& c : cases) {
    auto r = ParseDuration(c.in);
    ASSERT_TRUE(r.Ok()) << c.in << ": " << r.Err().Message();
    EXPECT_EQ(*r, c.want) << c.in;
  }
}

// The last row overflows: 64-bit nanoseconds hold only about 2562047 hours.
TEST(ParseDuration, Invalid) {
  struct Case {
    const char* in;
    const char* err;
  } cases[] = {
      {"", "time: invalid duration \"\""},
      {"abc", "time: invalid duration \"abc\""},
      {"5", "time: missing unit in duration \"5\""},
      {"5x", "time: unknown unit \"x\" in duration \"5x\""},
      {".s", "time: invalid duration \".s\""},
      {"-", "time: invalid duration \"-\""},
      {"9999999999999h", "time: invalid duration \"9999999999999h\""},
  };
  for (const auto& c : cases) {
    auto r = ParseDuration(c.in);
    ASSERT_FALSE(r.Ok()) << c.in;
    EXPECT_EQ(r.Err().Message(), c.err);
  }
}

TEST(Duration, RoundTrip) {
  // The last value is 1h2m3.000000001s, which shows that a lone nanosecond survives next to hours.
  for (int64_t ns : {int64_t{1}, int64_t{999}, int64_t{1500000}, int64_t{61000000000},
                     int64_t{3723000000001}}) {
    auto r = ParseDuration(FormatDuration(nanoseconds(ns)));
    ASSERT_TRUE(r.Ok());
    EXPECT_EQ(r->count(), ns);
  }
}

}  // namespace
}  // namespace base
