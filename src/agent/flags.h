// The command line: -config, -broker, -service, -key and -check-config, each with one or two
// dashes and its value after "=" or as the next argument; the switches -verify, -mixed, -status,
// -json and -version; -h or -help asks for the usage. Only -verify takes operands (its files, "-"
// for the standard input).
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
  bool verify = false;
  std::string key;     // the key file of -verify ("" for the agent's own)
  bool mixed = false;  // -verify's input mixes events with other lines
  bool json = false;
  bool status = false;
  std::string check_config;  // the file -check-config loads
  bool version = false;
  std::vector<std::string> operands;
};

struct ParseOutcome {
  enum class Kind { kRun, kHelp, kError } kind = Kind::kRun;
  Flags flags;
  std::string error;  // for kError: what was wrong, e.g. "flag provided but not defined: -x"
};

// args excludes the program name. Parsing stops at the first argument that is not a flag, or
// after "--".
ParseOutcome ParseFlags(const std::vector<std::string>& args);

// "kesti-agent 0.2.0 (build <label>)".
std::string VersionText();

// The usage text, as printed for -h and for a bad flag.
std::string Usage(const std::string& program);

// The arguments of the installed service: --config and the configuration's absolute path (a
// relative one taken from cwd, the installer's directory) when -config was given or config.yaml
// is in cwd, then --broker ADDR when -broker was given.
std::vector<std::string> ServiceArguments(const Flags& flags, const std::string& cwd);

}  // namespace kesti::agent
