#include "collectors/metrics/cpu.h"

#include <fmt/format.h>

#include <condition_variable>

namespace kesti::collectors {

namespace {
using namespace std::chrono_literals;
constexpr auto kSample = 500ms;

// Sleeps for d unless token fires first; false when it fired.
bool sleepFor(std::chrono::milliseconds d, std::stop_token token) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  return !cv.wait_for(lock, token, d, [] { return false; }) && !token.stop_requested();
}
}  // namespace

CPUCollector::CPUCollector(base::Duration interval, std::string root)
    : TickCollector(interval), root_(std::move(root)) {
  // The first overall reading covers the time since the agent started.
  if (auto t = sysinfo::ReadCpuTimes(root_, false)) last_total_ = t->front();
}

collector::result CPUCollector::CollectOnce(const ucef::HostInfo& host, std::stop_token token) {
  auto before = sysinfo::ReadCpuTimes(root_, true);
  if (!before) return {nullptr, base::Error::Wrap("read per-cpu times", before.error())};
  if (!sleepFor(kSample, token))
    return {nullptr, base::Error("cancelled", base::ErrorKind::kCancelled)};
  auto after = sysinfo::ReadCpuTimes(root_, true);
  if (!after) return {nullptr, base::Error::Wrap("read per-cpu times", after.error())};

  ucef::Json per_core = ucef::Json::MakeArray();
  for (const auto& a : *after) {
    for (const auto& b : *before) {
      if (b.cpu == a.cpu) {
        per_core.Push(sysinfo::BusyPercent(b, a));
        break;
      }
    }
  }

  double total = 0;
  if (auto now = sysinfo::ReadCpuTimes(root_, false)) {
    std::lock_guard lock(mu_);
    total = sysinfo::BusyPercent(last_total_, now->front());
    last_total_ = now->front();
  }

  auto metrics = ucef::Json::MakeRecord();
  metrics.Add("percent_total", total)
      .Add("percent_per_core", std::move(per_core))
      .Add("core_count", sysinfo::CpuCount(root_));
  if (double mhz = sysinfo::FirstCpuMHz(root_); mhz != 0) metrics.Add("freq_mhz", mhz);
  if (auto load = sysinfo::ReadLoadAvg(root_)) {
    if (load->load1 != 0) metrics.Add("load_avg_1m", load->load1);
    if (load->load5 != 0) metrics.Add("load_avg_5m", load->load5);
    if (load->load15 != 0) metrics.Add("load_avg_15m", load->load15);
  }

  bool high = total >= kThresholdMedium;
  auto ev = ucef::NewEvent(ucef::EventType::kMetric,
                           high ? ucef::Severity::kMedium : ucef::Severity::kInfo,
                           high ? fmt::format("CPU très élevé : {:.1f}%", total)
                                : fmt::format("CPU usage: {:.1f}%", total),
                           host);
  ev->anomaly_category = ucef::AnomalyCategory::kMetric;
  ev->details = std::move(metrics);
  return {ev, std::nullopt};
}

}  // namespace kesti::collectors
