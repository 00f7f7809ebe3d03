// "cpu": one metric event per interval with the busy share of all CPUs since the previous run,
// of each CPU over a 500 ms sample, the CPU count, frequency and load averages.
#pragma once

#include <mutex>

#include "collector/collector.h"
#include "sysinfo/sysinfo.h"

namespace kesti::collectors {

class CPUCollector : public collector::TickCollector {
 public:
  explicit CPUCollector(base::Duration interval, std::string root = "/");
  std::string_view Name() const override { return "cpu"; }

  // One run; blocks for the 500 ms sample (less when token fires).
  collector::result CollectOnce(const ucef::HostInfo& host, std::stop_token token = {}) override;

  static constexpr double kThresholdMedium = 98.0;

 private:
  const std::string root_;
  std::mutex mu_;
  sysinfo::CpuTimes last_total_;  // the reading the next overall percentage is measured from
};

}  // namespace kesti::collectors
