#include "base/json_read.h"

#include <nlohmann/json.hpp>
#include <string>

namespace kesti::base {

int JsonDepth(std::string_view text, int stop_above) {
  int depth = 0, deepest = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > deepest) {
          deepest = depth;
          if (deepest > stop_above) return stop_above + 1;
        }
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return deepest;
}

Result<nlohmann::json> ParseJson(std::string_view text, JsonLimits limits) {
  if (text.size() > limits.max_bytes) {
    return Error("document of " + std::to_string(text.size()) + " bytes, over the limit of " +
                     std::to_string(limits.max_bytes),
                 ErrorKind::kInvalid);
  }
  if (JsonDepth(text, limits.max_depth) > limits.max_depth) {
    return Error("nesting deeper than " + std::to_string(limits.max_depth) + " levels",
                 ErrorKind::kInvalid);
  }
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return Error(e.what(), ErrorKind::kInvalid);
  }
}

}  // namespace kesti::base
