// -check-config: loads a configuration file exactly as the agent would, with every warning the
// loader gives on standard output, checks that the files it names exist, and prints the effective
// configuration (defaults, clamps and environment overrides applied; secrets masked).
#pragma once

#include <string>

#include "config/config.h"

namespace kesti::agent {

// 0 when the file loads without an error, 1 otherwise (a missing file included).
int RunCheckConfig(const std::string& path);

}  // namespace kesti::agent
