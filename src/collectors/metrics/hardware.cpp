#include "collectors/metrics/hardware.h"

#include <dirent.h>
#include <fmt/format.h>
#include <malloc.h>

#include "logger/logger.h"
#include "sysinfo/sysinfo.h"

namespace kesti::collectors {

namespace {

constexpr double kDefaultHigh = 80.0, kDefaultCritical = 95.0;
constexpr double kHot = 80.0, kWarm = 70.0;

ucef::EventPtr hardwareEvent(ucef::Severity severity, std::string summary,
                             const ucef::HostInfo& host, ucef::Json details) {
  auto ev = ucef::NewEvent(ucef::EventType::kHardware, severity, std::move(summary), host);
  ev->anomaly_category = ucef::AnomalyCategory::kHardware;
  ev->details = std::move(details);
  return ev;
}

// Threads of this process, from /proc/self/task.
int64_t threadCount() {
  int64_t n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    ::closedir(d);
  }
  return std::max<int64_t>(n, 1);
}

}  // namespace

collector::result HardwareCollector::CollectOnce(const ucef::HostInfo& host, std::stop_token) {
  auto sensors = sysinfo::ReadTemperatures(root_);
  if (!sensors || sensors->empty()) {
    auto d = ucef::Json::MakeRecord();
    d.Add("temperatures", nullptr)
        .Add("max_temp_celsius", 0.0)
        .Add("critical_temp_count", 0)
        .Add("sensor_data_available", false);
    return {hardwareEvent(ucef::Severity::kInfo, "Hardware sensors: not available on this platform",
                          host, std::move(d)),
            std::nullopt};
  }
  auto list = ucef::Json::MakeArray();
  double max = 0;
  int critical = 0;
  for (const auto& s : *sensors) {
    const double high = s.high != 0 ? s.high : kDefaultHigh;
    const double crit = s.critical != 0 ? s.critical : kDefaultCritical;
    auto t = ucef::Json::MakeRecord();
    t.Add("key", s.key).Add("temp_celsius", s.temperature);
    t.Add("high_threshold", high).Add("critical_threshold", crit);
    if (s.temperature >= high) t.Add("is_high", true);
    if (s.temperature >= crit) {
      t.Add("is_critical", true);
      ++critical;
    }
    list.Push(std::move(t));
    if (s.temperature > max) max = s.temperature;
  }
  auto d = ucef::Json::MakeRecord();
  d.Add("temperatures", std::move(list))
      .Add("max_temp_celsius", max)
      .Add("critical_temp_count", critical)
      .Add("sensor_data_available", true);
  ucef::Severity sev = ucef::Severity::kInfo;
  std::string summary = fmt::format("Hardware: max temp {:.1f}°C", max);
  if (critical > 0) {
    sev = ucef::Severity::kCritical;
    summary = fmt::format("Hardware CRITICAL: {} sensors above critical threshold (max {:.1f}°C)",
                          critical, max);
  } else if (max >= kHot) {
    sev = ucef::Severity::kHigh;
    summary = fmt::format("Hardware HIGH: temperature {:.1f}°C", max);
  } else if (max >= kWarm) {
    sev = ucef::Severity::kMedium;
  }
  return {hardwareEvent(sev, std::move(summary), host, std::move(d)), std::nullopt};
}

collector::result FansCollector::CollectOnce(const ucef::HostInfo& host, std::stop_token) {
  const auto fans = sysinfo::ReadFans(root_);
  auto d = ucef::Json::MakeRecord();
  if (fans.empty()) {
    d.Add("fans", nullptr).Add("low_fan_count", 0).Add("available", false);
    return {hardwareEvent(ucef::Severity::kInfo, "Fans: sensor data not available on this platform",
                          host, std::move(d)),
            std::nullopt};
  }
  auto list = ucef::Json::MakeArray();
  int low = 0;
  bool stopped = false;
  for (const auto& f : fans) {
    auto s = ucef::Json::MakeRecord();
    s.Add("label", f.label).Add("rpm", f.rpm);
    if (f.rpm == 0) {
      stopped = true;
    } else if (f.rpm < min_rpm_) {
      s.Add("is_low", true);
      ++low;
    }
    if (min_rpm_ != 0) s.Add("min_rpm", min_rpm_);
    list.Push(std::move(s));
  }
  d.Add("fans", std::move(list)).Add("low_fan_count", low).Add("available", true);
  if (stopped) {
    return {hardwareEvent(ucef::Severity::kCritical,
                          "Fans CRITICAL: one or more fans at 0 RPM (possible failure)", host,
                          std::move(d)),
            std::nullopt};
  }
  if (low > 0) {
    return {
        hardwareEvent(ucef::Severity::kHigh,
                      fmt::format("Fans HIGH: {} fan(s) below minimum RPM threshold ({:.0f} RPM)",
                                  low, min_rpm_),
                      host, std::move(d)),
        std::nullopt};
  }
  return {hardwareEvent(ucef::Severity::kInfo, fmt::format("Fans: {} sensor(s) read", fans.size()),
                        host, std::move(d)),
          std::nullopt};
}

HeartbeatCollector::HeartbeatCollector(size_t collectors, base::Duration every)
    : TickCollector(every), collectors_(collectors), start_(std::chrono::steady_clock::now()) {}

ucef::EventPtr HeartbeatCollector::Beat(const ucef::HostInfo& host) const {
  const int64_t uptime =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start_)
          .count();
  const int64_t threads = threadCount();
  // Blocks in use, those the allocator mapped on their own (large ones) included.
  const struct mallinfo2 mi = ::mallinfo2();
  const double heap_mb = static_cast<double>(mi.uordblks + mi.hblkhd) / (1024.0 * 1024.0);
  auto ev = ucef::NewEvent(
      ucef::EventType::kMetric, ucef::Severity::kInfo,
      fmt::format("Heartbeat: alive uptime={}s threads={} heap={:.1f}MB", uptime, threads, heap_mb),
      host);
  auto d = ucef::Json::MakeRecord();
  d.Add("uptime_seconds", uptime)
      .Add("threads", threads)
      .Add("heap_alloc_mb", heap_mb)
      .Add("active_collectors", static_cast<int64_t>(collectors_))
      .Add("agent_version", kVersion);
  ev->details = std::move(d);
  return ev;
}

void HeartbeatCollector::Begin(const ucef::HostInfo& host, collector::EventSink& out) {
  auto first = Beat(host);
  first->source = std::string(Name());
  if (out.TrySend(std::move(first)) != base::SendStatus::kOk) {
    logger::Warnf("[heartbeat] output channel full, dropping event");
  }
}

collector::result HeartbeatCollector::CollectOnce(const ucef::HostInfo& host, std::stop_token) {
  return {Beat(host), std::nullopt};
}

}  // namespace kesti::collectors
