// "process": one event per interval summarising the process table, with every suspicious process
// (known tool names, a document or browser host spawning a shell, a program run from a temporary
// directory, a cryptocurrency miner) and the heaviest others, and the applications that spawned
// what they must not.
#pragma once

#include <unistd.h>

#include <memory>
#include <mutex>
#include <unordered_set>

#include "collector/collector.h"
#include "collectors/host/process_facts.h"
#include "profile/profile.h"
#include "sysinfo/sysinfo.h"

namespace kesti::collectors {

// Why a process is a cryptocurrency miner (T1496), or "": a known miner's name (its own or its
// program's), or a CPU use of at least kMinerCpuPercent over a life of at least kMinerMinAge with
// a TCP connection to a mining pool's usual port (remotes: its connections' "address:port").
inline constexpr double kMinerCpuPercent = 80;
inline constexpr auto kMinerMinAge = std::chrono::seconds(10);
std::string MinerReason(std::string_view name, std::string_view exe, double cpu_percent,
                        base::Duration age,
                        const std::vector<std::pair<std::string, uint16_t>>& remotes);

class ProcessCollector : public collector::TickCollector {
 public:
  static constexpr size_t kMaxListed = 80;
  static constexpr size_t kExeMax = 200;

  ProcessCollector(base::Duration interval, std::shared_ptr<profile::Profile> prof,
                   std::string root = "/", pid_t self = ::getpid());
  std::string_view Name() const override { return "process"; }
  bool ReportsEveryCycle() const override { return true; }

  collector::result CollectOnce(const ucef::HostInfo& host, std::stop_token token = {}) override;

 private:
  const std::shared_ptr<profile::Profile> prof_;
  const std::string root_;
  const pid_t self_;
  sysinfo::UserNames users_;
  std::mutex mu_;  // two overlapping cycles: the one that ends last leaves its maps
  NameMap pidCache_;
  collector::PidMap ppidCache_;
  std::unordered_set<int32_t> prevPIDs_;
};

}  // namespace kesti::collectors
