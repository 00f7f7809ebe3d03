// What the response actions share: the start of every result, running a program the way the
// actions do (argument vector, the actions' search path, output and error together), and the
// cut of long outputs.
#pragma once

#include <chrono>
#include <stop_token>
#include <string>
#include <vector>

#include "base/result.h"
#include "cmdutil/cmdutil.h"
#include "response/command.h"

namespace kesti::response::actions {

// The directories programs are looked for in (tests put recording programs first).
using cmdutil::kSystemPath;

// The time limits of the programs actions run (response.program_timeout and
// response.update_timeout): a program past its limit is killed and its command fails.
inline constexpr std::chrono::milliseconds kProgramTimeout = std::chrono::seconds(60);
inline constexpr std::chrono::milliseconds kUpdateTimeout = std::chrono::minutes(30);

// command_id, equipment_id and target from the command, the action's name, completed_at now.
ActionResult StartResult(const Command& c, const std::string& name);

struct RunOutput {
  std::string output;   // standard output then standard error
  base::Status status;  // "exit status N", "signal: killed", or why it could not start
};
RunOutput Run(std::stop_token token, const std::vector<std::string>& argv,
              const cmdutil::Options& options);
RunOutput Run(std::stop_token token, const std::vector<std::string>& argv,
              const std::string& search_path, std::chrono::milliseconds timeout);

// The result of a check-only run.
std::pair<ActionResult, base::Status> DryRun(ActionResult r);
// The end of an action that runs one program: details.cmd, then (unless dry_run) the run within
// timeout, its trimmed output as details.output (cut to 2000 bytes when cut), and "executed", or
// error_prefix followed by the run's error.
std::pair<ActionResult, base::Status> RunAndFinish(std::stop_token token, ActionResult r,
                                                   const std::vector<std::string>& argv,
                                                   const std::string& search_path,
                                                   std::chrono::milliseconds timeout, bool dry_run,
                                                   const std::string& error_prefix,
                                                   bool cut = false);

// The first 2000 bytes and "…[tronqué]" when longer.
std::string Truncate(const std::string& s);
std::string Join(const std::vector<std::string>& words);

}  // namespace kesti::response::actions
