// What the response actions share: the start of every result, running a program the way the
// actions do (argument vector, the actions' search path, output and error together), and the
// cut of long outputs.
#pragma once

#include <chrono>
#include <stop_token>
#include <string>
#include <vector>

#include "base/result.h"
#include "response/command.h"

namespace kesti::response::actions {

// The directories programs are looked for in (tests put recording programs first).
inline constexpr std::string_view kSystemPath =
    "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// command_id, equipment_id and target from the command, the action's name, completed_at now.
ActionResult StartResult(const Command& c, const std::string& name);

struct RunOutput {
  std::string output;   // standard output then standard error
  base::Status status;  // "exit status N", "signal: killed", or why it could not start
};
RunOutput Run(std::stop_token token, const std::vector<std::string>& argv,
              const std::string& search_path, std::chrono::milliseconds timeout = {});

// The first 2000 bytes and "…[tronqué]" when longer.
std::string Truncate(const std::string& s);
std::string Join(const std::vector<std::string>& words);

}  // namespace kesti::response::actions
