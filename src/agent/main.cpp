// kesti-agent: the endpoint agent's executable.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <iostream>

#include "agent/check_config.h"
#include "agent/flags.h"
#include "agent/service.h"
#include "agent/status.h"
#include "agent/systemd.h"
#include "agent/verify.h"
#include "base/memory.h"
#include "base/text.h"
#include "collectors/host/selfprotect.h"
#include "logger/logger.h"

using namespace kesti;

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto parsed = agent::ParseFlags(args);
  const agent::Flags& flags = parsed.flags;
  // The one-shot commands print only their own answer.
  agent::HardenProcess(parsed.kind != agent::ParseOutcome::Kind::kRun || flags.version ||
                       flags.verify || flags.status || !flags.check_config.empty());

  const std::string program_name = argc > 0 ? argv[0] : "kesti-agent";
  if (parsed.kind == agent::ParseOutcome::Kind::kHelp) {
    std::cerr << agent::Usage(program_name);
    return 0;
  }
  if (parsed.kind == agent::ParseOutcome::Kind::kError) {
    std::cerr << parsed.error << "\n" << agent::Usage(program_name);
    return 2;
  }
  if (flags.version) {
    std::cout << agent::VersionText() << "\n";
    return 0;
  }
  if (flags.verify) return agent::RunVerify(flags.operands, flags.key, flags.json, flags.mixed);
  if (!flags.check_config.empty()) return agent::RunCheckConfig(flags.check_config);
  if (flags.status) return agent::RunStatus(flags.json);
  base::TuneAllocator();

  if (!flags.service.empty()) {
    static const std::vector<std::string> kActions = {"start", "stop", "restart", "install",
                                                      "uninstall"};
    char exe[PATH_MAX] = {};
    ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    char cwd[PATH_MAX] = {};
    const std::string here = ::getcwd(cwd, sizeof cwd) ? cwd : "/";
    auto done = agent::ControlService(flags.service, n > 0 ? std::string(exe, n) : "",
                                      agent::ServiceArguments(flags, here));
    if (!done) {
      logger::Fatalf("service {}: {} (actions valides: {})", flags.service, done.error().Message(),
                     base::List(kActions));
    }
    logger::Printf("service {} → {} : OK", base::Quote(std::string(agent::kServiceName)),
                   flags.service);
    return 0;
  }

  const bool interactive = agent::Interactive();
  struct stat st;
  if (interactive && argc == 1 && ::stat(flags.config.c_str(), &st) != 0) {
    agent::guideDoubleClick();
    return 0;
  }

  int log_fd = STDOUT_FILENO;
  if (!interactive) log_fd = agent::openServiceLog().value_or(STDOUT_FILENO);
  const char* json_env = std::getenv("NORVA_JSON_LOGS");
  logger::InitTo(json_env && std::string_view(json_env) == "1", log_fd);
  // Where administrators look: started by systemd, every record also goes to the journal.
  logger::AlsoToJournal(logger::StartedBySystemd());

  // Termination requests are taken by this thread alone: blocked here before any other thread
  // exists, so every thread inherits the mask, and waited for below. A hang-up or quit stops the
  // agent in order too; the user signals, which would end it at once, are taken and ignored.
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  for (int s : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2}) sigaddset(&stop_signals, s);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  agent::RunEnv env;
  env.args.assign(argv, argv + argc);
  const std::shared_ptr<agent::StopSignalRelay> relay = env.stop_signals;
  agent::program prog(flags.config, flags.broker, std::move(env));
  prog.Start();
  siginfo_t info{};
  while (sigwaitinfo(&stop_signals, &info) < 0 || info.si_signo == SIGUSR1 ||
         info.si_signo == SIGUSR2) {
  }
  // Who asked, read before the sender can go; reported before the stop unless it is the service
  // manager.
  const collectors::StopSignal sender = collectors::DescribeStopSignal(info);
  logger::Printf("[selfprotect] stop requested: {}", collectors::DescribeSender(sender));
  relay->Deliver(sender);
  if (!prog.Stop()) {
    // The run loop did not finish in time; the process ends without it.
    ::_exit(0);
  }
  return 0;
}
