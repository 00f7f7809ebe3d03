// Lower-case hexadecimal text of bytes, and its decoding (either case).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kesti::base {

std::string HexEncode(std::string_view bytes);
// nullopt when text has an odd length or a character that is not a hexadecimal digit.
std::optional<std::string> HexDecode(std::string_view text);

}  // namespace kesti::base
