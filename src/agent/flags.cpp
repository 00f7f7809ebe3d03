#include "agent/flags.h"

#include <sys/stat.h>

#include "base/files.h"

namespace kesti::agent {

ParseOutcome ParseFlags(const std::vector<std::string>& args) {
  ParseOutcome res;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Operands are -verify's files; anywhere else one is a mistake (a configuration path without
    // -config, say), never silently ignored.
    if (arg == "--") {
      res.flags.operands.insert(res.flags.operands.end(), args.begin() + i + 1, args.end());
      break;
    }
    if (arg.size() < 2 || arg[0] != '-') {
      res.flags.operands.push_back(arg);
      continue;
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
    bool* toggle = nullptr;
    if (name == "verify") toggle = &res.flags.verify;
    if (name == "json") toggle = &res.flags.json;
    if (name == "mixed") toggle = &res.flags.mixed;
    if (name == "status") toggle = &res.flags.status;
    if (name == "version") toggle = &res.flags.version;
    if (toggle) {
      if (has_value && value != "true" && value != "false") {
        res.kind = ParseOutcome::Kind::kError;
        res.error = "invalid boolean value \"" + value + "\" for -" + name;
        return res;
      }
      *toggle = !has_value || value == "true";
      continue;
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
    } else if (name == "key") {
      target = &res.flags.key;
    } else if (name == "check-config") {
      target = &res.flags.check_config;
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
  if (!res.flags.operands.empty() && !res.flags.verify) {
    res.kind = ParseOutcome::Kind::kError;
    res.error = "unexpected argument: " + res.flags.operands.front();
  } else if (res.flags.verify && res.flags.operands.empty()) {
    res.kind = ParseOutcome::Kind::kError;
    res.error = "-verify needs at least one file (\"-\" for the standard input)";
  }
  return res;
}

std::string VersionText() {
  return std::string("kesti-agent 0.2.0 (build ") + KESTI_BUILD_LABEL + ")";
}

std::string Usage(const std::string& program) {
  return "Usage of " + program +
         ":\n"
         "  " +
         program +
         " [-config PATH] [-broker HOST:PORT]\n"
         "  " +
         program +
         " -service install|uninstall|start|stop|restart\n"
         "  " +
         program +
         " -verify [-key PATH] [-mixed] [-json] FILE...\n"
         "  " +
         program +
         " -status [-json]\n"
         "  " +
         program +
         " -check-config FILE\n"
         "  " +
         program +
         " -version\n"
         "  -broker string\n"
         "    \tadresse du broker Kafka host:port (surcharge la config — ex. 10.10.10.4:9092)\n"
         "  -check-config string\n"
         "    \tcharge ce fichier comme l'agent, affiche chaque avertissement puis la "
         "configuration "
         "effective (secrets masqués)\n"
         "  -config string\n"
         "    \tchemin config.yaml (optionnel : config par défaut embarquée si absent) "
         "(default \"config.yaml\")\n"
         "  -json\n"
         "    \tavec -verify ou -status : le résumé en JSON\n"
         "  -key string\n"
         "    \tavec -verify : fichier de la clé de signature (défaut : celle de l'agent)\n"
         "  -mixed\n"
         "    \tavec -verify : l'entrée mêle des événements à d'autres lignes (elles ne font pas "
         "échouer)\n"
         "  -service string\n"
         "    \tgestion du service : install | uninstall | start | stop | restart\n"
         "  -status\n"
         "    \tétat de l'agent en cours d'exécution (fichier d'état écrit toutes les 10 s)\n"
         "  -verify\n"
         "    \tvérifie signatures et numérotation des événements de fichiers JSONL (.gz compris, "
         "\"-\" pour l'entrée standard)\n"
         "  -version\n"
         "    \tversion et build\n";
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
