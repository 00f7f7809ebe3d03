#include "agent/systemd.h"

#include <fmt/format.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include "base/files.h"
#include "base/text.h"
#include "cmdutil/cmdutil.h"

namespace kesti::agent {

namespace {

// One ExecStart word: quoted, with the characters systemd gives a meaning escaped.
std::string unitWord(const std::string& w) {
  std::string out = "\"";
  for (char c : w) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '%') out += '%';  // specifier
    if (c == '$') out += '$';  // variable
    out += c;
  }
  out += '"';
  return out;
}

std::string unitFile(const ServiceEnv& env) {
  return base::JoinPath(env.unit_dir, std::string(kServiceName) + ".service");
}

base::Status systemctl(const ServiceEnv& env, std::vector<std::string> args) {
  cmdutil::Options o;
  o.search_path = env.search_path.empty() ? std::string(cmdutil::kSystemPath) : env.search_path;
  o.timeout = std::chrono::seconds(60);
  args.insert(args.begin(), "systemctl");
  auto out = cmdutil::CommandContext({}, args, o);
  if (!out) return out.error();
  if (!out->Success()) {
    std::string text(base::TrimSpace(out->err + out->out));
    return base::Error(base::List(args) + ": exit status " + std::to_string(out->exit_code) +
                       (text.empty() ? "" : " (" + text + ")"));
  }
  return {};
}

bool systemdRunning(const ServiceEnv& env) {
  return ::access(env.systemd_marker.c_str(), F_OK) == 0;
}

base::Error notRunning() {
  return base::Error("le gestionnaire de service systemd ne tourne pas sur cette machine");
}

}  // namespace

void NotifyServiceManager(const char* state) { (void)sd_notify(0, state); }

std::string UnitText(const std::string& exe, const std::vector<std::string>& args) {
  std::string exec = unitWord(exe);
  for (const auto& a : args) {
    exec += ' ';
    exec += unitWord(a);
  }
  // Hardening that hides nothing the agent watches: no new privileges for what it runs, no
  // change of execution domain, no real-time scheduling, no kernel module loading, no change of
  // the clock, no set-user-ID file made. Filesystem, home, device and kernel-tunable protections
  // are left out on purpose: they would hide the files, processes and interfaces the collectors
  // observe and the actions act on; so is a hostname namespace, which would hide a renaming of
  // the host from the events. What it creates is never readable by others. The descriptor limit
  // is raised above the manager's 1 024: the watches of a busy host (fanotify, inotify, sockets
  // of every peer and of the clients) need more under an exec or file storm. The memory ceiling
  // is a backstop far above what the agent uses.
  // The runtime directory, kept across restarts of the service, holds the heartbeat even when the
  // state locations are read-only, so that a kill is still told at the next start.
  // The agent says when it runs (Type=notify): a start that fails is a failed start. A
  // configuration it cannot run with ends it with status 78, which is not restarted; other
  // failures are, at most five times in two minutes.
  return fmt::format(
      "[Unit]\n"
      "Description={}\n"
      "Documentation=man:kesti-agent(8)\n"
      "After=network-online.target\n"
      "Wants=network-online.target\n"
      "StartLimitIntervalSec=120\n"
      "StartLimitBurst=5\n"
      "\n"
      "[Service]\n"
      "Type=notify\n"
      "NotifyAccess=main\n"
      "ExecStart={}\n"
      "Restart=always\n"
      "RestartSec=5\n"
      "RestartPreventExitStatus=78\n"
      "TimeoutStartSec=180\n"
      "TimeoutStopSec=20\n"
      "UMask=0027\n"
      "LimitNOFILE=65536\n"
      "MemoryMax=1G\n"
      "RuntimeDirectory=kesti\n"
      "RuntimeDirectoryMode=0750\n"
      "RuntimeDirectoryPreserve=yes\n"
      "NoNewPrivileges=yes\n"
      "LockPersonality=yes\n"
      "RestrictRealtime=yes\n"
      "ProtectKernelModules=yes\n"
      "ProtectClock=yes\n"
      "RestrictSUIDSGID=yes\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n"
      "Alias=kesti-agent.service\n",
      kServiceDescription, exec);
}

base::Status ControlService(const std::string& action, const std::string& exe,
                            const std::vector<std::string>& args, const ServiceEnv& env) {
  const std::string unit = std::string(kServiceName) + ".service";
  if (action == "install") {
    if (exe.empty() || exe[0] != '/')
      return base::Error("chemin de l'exécutable non absolu : " + exe);
    if (!base::MakeDirs(env.unit_dir, 0755))
      return base::ErrnoError("mkdir " + env.unit_dir, errno);
    if (auto w = base::WriteFileAtomic(unitFile(env), UnitText(exe, args), 0644); !w) return w;
    if (!systemdRunning(env)) {
      return base::Error(notRunning().Message() + " (unité écrite : " + unitFile(env) + ")");
    }
    if (auto s = systemctl(env, {"daemon-reload"}); !s) return s;
    return systemctl(env, {"enable", unit});
  }
  if (action == "uninstall") {
    if (systemdRunning(env)) {
      (void)systemctl(env, {"stop", unit});
      (void)systemctl(env, {"disable", unit});
    }
    if (::unlink(unitFile(env).c_str()) != 0 && errno != ENOENT) {
      return base::ErrnoError("remove " + unitFile(env), errno);
    }
    if (systemdRunning(env)) return systemctl(env, {"daemon-reload"});
    return {};
  }
  if (action == "start" || action == "stop" || action == "restart") {
    if (!systemdRunning(env)) return notRunning();
    return systemctl(env, {action, unit});
  }
  return base::Error("action inconnue");
}

}  // namespace kesti::agent
