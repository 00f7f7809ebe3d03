// The agent as a systemd service: the unit written from the service definition, and the control
// actions (install, uninstall, start, stop, restart) carried out through systemctl.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"

namespace kesti::agent {

inline constexpr std::string_view kServiceName = "KestiAgent";
inline constexpr std::string_view kServiceDescription =
    "Kesti Agent (NORVA) — collecte de télémétrie de sécurité vers le SOC (30 collecteurs).";

// Where things are; tests point them at temporary directories and recording programs.
struct ServiceEnv {
  std::string unit_dir = "/etc/systemd/system";
  std::string systemd_marker = "/run/systemd/system";  // exists while systemd runs
  std::string search_path;                             // "" for the system directories
};

// Tells the service manager the agent's state ("READY=1", "STOPPING=1") when it asked to be told
// (NOTIFY_SOCKET); nothing otherwise.
void NotifyServiceManager(const char* state);

// The unit for the executable and its arguments.
std::string UnitText(const std::string& exe, const std::vector<std::string>& args);
// One of the five actions; install writes the unit (atomically) even when systemd is not running,
// then says so.
base::Status ControlService(const std::string& action, const std::string& exe,
                            const std::vector<std::string>& args, const ServiceEnv& env = {});

}  // namespace kesti::agent
