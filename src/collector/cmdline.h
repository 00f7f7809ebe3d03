// How a command line leaves the agent: the values of secret options and assignments (passwords,
// tokens, keys, credentials of an Authorization header or a Bearer token) replaced with
// "[REDACTED]", then cut on a UTF-8 boundary. Every event, registry entry and attribution that
// carries a command line goes through ReportedCmdline.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kesti::collector {

inline constexpr size_t kCmdlineMax = 300;

// Each marker stays and the run of non-blank characters after it becomes "[REDACTED]".
std::string RedactCmdline(std::string_view cmdline);

// The argument vector joined with spaces, redacted, cut to at most max bytes.
std::string ReportedCmdline(const std::vector<std::string>& argv, size_t max = kCmdlineMax);

}  // namespace kesti::collector
