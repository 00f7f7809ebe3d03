#include "base/json_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kesti::base {
namespace {

std::string str(std::string_view s) {
  std::string out;
  AppendJsonString(out, s);
  return out;
}

std::string num(double v) {
  std::string out;
  EXPECT_TRUE(AppendJsonNumber(out, v)) << v;
  return out;
}

TEST(JsonString, EscapingRules) {
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"<script>&", R"("\u003cscript\u003e\u0026")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"\xc3\xa9t\xc3\xa9", "\"\xc3\xa9t\xc3\xa9\""},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      // Each byte that is not part of a valid sequence becomes one replacement escape.
      {"a\xff"
       "b",
       R"("a\ufffdb")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong slash
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // surrogate half
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // past U+10FFFF
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(str(in), want);
}

TEST(JsonNumber, ShortestFormAndExponentRules) {
  const std::pair<double, const char*> cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {0.1, "0.1"},
      {3.14, "3.14"},
      {-2.5, "-2.5"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {123456789.0, "123456789"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.2345e25, "1.2345e+25"},
      {-1e300, "-1e+300"},
      {5e-324, "5e-324"},
      {0.30000000000000004, "0.30000000000000004"},
      {99.99, "99.99"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(num(v), want);
}

TEST(JsonNumber, NanAndInfinityHaveNoForm) {
  std::string out;
  EXPECT_FALSE(AppendJsonNumber(out, std::nan("")));
  EXPECT_FALSE(AppendJsonNumber(out, std::numeric_limits<double>::infinity()));
  EXPECT_FALSE(AppendJsonNumber(out, -std::numeric_limits<double>::infinity()));
}

TEST(JsonNumber, SinglePrecisionIsWrittenAtItsOwnPrecision) {
  struct Case {
    float in;
    const char* out;
  } cases[] = {
      {12.345678f, "12.345678"}, {0.1f, "0.1"}, {1e21f, "1e+21"}, {1e-7f, "1e-7"}, {0.0f, "0"}};
  for (const auto& c : cases) {
    std::string out;
    EXPECT_TRUE(AppendJsonNumber(out, c.in));
    EXPECT_EQ(out, c.out);
  }
}

}  // namespace
}  // namespace kesti::base
