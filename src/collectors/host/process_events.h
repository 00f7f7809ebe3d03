// "processevents": process starts and exits, found by comparing two process-table snapshots taken
// one interval apart. Each start is enriched (executable, user, redacted command line, ancestry,
// top-level ancestor, a name new to the host, a launch from a temporary directory) and recorded in
// the process registry, where file changes are later traced to it; each exit is noted there too.
// One event per poll lists them.
#pragma once

#include <unistd.h>

#include <memory>
#include <mutex>

#include "collector/collector.h"
#include "collector/registry.h"
#include "collectors/host/process_facts.h"
#include "profile/profile.h"
#include "sysinfo/sysinfo.h"

namespace kesti::collectors {

class ProcessEventsCollector : public collector::TickCollector {
 public:
  static constexpr size_t kMaxEvents = 200;

  ProcessEventsCollector(base::Duration interval, std::shared_ptr<profile::Profile> prof,
                         std::string root = "/", pid_t self = ::getpid());
  ProcessEventsCollector& WithProcessRegistry(std::shared_ptr<collector::ProcRegistry> reg);
  std::string_view Name() const override { return "processevents"; }

  collector::result CollectOnce(const ucef::HostInfo& host, std::stop_token token = {}) override;

 private:
  using Snapshot = std::unordered_map<int32_t, collector::procSnapshot>;

  const std::shared_ptr<profile::Profile> prof_;
  std::shared_ptr<collector::ProcRegistry> procReg_;
  const std::string root_;
  const pid_t self_;
  sysinfo::UserNames users_;
  std::mutex mu_;  // guards known_: an abandoned poll may still be running
  std::shared_ptr<const Snapshot> known_;
};

// A create time in ms since the epoch as a time point; now for a value <= 0.
base::Time execTime(int64_t create_ms);

}  // namespace kesti::collectors
