#include "collector/cmdline.h"

#include <regex>

#include "base/text.h"

namespace kesti::collector {

namespace {

// Compiled once, on first use.
const std::regex& secretPattern() {
  static const std::regex pattern(
      R"((--password[= ]|--passwd[= ]|-p\s+|--token[= ]|--secret[= ]|--key[= ]|)"
      R"(--api[_-]?key[= ]|Authorization:\s*\S+\s*|Bearer\s+|password=|passwd=|token=|secret=|)"
      R"(api_key=|apikey=)(\S+))",
      std::regex::ECMAScript | std::regex::icase | std::regex::optimize);
  return pattern;
}

}  // namespace

std::string RedactCmdline(std::string_view cmdline) {
  std::string out;
  std::regex_replace(std::back_inserter(out), cmdline.begin(), cmdline.end(), secretPattern(),
                     "$1[REDACTED]");
  return out;
}

std::string ReportedCmdline(const std::vector<std::string>& argv, size_t max) {
  std::string joined;
  for (size_t i = 0; i < argv.size(); ++i) {
    if (i > 0) joined += ' ';
    joined += argv[i];
  }
  return std::string(base::CutUTF8(RedactCmdline(joined), max));
}

}  // namespace kesti::collector
