// "rootkit" and "libinjection": what a rootkit hides and what an injector maps.
//
// The rootkit check compares independent views of the running processes: /proc as the kernel
// lists it (the raw getdents64 system call, which no preloaded library can filter), /proc through
// the C library's readdir in the agent, /proc as a program started now lists it (through the
// libraries preloaded by then, whenever the agent itself started: what ps sees), and every
// process the kernel announced at its start that is still alive. A process alive in one view and
// missing from another, still so when listed again, is hidden. A library preloaded into every
// program
// (/etc/ld.so.preload, or LD_PRELOAD in the agent's own environment) is reported in the same
// event.
//
// The injection check reads the memory maps of 50 processes per cycle, continuing where the
// previous cycle stopped so that every process is examined in turn: files mapped from the
// world-writable temporary directories, and executable mappings of deleted files and of memfd
// objects (code without a file).
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/time.h"
#include "collector/collector.h"
#include "kernel/process_source.h"

namespace kesti::collectors {

// The PIDs of a /proc directory as the kernel lists them (getdents64), ascending.
base::Result<std::vector<pid_t>> RawProcPids(const std::string& proc_dir);

struct HiddenProcess {
  pid_t pid;
  std::string reason;
  // As the kernel keeps them (/proc/<pid> read directly): "" when gone by then.
  std::string name, exe, cmdline;
};

class RootkitCollector : public collector::TickCollector {
 public:
  static constexpr size_t kMaxSeen = 65536;  // processes remembered from the kernel's announcements
  static constexpr size_t kMaxReported = 100;  // hidden processes listed in one event
  struct Options {
    std::string root = "/";  // where /proc is read
    std::string preload_file = "/etc/ld.so.preload";
    // LD_PRELOAD of the agent's environment at start ("" when unset).
    std::string own_preload = ownPreload();
    // Run at every cycle to list /proc as a program started now sees it; "" for none.
    std::string lister = "/bin/ls";
  };
  static std::string ownPreload();

  explicit RootkitCollector(base::Duration interval);
  RootkitCollector(base::Duration interval, Options options);
  // Remembers every process the source announces until it ends (when the source is live).
  RootkitCollector& WithSource(const std::shared_ptr<kernel::ProcessSource>& source);
  std::string_view Name() const override { return "rootkit"; }
  collector::result CollectOnce(const ucef::HostInfo& host, std::stop_token token = {}) override;

  struct Findings {
    size_t proc_count = 0, sysview_count = 0;
    std::vector<HiddenProcess> hidden;
  };
  base::Result<Findings> detectHiddenProcesses(std::stop_token token = {});

 private:
  void onNotices(const std::vector<kernel::ProcessNotice>& notices);
  std::vector<pid_t> announcedAlive();
  // The PIDs the lister prints, ascending; nullopt when it could not run (said once).
  std::optional<std::vector<pid_t>> listedByANewProgram(std::stop_token token);
  bool lister_failing_ = false;  // guarded by mu_

  const Options opt_;
  std::mutex mu_;  // guards seen_ and seen_full_
  std::set<pid_t> seen_;
  bool seen_full_ = false;
};

struct InjectedLib {
  pid_t pid;
  std::string process_name;
  std::string lib_path;
  std::string reason;
};

// The suspicious mappings of one maps file's text, each path once.
std::vector<InjectedLib> ParseMapsForInjection(std::string_view maps, pid_t pid,
                                               const std::string& name);

class LibInjectionCollector : public collector::TickCollector {
 public:
  static constexpr size_t kPerCycle = 50;
  static constexpr size_t kMaxMapsBytes = 4 << 20;
  static constexpr size_t kMaxMapsLines = 32768;
  static constexpr size_t kMaxReported = 200;
  struct Options {
    std::string root = "/";
    pid_t self = ::getpid();
  };
  explicit LibInjectionCollector(base::Duration interval);
  LibInjectionCollector(base::Duration interval, Options options);
  std::string_view Name() const override { return "libinjection"; }
  collector::result CollectOnce(const ucef::HostInfo& host, std::stop_token token = {}) override;

 private:
  const Options opt_;
  std::mutex mu_;   // guards next_
  pid_t next_ = 0;  // where the next cycle starts
};

}  // namespace kesti::collectors
