// "processevents": process starts and exits. Two process-table snapshots taken one interval apart
// are compared; where the kernel announces starts and exits (the process source), every start
// and exit in between is taken as it happens too, so that a process that lived a millisecond is
// reported and recorded. Each start is enriched (executable, user, redacted command line,
// ancestry, top-level ancestor, a name new to the host, a launch from a temporary directory) and
// recorded in the process registry, where file changes are later traced to it; each exit is noted
// there too. One event per poll lists them, with exact counts and its first 200 entries; the
// entries beyond go in continuation events of the same shape in the same poll (part n of m), up
// to a budget of entries per second. Beyond the budget INFO entries are shed, never one that
// raised an alert, and what was shed is written to the loss book.
#pragma once

#include <unistd.h>

#include <memory>
#include <mutex>
#include <unordered_set>

#include "collector/collector.h"
#include "collector/registry.h"
#include "collectors/host/process_facts.h"
#include "kernel/process_source.h"
#include "profile/profile.h"
#include "sysinfo/sysinfo.h"

namespace kesti::collectors {

// One start or exit as the event lists it.
struct ProcEvent : collector::ProcessIdentity {
  std::string Action;  // "exec" or "exit"
  bool NameIsNew = false, FromTemp = false;
  std::string TempPath;              // what made it a start from a temporary directory
  std::string Masquerade;            // why it poses as another program (T1036.005), or ""
  std::optional<SocketShell> Shell;  // a shell served over a TCP connection (T1059.004)
  int64_t LifetimeMs = 0;

  // A start that raised an alert: listed first, never shed.
  bool Alert() const { return FromTemp || !Masquerade.empty() || Shell.has_value(); }

  ucef::Json ToJson() const;
};

class ProcessEventsCollector : public collector::TickCollector {
 public:
  static constexpr size_t kMaxEvents = 200;  // entries of one event
  static constexpr size_t kMaxHeld = 4096;   // announced starts or exits kept between two polls
  static constexpr int64_t kDefaultPerSecond = 2000;

  ProcessEventsCollector(base::Duration interval, std::shared_ptr<profile::Profile> prof,
                         std::string root = "/", pid_t self = ::getpid());
  ProcessEventsCollector& WithProcessRegistry(std::shared_ptr<collector::ProcRegistry> reg);
  // Takes starts and exits from source as the kernel announces them (when it is live).
  ProcessEventsCollector& WithSource(const std::shared_ptr<kernel::ProcessSource>& source);
  // At most per_second entries listed per second of the interval (at least kMaxEvents a poll).
  ProcessEventsCollector& WithBudget(int64_t per_second);
  std::string_view Name() const override { return "processevents"; }
  bool ReportsEveryCycle() const override { return true; }

  collector::result CollectOnce(const ucef::HostInfo& host, std::stop_token token = {}) override;

 private:
  using Snapshot = std::unordered_map<int32_t, collector::procSnapshot>;
  // What the kernel announced since the last poll.
  struct Announced {
    std::vector<ProcEvent> starts;  // the first kMaxHeld
    std::vector<std::pair<int32_t, base::Time>> exits;
    std::unordered_map<int32_t, collector::procSnapshot> started;  // every announced start
    size_t start_count = 0;
    uint64_t lost = 0;
    size_t starts_unheld = 0, exits_unheld = 0;  // beyond what is held: counted, not listed
  };

  void onNotices(const std::vector<kernel::ProcessNotice>& notices, uint64_t lost);
  void addUnannounced(const collector::procTable& table, const Snapshot& current,
                      const Snapshot& known, size_t held, Announced& announced,
                      collector::PidMap& roots, std::vector<ProcEvent>& starts, size_t& execs);
  std::vector<ProcEvent> exitsSince(const Snapshot& current, const Snapshot& known,
                                    const Announced& announced, base::Time now);
  static collector::result pollEvents(std::vector<ProcEvent> starts, std::vector<ProcEvent> exits,
                                      size_t execs, size_t per_poll, const Announced& announced,
                                      const ucef::HostInfo& host);
  ProcEvent startEvent(int32_t pid, int32_t ppid, std::string name, const sysinfo::Process* p,
                       const NameMap& names, const collector::PidMap& parents,
                       collector::PidMap& roots, int64_t create_ms,
                       const std::optional<std::string>& env = std::nullopt);

  const std::shared_ptr<profile::Profile> prof_;
  std::shared_ptr<collector::ProcRegistry> procReg_;
  const std::string root_;
  const pid_t self_;
  sysinfo::UserNames users_;
  std::mutex mu_;  // guards the rest: an abandoned poll may still be running
  std::shared_ptr<const Snapshot> known_;
  NameMap names_;                    // lower-cased names of the last table and of announced starts
  collector::PidMap parents_;        // parents of the same
  std::unordered_set<int32_t> own_;  // the agent's own descendants
  Announced announced_;
  size_t per_poll_ = 0;  // entries listed per poll at most
  size_t held_ = kMaxHeld;
  bool live_ = false;
  bool losing_ = false;  // the last poll counted lost notifications
};

// A create time in ms since the epoch as a time point; now for a value <= 0.
base::Time execTime(int64_t create_ms);

}  // namespace kesti::collectors
