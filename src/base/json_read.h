// Reading JSON, one way everywhere: the text is parsed here, a text that is not JSON is an error
// (never an exception), and the reader checks each value's type before it takes it.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string_view>

#include "base/result.h"

namespace kesti::base {

// The document of text; text that is not JSON is an error of kind kInvalid with the parser's
// message.
Result<nlohmann::json> ParseJson(std::string_view text);

}  // namespace kesti::base
