// The process around the run loop: start-up hardening, the service log, the desktop guide and
// the program object that starts and stops the run loop.
#pragma once

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "agent/run_loop.h"

namespace kesti::agent {

// Marks the process as not dumpable (no core dumps, no ptrace by unprivileged processes) and
// reports the outcome on standard error. Quiet: without its log line (the one-shot commands).
void HardenProcess(bool quiet = false);

// The service log, which the log-tampering collector watches among the host's logs.
inline constexpr std::string_view kServiceLogDir = "/var/log/kesti";
inline constexpr std::string_view kServiceLogName = "kesti-agent.log";

// Opens kServiceLogName for appending in log_dir (created 0755 when missing), or in TMPDIR (or
// /tmp) when log_dir cannot be created. Returns the descriptor, or nothing.
std::optional<int> openServiceLog(const std::string& log_dir = std::string(kServiceLogDir));

// Whether the process was started from a terminal or desktop rather than by the service manager.
bool Interactive();

// Prints the guide for a user who started the service executable by hand; waits for Enter.
void guideDoubleClick();

// Runs runAgent on a thread of its own; Stop cancels it and waits for it a bounded time.
class program {
 public:
  program(std::string cfg_path, std::string broker, RunEnv env)
      : cfgPath(std::move(cfg_path)), broker(std::move(broker)), env_(std::move(env)) {}
  ~program();

  void Start();
  // Cancels the run loop and waits until it has returned or timeout has passed; true when it
  // returned.
  bool Stop(std::chrono::seconds timeout = std::chrono::seconds(15));

  const std::string cfgPath;
  const std::string broker;

 private:
  RunEnv env_;
  std::jthread thread_;
  std::future<void> done;
};

}  // namespace kesti::agent
