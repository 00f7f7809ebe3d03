#include "base/json_read.h"

#include <nlohmann/json.hpp>

namespace kesti::base {

Result<nlohmann::json> ParseJson(std::string_view text) {
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return Error(e.what(), ErrorKind::kInvalid);
  }
}

}  // namespace kesti::base
