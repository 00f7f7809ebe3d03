// Text forms used in log lines and messages: %q quoting, %v of lists and maps, trimming and
// splitting. Durations and times are in base/time.h.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace kesti::base {

// %q: the string in double quotes with backslash escapes for quotes, backslashes, control and
// non-printing characters, and \x.. for bytes that are not valid UTF-8.
std::string Quote(std::string_view s);
// The escapes of %q for control and non-printing characters and invalid bytes, without the
// quotes and leaving quotes and backslashes as they are: text that embeds quoted fields stays
// one readable line.
std::string EscapeControls(std::string_view s);

// %v of a list: elements separated by single spaces inside square brackets.
std::string List(const std::vector<std::string>& items);

// %v of a map: "map[" then key:value pairs in ascending key order, then "]".
std::string MapText(const std::map<std::string, std::string>& m);

// %v of a boolean.
inline const char* BoolText(bool b) { return b ? "true" : "false"; }

// Removes ASCII white space at both ends.
std::string_view TrimSpace(std::string_view s);
// Splits on sep, trims each piece and drops empty pieces.
std::vector<std::string> SplitTrimmed(std::string_view s, char sep);
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);  // ASCII letters only, as ToLower
// Splits on sep, keeping every piece as it stands (empty ones included): "a..b" is "a", "", "b".
std::vector<std::string_view> SplitKeepingEmpty(std::string_view s, char sep);
// Whether s is an IPv4 or IPv6 address in text form (no port, no brackets).
bool IsIPAddress(std::string_view s);
// The fields of s separated by runs of ASCII white space.
std::vector<std::string_view> Fields(std::string_view s);
// The fields of a NUL-separated list (an argument vector as the kernel keeps it); a NUL at the very
// end closes the last field rather than opening an empty one.
std::vector<std::string> SplitNul(std::string_view s);
// The longest prefix of s of at most max bytes that does not end inside a UTF-8 sequence.
std::string_view CutUTF8(std::string_view s, size_t max);

}  // namespace kesti::base
