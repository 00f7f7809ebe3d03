#include "collectors/metrics/memory.h"

#include <fmt/format.h>

#include "sysinfo/sysinfo.h"

namespace kesti::collectors {

namespace {
double gib(uint64_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0 * 1024.0); }
}  // namespace

MemoryCollector::MemoryCollector(base::Duration interval, double threshold_crit, std::string root)
    : TickCollector(interval), thresholdCrit(threshold_crit), root_(std::move(root)) {}

collector::result MemoryCollector::CollectOnce(const ucef::HostInfo& host, std::stop_token) {
  auto vm = sysinfo::ReadVirtualMemory(root_);
  if (!vm) return {nullptr, base::Error::Wrap("read memory", vm.error())};
  sysinfo::SwapMemory swap = sysinfo::ReadSwapMemory(root_).value_or(sysinfo::SwapMemory{});

  auto metrics = ucef::Json::MakeRecord();
  metrics.Add("total_gb", gib(vm->total))
      .Add("used_gb", gib(vm->used))
      .Add("available_gb", gib(vm->available))
      .Add("percent", vm->used_percent)
      .Add("swap_total_gb", gib(swap.total))
      .Add("swap_used_gb", gib(swap.used))
      .Add("swap_percent", swap.used_percent);

  bool full = vm->used_percent >= thresholdCrit;
  auto ev = ucef::NewEvent(ucef::EventType::kMetric,
                           full ? ucef::Severity::kMedium : ucef::Severity::kInfo,
                           full ? fmt::format("RAM saturée: {:.1f}% utilisés", vm->used_percent)
                                : fmt::format("RAM {:.1f}% used ({:.1f}/{:.1f} GB)",
                                              vm->used_percent, gib(vm->used), gib(vm->total)),
                           host);
  ev->anomaly_category = ucef::AnomalyCategory::kMetric;
  ev->details = std::move(metrics);
  return {ev, std::nullopt};
}

}  // namespace kesti::collectors
