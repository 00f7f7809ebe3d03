#include "base/json_read.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace kesti::base {
namespace {

std::string nested(int depth, std::string_view inner = "1") {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

TEST(ParseJson, DepthAndSizeAreBoundedBeforeDecoding) {
  struct Case {
    std::string text;
    bool read;
  } cases[] = {
      {nested(64), true},
      {nested(65), false},
      {nested(50000), false},  // would overflow any walk that recurses per level
      {"{\"a\":" + nested(63) + "}", true},
      {"{\"a\":" + nested(64) + "}", false},
      {std::string(100000, '['), false},  // never closed
      // Brackets inside strings, escaped quotes included, are text.
      {"[\"" + std::string(1000, '[') + "\\\"" + std::string(1000, '{') + "\"]", true},
      {"{\"k\\\\\":" + nested(64) + "}", false},  // an escaped backslash ends the escape
      {"]]]]" + nested(2), false},                // not JSON, and no negative depth
  };
  for (const auto& c : cases) {
    auto doc = ParseJson(c.text);
    EXPECT_EQ(doc.has_value(), c.read) << c.text.substr(0, 80);
    if (!doc) {
      EXPECT_EQ(doc.error().Kind(), ErrorKind::kInvalid);
    }
  }
  EXPECT_EQ(ParseJson(nested(65)).error().Message(), "nesting deeper than 64 levels");

  const std::string big = "\"" + std::string(100, 'x') + "\"";
  EXPECT_TRUE(ParseJson(big, {.max_bytes = big.size()}));
  auto over = ParseJson(big, {.max_bytes = big.size() - 1});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message(), "document of 102 bytes, over the limit of 101");
  EXPECT_TRUE(ParseJson(nested(100), {.max_depth = 100}));
}

}  // namespace
}  // namespace kesti::base
