// External programs: always an argument vector (never a shell), found through PATH, with a time
// limit, and killed together with its children when the limit passes or the stop token fires.
#pragma once

#include <chrono>
#include <cstddef>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace kesti::cmdutil {

// The system's program directories, for the agent's own commands: a service's PATH, or one a
// caller set, is not what decides which program runs.
inline constexpr std::string_view kSystemPath =
    "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

struct Options {
  // Zero means no limit.
  std::chrono::milliseconds timeout{0};
  // Written to the program's standard input, which is then closed; /dev/null when empty.
  std::string input;
  // Output past this many bytes (per stream) is read and discarded.
  std::size_t max_output = 16 * 1024 * 1024;
  // Where a program name without a slash is looked for (a colon-separated list); "" means PATH.
  std::string search_path;
  // A descriptor the program receives as its descriptor 3 (-1: none).
  int pass_fd = -1;
  // Once the program has exited, how long its output is still read while something it started
  // keeps the pipes open (0: until they close, within the time limit).
  std::chrono::milliseconds exit_grace{0};
  // Whatever the program started and left in its process group is killed once it has exited.
  bool kill_group_on_exit = false;
  // The program's whole environment ("NAME=value" each); empty: this process's.
  std::vector<std::string> env{};
};

struct Output {
  int exit_code = -1;   // the exit status, or -1 when killed by a signal
  int term_signal = 0;  // the signal that ended it, or 0
  std::string out;      // standard output
  std::string err;      // standard error
  bool Success() const { return exit_code == 0; }
};

// Finds a program: a name with a slash is taken as it is, any other is looked up in PATH.
// Errors of kind kNotFound when there is no such executable.
base::Result<std::string> LookPath(const std::string& name);
// The same in a given colon-separated list of directories.
base::Result<std::string> LookPathIn(const std::string& name, std::string_view path);

// Runs argv[0] with argv and waits for it. A missing program is an error of kind kNotFound; a
// passed time limit kTimeout and a fired stop token kCancelled, the process group being killed
// first. A program that runs and exits, whatever its status, gives an Output.
base::Result<Output> CommandContext(std::stop_token token, const std::vector<std::string>& argv,
                                    const Options& options = {});

}  // namespace kesti::cmdutil
