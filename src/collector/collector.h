// Collectors and the Manager that runs them. A collector watches one aspect of the host and puts
// UCEF events into its own queue; the Manager gives each one the host record and a forwarder that
// moves its events into the pipeline's event queue without ever waiting on it.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "base/files.h"
#include "base/text.h"
#include "collector/clock.h"
#include "ucef/event.h"

namespace kesti::collector {

using EventQueue = base::Channel<ucef::EventPtr>;

// Every collector is held by shared pointer: a collection run that outlives its tick loop (an
// abandoned, stuck run) keeps the collector alive until it returns.
class Collector : public std::enable_shared_from_this<Collector> {
 public:
  virtual ~Collector() = default;
  // Runs until token fires, putting events into out (never closing it).
  virtual void Collect(std::stop_token token, ucef::HostInfo host, EventQueue& out) = 0;
  // Constant short name: log prefix and event source.
  virtual std::string_view Name() const = 0;
  // Whether every cycle's event is a report whose series must stay whole (a repeated alert of it
  // is passed on as INFO by the deduplicator instead of being suppressed).
  virtual bool ReportsEveryCycle() const { return false; }
};

// What one collection run produced.
struct result {
  ucef::EventPtr ev;
  std::optional<base::Error> err;
};

// One collection: gets the stop token so that a run can end early at shutdown.
using CollectFunc = std::function<result(std::stop_token)>;

// Runs fn once per interval (first run one interval after the start) in a worker thread of its
// own, skipping ticks while a run is in progress, abandoning a run stuck for more than a minute,
// and logging slow runs and errors. Events go to out without waiting. Returns when token fires,
// after the run in progress (not an abandoned one) has returned or a few seconds have passed.
void tickCollect(std::stop_token token, std::string_view name, base::Duration interval,
                 CollectFunc fn, EventQueue& out, Clock& clock = Clock::Real());

// A collector that runs one collection per interval through tickCollect. The tick loop holds the
// collector by shared pointer, so an abandoned run keeps it alive.
class TickCollector : public Collector {
 public:
  explicit TickCollector(base::Duration interval) : interval_(interval) {}
  void Collect(std::stop_token token, ucef::HostInfo host, EventQueue& out) final;
  // One collection against host; token fires at shutdown.
  virtual result CollectOnce(const ucef::HostInfo& host, std::stop_token token = {}) = 0;

 private:
  const base::Duration interval_;
};

// Where identity and host facts come from; tests point both at their own directories.
struct HostEnv {
  base::StateLocations state = base::StateLocations::Default();
  std::string root = "/";
};

class Manager {
 public:
  explicit Manager(EventQueue& out, HostEnv env = {});
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  void Register(std::shared_ptr<Collector> c);
  size_t CollectorCount() const { return collectors_.size(); }

  // Resolves the host record and starts every collector with its forwarder; does not wait.
  base::Status Start(std::stop_token token, const std::string& agent_id,
                     const std::string& tenant_id, const std::string& location,
                     const std::string& equipment_type, const std::string& user_link_code,
                     const std::vector<std::string>& profiles);

  // The host record resolved by Start.
  const ucef::HostInfo& Host() const { return host_; }

  // Waits until every collector task has returned (they do once the Start token fires).
  void Wait();

 private:
  void runCollector(std::stop_token token, const std::shared_ptr<Collector>& c);

  EventQueue& out_;
  HostEnv env_;
  std::vector<std::shared_ptr<Collector>> collectors_;
  ucef::HostInfo host_;
  std::vector<std::jthread> tasks_;
};

}  // namespace kesti::collector
