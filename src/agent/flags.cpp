#include "agent/flags.h"

#include <sys/stat.h>

#include "base/files.h"

namespace kesti::agent {

ParseOutcome ParseFlags(const std::vector<std::string>& args) {
  ParseOutcome res;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // The agent takes no operand: one is a mistake (a configuration path without -config, say),
    // never silently ignored.
    if (arg.size() < 2 || arg[0] != '-' || arg == "--") {
      const size_t at = arg == "--" ? i + 1 : i;
      if (at >= args.size()) break;
      res.kind = ParseOutcome::Kind::kError;
      res.error = "unexpected argument: " + args[at];
      return res;
    }
    std::string name = arg.substr(1);
    if (name[0] == '-') name.erase(0, 1);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      res.kind = ParseOutcome::Kind::kError;
      res.error = "bad flag syntax: " + arg;
      return res;
    }
    std::string value;
    bool has_value = false;
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.erase(eq);
      has_value = true;
    }
    if (name == "h" || name == "help") {
      res.kind = ParseOutcome::Kind::kHelp;
      return res;
    }
    std::string* target = nullptr;
    if (name == "config") {
      target = &res.flags.config;
      res.flags.config_set = true;
    } else if (name == "broker") {
      target = &res.flags.broker;
      res.flags.broker_set = true;
    } else if (name == "service") {
      target = &res.flags.service;
    } else {
      res.kind = ParseOutcome::Kind::kError;
      res.error = "flag provided but not defined: -" + name;
      return res;
    }
    if (!has_value) {
      if (i + 1 >= args.size()) {
        res.kind = ParseOutcome::Kind::kError;
        res.error = "flag needs an argument: -" + name;
        return res;
      }
      value = args[++i];
    }
    *target = value;
  }
  return res;
}

std::string Usage(const std::string& program) {
  return "Usage of " + program +
         ":\n"
         "  -broker string\n"
         "    \tadresse du broker Kafka host:port (surcharge la config — ex. 10.10.10.4:9092)\n"
         "  -config string\n"
         "    \tchemin config.yaml (optionnel : config par défaut embarquée si absent) "
         "(default \"config.yaml\")\n"
         "  -service string\n"
         "    \tgestion du service : install | uninstall | start | stop | restart\n";
}

std::vector<std::string> ServiceArguments(const Flags& flags, const std::string& cwd) {
  std::vector<std::string> out;
  // The service starts in "/": a relative path would name another file there.
  std::string path = flags.config;
  if (!path.empty() && path[0] != '/') path = base::CleanPath(base::JoinPath(cwd, path));
  struct stat st;
  if (!flags.config.empty() && (flags.config_set || ::stat(path.c_str(), &st) == 0)) {
    out.push_back("--config");
    out.push_back(path);
  }
  if (flags.broker_set && !flags.broker.empty()) {
    out.push_back("--broker");
    out.push_back(flags.broker);
  }
  return out;
}

}  // namespace kesti::agent
