// "memory": one metric event per interval with memory and swap use.
#pragma once

#include "collector/collector.h"

namespace kesti::collectors {

class MemoryCollector : public collector::Collector {
 public:
  MemoryCollector(base::Duration interval, double threshold_crit, std::string root = "/");
  void Collect(std::stop_token token, ucef::HostInfo host, collector::EventQueue& out) override;
  std::string_view Name() const override { return "memory"; }

  collector::result CollectOnce(const ucef::HostInfo& host);

 private:
  const base::Duration interval_;
  const double thresholdCrit;
  const std::string root_;
};

}  // namespace kesti::collectors
