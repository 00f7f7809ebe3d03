#include "collectors/metrics/disk.h"

#include <fmt/format.h>

#include <array>

namespace kesti::collectors {

namespace {

double gib(uint64_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0 * 1024.0); }

constexpr std::array<std::string_view, 8> kSkippedTypes = {
    "proc", "devfs", "sysfs", "tmpfs", "autofs", "overlay", "devtmpfs", "squashfs"};
constexpr std::array<std::string_view, 9> kSkippedPrefixes = {
    "/dev",
    "/Library/Developer/CoreSimulator/Volumes/",
    "/System/Volumes/VM",
    "/System/Volumes/Preboot",
    "/System/Volumes/Update",
    "/System/Volumes/Recovery",
    "/System/Volumes/xarts",
    "/System/Volumes/iSCPreboot",
    "/System/Volumes/Hardware"};
constexpr std::array<std::string_view, 4> kPrimaryMounts = {"/", "/home", "/usr", "/var"};

template <size_t N>
bool contains(const std::array<std::string_view, N>& set, std::string_view v) {
  for (auto s : set) {
    if (s == v) return true;
  }
  return false;
}

}  // namespace

DiskCollector::DiskCollector(base::Duration interval, double threshold_high, double threshold_crit,
                             std::string root, UsageFunc usage)
    : TickCollector(interval),
      thresholdHigh(threshold_high),
      thresholdCrit(threshold_crit),
      root_(std::move(root)),
      usage_(std::move(usage)) {}

collector::result DiskCollector::CollectOnce(const ucef::HostInfo& host, std::stop_token) {
  auto parts = sysinfo::PhysicalPartitions(root_);
  if (!parts) return {nullptr, base::Error::Wrap("list partitions", parts.error())};

  auto partitions = ucef::Json::MakeArray();
  double max_percent = 0;
  std::string max_mount;
  for (const auto& p : *parts) {
    if (contains(kSkippedTypes, p.fstype)) continue;
    bool skipped_prefix = false;
    for (auto prefix : kSkippedPrefixes)
      skipped_prefix = skipped_prefix || p.mountpoint.starts_with(prefix);
    if (skipped_prefix) continue;
    auto usage = usage_(p.mountpoint);
    if (!usage || usage->total == 0) continue;
    partitions.Push(ucef::Json::MakeRecord()
                        .Add("device", p.device)
                        .Add("mountpoint", p.mountpoint)
                        .Add("fstype", p.fstype)
                        .Add("total_gb", gib(usage->total))
                        .Add("used_gb", gib(usage->used))
                        .Add("free_gb", gib(usage->free))
                        .Add("percent", usage->used_percent));
    if (contains(kPrimaryMounts, p.mountpoint) && usage->used_percent > max_percent) {
      max_percent = usage->used_percent;
      max_mount = p.mountpoint;
    }
  }

  auto metrics = ucef::Json::MakeRecord();
  metrics.Add("partitions", std::move(partitions));
  if (auto io = sysinfo::ReadDiskIO(root_); io && !io->empty()) {
    auto devices = ucef::Json::MakeMap();
    for (const auto& [name, c] : *io) {
      devices.Set(name, ucef::Json::MakeRecord()
                            .Add("read_bytes_total", c.read_bytes)
                            .Add("write_bytes_total", c.write_bytes)
                            .Add("read_count", c.read_count)
                            .Add("write_count", c.write_count)
                            .Add("read_time_ms", c.read_time_ms)
                            .Add("write_time_ms", c.write_time_ms));
    }
    metrics.Add("io", std::move(devices));
  }
  metrics.Add("max_percent", max_percent);

  ucef::Severity severity = ucef::Severity::kInfo;
  std::string summary;
  if (max_percent >= thresholdCrit) {
    severity = ucef::Severity::kHigh;
    summary = fmt::format("Disk {} presque plein : {:.1f}%", max_mount, max_percent);
  } else if (max_percent >= thresholdHigh) {
    severity = ucef::Severity::kMedium;
    summary = fmt::format("Disk {} : {:.1f}% utilisé", max_mount, max_percent);
  } else {
    summary = fmt::format("Disk: max {:.1f}% used", max_percent);
  }
  auto ev = ucef::NewEvent(ucef::EventType::kMetric, severity, std::move(summary), host);
  ev->anomaly_category = ucef::AnomalyCategory::kMetric;
  ev->details = std::move(metrics);
  return {ev, std::nullopt};
}

}  // namespace kesti::collectors
