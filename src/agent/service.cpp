#include "agent/service.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <iostream>

#include "base/files.h"
#include "base/thread.h"
#include "logger/logger.h"

namespace kesti::agent {

void HardenProcess(bool quiet) {
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0) {
    if (!quiet) logger::Info("[protect] ptrace protection activée (PR_SET_DUMPABLE=0)");
  } else {
    logger::Warn("[protect] prctl PR_SET_DUMPABLE failed", {{"errno", errno}});
  }
}

std::optional<int> openServiceLog(const std::string& log_dir) {
  std::string dir = log_dir;
  int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC;
  if (!base::MakeDirs(dir, 0755)) {
    const char* tmp = std::getenv("TMPDIR");
    dir = tmp && *tmp ? tmp : "/tmp";
    // A shared directory: a link planted there must not make the agent write elsewhere.
    flags |= O_NOFOLLOW;
  }
  int fd = ::open(base::JoinPath(dir, std::string(kServiceLogName)).c_str(), flags, 0644);
  if (fd < 0) return std::nullopt;
  return fd;
}

bool Interactive() {
  // The service manager is the parent of a service; anything else was started by someone.
  return ::getppid() != 1;
}

void guideDoubleClick() {
  const std::string rule(60, '=');
  std::cout << rule << "\n"
            << "  Kesti Agent  -  NORVA\n"
            << rule << "\n\n"
            << "  Cet executable est un SERVICE : il ne se lance pas par double-clic.\n\n"
            << "  Installation (root) : le paquet Debian,\n"
            << "      apt install ./kesti-agent_0.2.0_amd64.deb\n"
            << "  ou, depuis cet executable :\n"
            << "      sudo kesti-agent -service install -config /etc/kesti/agent.yaml\n\n"
            << "  Etat de l'agent : kesti-agent -status\n"
            << "  Verifier une configuration : kesti-agent -check-config FICHIER\n\n"
            << "  Desinstallation : apt remove kesti-agent (apt purge efface aussi son etat),\n"
            << "  ou sudo kesti-agent -service uninstall.\n\n"
            << "  Cette fenetre peut etre fermee.\n"
            << "\n  Appuyez sur Entree pour fermer..." << std::flush;
  std::string line;
  std::getline(std::cin, line);
}

program::~program() {
  if (thread_.joinable()) Stop();
}

void program::Start() {
  std::promise<void> finished;
  done = finished.get_future();
  thread_ = std::jthread([this, finished = std::move(finished)](std::stop_token token) mutable {
    base::NameThread("kesti-run");
    runAgent(token, cfgPath, broker, env_);
    finished.set_value();
  });
}

bool program::Stop(std::chrono::seconds timeout) {
  if (!thread_.joinable()) return true;
  thread_.request_stop();
  if (done.valid() && done.wait_for(timeout) != std::future_status::ready) return false;
  thread_.join();
  return true;
}

}  // namespace kesti::agent
