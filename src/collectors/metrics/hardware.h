// "hardware": the temperature sensors, more severe as the machine runs hot; "fans": fan speeds,
// flagging stopped and slow fans; "heartbeat": every minute, proof that the agent is alive with
// its uptime, threads and heap.
#pragma once

#include "collector/collector.h"

namespace kesti::collectors {

class HardwareCollector : public collector::TickCollector {
 public:
  explicit HardwareCollector(base::Duration interval, std::string root = "/")
      : TickCollector(interval), root_(std::move(root)) {}
  std::string_view Name() const override { return "hardware"; }
  collector::result CollectOnce(const ucef::HostInfo& host, std::stop_token token = {}) override;

 private:
  const std::string root_;
};

class FansCollector : public collector::TickCollector {
 public:
  FansCollector(base::Duration interval, double min_rpm, std::string root = "/")
      : TickCollector(interval), min_rpm_(min_rpm), root_(std::move(root)) {}
  std::string_view Name() const override { return "fans"; }
  collector::result CollectOnce(const ucef::HostInfo& host, std::stop_token token = {}) override;

 private:
  const double min_rpm_;
  const std::string root_;
};

class HeartbeatCollector : public collector::TickCollector {
 public:
  static constexpr const char* kVersion = "0.5.0";
  // collectors: how many were registered before this one.
  HeartbeatCollector(size_t collectors, base::Duration every = std::chrono::seconds(60));
  std::string_view Name() const override { return "heartbeat"; }
  // One heartbeat at once, then one per period.
  void Begin(const ucef::HostInfo& host, collector::EventSink& out) override;
  collector::result CollectOnce(const ucef::HostInfo& host, std::stop_token token = {}) override;
  ucef::EventPtr Beat(const ucef::HostInfo& host) const;

 private:
  const size_t collectors_;
  const std::chrono::steady_clock::time_point start_;
};

}  // namespace kesti::collectors
