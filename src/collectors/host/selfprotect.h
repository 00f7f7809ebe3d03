// "selfprotect": attempts to stop the agent. Kill and service-stop commands aimed at it, in the
// process list of each cycle and among the execs the kernel announced since the previous one (a
// /bin/kill lives milliseconds), and a debugger attached to it. A termination signal the agent
// receives from anyone but its service manager is reported at once, before the stop, by the run
// loop (StopSignalEvent).
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "collector/collector.h"
#include "collectors/host/exec_lines.h"
#include "kernel/process_source.h"

namespace kesti::collectors {

// Whether line (a process-list line or a command line) aims a kill at the agent, whose PID is
// self: the agent's PID only as a whole number, in a kill command's arguments or after one of the
// kill patterns; or a kill by the agent's name.
bool IsKillAttempt(std::string_view line, pid_t self);
// Whether line stops the agent's service.
bool IsServiceStopAttempt(std::string_view line);

class SelfProtectCollector : public collector::TickCollector {
 public:
  static constexpr size_t kMaxLines = 50;  // per list
  struct Options {
    std::string ps = "ps";
    std::string proc = "/proc";  // where the agent's status is read
    pid_t self = ::getpid();
  };

  explicit SelfProtectCollector(base::Duration interval);
  SelfProtectCollector(base::Duration interval, Options options);
  // Matches every exec the source announces (when it is live).
  SelfProtectCollector& WithSource(const std::shared_ptr<kernel::ProcessSource>& source);
  std::string_view Name() const override { return "selfprotect"; }
  collector::result CollectOnce(const ucef::HostInfo& host, std::stop_token token = {}) override;

  // The tracer's text, when a tracer is attached to the agent.
  std::vector<std::string> detectPtrace() const;

 private:
  enum Kind : size_t { kKill, kStop, kKinds };
  void onNotices(const std::vector<kernel::ProcessNotice>& notices);

  const Options opt_;
  ExecLines lines_;
};

// A termination signal the agent received and who sent it, read at once (the sender may be gone
// a moment later).
struct StopSignal {
  int signo = 0;
  bool from_kernel = false;  // a terminal's or the kernel's, not a process's
  pid_t pid = 0;
  uid_t uid = 0;
  std::string user;
  std::string name;     // the sender's comm
  std::string cmdline;  // redacted
};
StopSignal DescribeStopSignal(const siginfo_t& info, const std::string& proc = "/proc");
// PID 1 of the agent's namespace, or the systemd instance that is the agent's parent.
bool FromServiceManager(const StopSignal& s, pid_t parent = ::getppid());
// The HIGH event naming the sender.
ucef::EventPtr StopSignalEvent(const StopSignal& s, const ucef::HostInfo& host,
                               pid_t self = ::getpid());
// "SIGTERM from pid=12 (kill, user root): kill -TERM 4242".
std::string DescribeSender(const StopSignal& s);

}  // namespace kesti::collectors
