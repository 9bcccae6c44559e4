/*
 * Checks the JSON output helpers: number text, string escaping, and the commas the writer places
 * between nested values.
 */
#include "base/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace base {
namespace {

// Plain decimals are used from 1e-6 up to below 1e21, and exponents outside that span. JSON has no
// NaN or infinity, so both become null.
TEST(JSONFloat, Table) {
  struct Case {
    double in;
    const char* want;
  } cases[] = {
      {0, "0"},
      {3, "3"},
      {-3, "-3"},
      {0.1, "0.1"},
      {12.5, "12.5"},
      {1.0 / 3, "0.3333333333333333"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {123456789.125, "123456789.125"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatJSONFloat(c.in), c.want) << c.in;
}

// Angle brackets, the ampersand and U+2028 are escaped although JSON allows them raw. An invalid
// byte such as ff turns into the replacement character.
TEST(JSONString, Escapes) {
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\r\t\x01", R"("\n\r\t\u0001")"},
      {"<a>&", R"("\u003ca\u003e\u0026")"},
      {"zażółć", "\"zażółć\""},
      {"bad\xff", R"("bad\ufffd")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {std::string("\0", 1), R"("\u0000")"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendJSONString(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

// The empty object inside the array checks that closing a level restores the outer comma state.
TEST(JsonWriter, NestedCommas) {
  std::string out;
  JsonWriter w(out);
  w.BeginObject();
  w.Key("a"), w.Int(-1);
  w.Key("b"), w.BeginArray();
  w.BeginObject(), w.EndObject();
  w.Uint(2), w.Bool(true), w.Null();
  w.EndArray();
  w.Key("c"), w.Float(2.5);
  w.EndObject();
  EXPECT_EQ(out, R"({"a":-1,"b":[{},2,true,null],"c":2.5})");
}

}  // namespace
}  // namespace base
