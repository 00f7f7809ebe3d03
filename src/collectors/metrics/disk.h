// "disk": one metric event per interval with every device-backed partition's use, the block
// devices' I/O counters, and a severity from the fullest primary mount (/, /home, /usr, /var).
#pragma once

#include <functional>

#include "collector/collector.h"
#include "sysinfo/sysinfo.h"

namespace kesti::collectors {

class DiskCollector : public collector::TickCollector {
 public:
  using UsageFunc = std::function<base::Result<sysinfo::DiskUsage>(const std::string&)>;

  DiskCollector(base::Duration interval, double threshold_high, double threshold_crit,
                std::string root = "/", UsageFunc usage = sysinfo::ReadDiskUsage);
  std::string_view Name() const override { return "disk"; }

  collector::result CollectOnce(const ucef::HostInfo& host, std::stop_token token = {}) override;

 private:
  const double thresholdHigh;
  const double thresholdCrit;
  const std::string root_;
  const UsageFunc usage_;
};

}  // namespace kesti::collectors
