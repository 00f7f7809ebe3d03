// "memory": one metric event per interval with memory and swap use.
#pragma once

#include "collector/collector.h"

namespace kesti::collectors {

class MemoryCollector : public collector::TickCollector {
 public:
  MemoryCollector(base::Duration interval, double threshold_crit, std::string root = "/");
  std::string_view Name() const override { return "memory"; }

  collector::result CollectOnce(const ucef::HostInfo& host, std::stop_token token = {}) override;

 private:
  const double thresholdCrit;
  const std::string root_;
};

}  // namespace kesti::collectors
