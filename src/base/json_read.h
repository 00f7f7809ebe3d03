// Reading JSON, one way everywhere: the text is parsed here, a text that is not JSON is an error
// (never an exception), and the reader checks each value's type before it takes it.
#pragma once

#include <cstddef>
#include <nlohmann/json_fwd.hpp>
#include <string_view>

#include "base/result.h"

namespace kesti::base {

// What one document read from outside may be: anything larger or deeper is refused before it
// is decoded, so that every later walk over the value (conversions, printing, destruction) is
// bounded by the depth.
struct JsonLimits {
  static constexpr size_t kDefaultMaxBytes = 4 << 20;
  static constexpr int kDefaultMaxDepth = 64;
  size_t max_bytes = kDefaultMaxBytes;
  int max_depth = kDefaultMaxDepth;
};

// The document of text; text that is not JSON, or that goes past the limits, is an error of
// kind kInvalid with the parser's message or the limit passed.
Result<nlohmann::json> ParseJson(std::string_view text, JsonLimits limits = {});

// The deepest nesting of arrays and objects in text (strings skipped), counted without
// recursion; past stop_above, counting stops and stop_above + 1 is returned.
int JsonDepth(std::string_view text, int stop_above);

}  // namespace kesti::base
