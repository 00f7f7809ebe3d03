// The command line: -config, -broker and -service, each with one or two dashes and its value
// after "=" or as the next argument; -h or -help asks for the usage.
#pragma once

#include <string>
#include <vector>

namespace kesti::agent {

struct Flags {
  std::string config = "config.yaml";
  std::string broker;
  std::string service;
  bool config_set = false;
  bool broker_set = false;
};

struct ParseOutcome {
  enum class Kind { kRun, kHelp, kError } kind = Kind::kRun;
  Flags flags;
  std::string error;  // for kError: what was wrong, e.g. "flag provided but not defined: -x"
};

// args excludes the program name. Parsing stops at the first argument that is not a flag, or
// after "--".
ParseOutcome ParseFlags(const std::vector<std::string>& args);

// The usage text, as printed for -h and for a bad flag.
std::string Usage(const std::string& program);

// The arguments of the installed service: --config and the configuration's absolute path (a
// relative one taken from cwd, the installer's directory) when -config was given or config.yaml
// is in cwd, then --broker ADDR when -broker was given.
std::vector<std::string> ServiceArguments(const Flags& flags, const std::string& cwd);

}  // namespace kesti::agent
