// Collectors and the Manager that runs them. A collector watches one aspect of the host and offers
// UCEF events to the pipeline's event queue through its sink; the Manager gives each one the host
// record, runs the tick collectors on one scheduler and each own-loop collector on a thread named
// after it.
//
// What a collector may assume: CollectOnce of a tick collector never runs twice at once, except
// after a run was abandoned (stuck for more than a minute), when the late run and its replacement
// overlap; state a tick collector keeps between runs is therefore under its own lock. Begin runs
// once, before the first tick, on the thread that starts the collectors. An own-loop collector's
// Collect runs once, on its own thread, until the token fires; it must not block past the token.
// Nothing a collector offers is waited on: a full queue drops the event, and the collector says so.
#pragma once

#include <atomic>
#include <chrono>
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
#include "base/loss.h"
#include "base/state.h"
#include "base/time.h"
#include "collector/activity.h"
#include "ucef/event.h"

namespace kesti::collector {

using EventQueue = base::Channel<ucef::EventPtr>;

// Where a collector puts its events: each is offered to a queue without waiting, given the
// collector's name as source when it has none and the collector's cycle-report mark.
class EventSink {
 public:
  // A queue of the caller's own, events passed as they are (tests, tools).
  EventSink(EventQueue& queue) : queue_(&queue) {}  // NOLINT(google-explicit-constructor)
  // activity, when given, counts what the queue took and refused; it outlives the sink.
  EventSink(EventQueue& queue, std::string_view name, bool cycle_report,
            ActivityBook* activity = nullptr)
      : queue_(&queue),
        name_(name),
        cycle_report_(cycle_report),
        stamp_(true),
        activity_(activity) {}

  // The queue is handed a copy of the pointer: the event is still there to be accounted for
  // when the queue refuses it.
  base::SendStatus TrySend(ucef::EventPtr ev) {
    ev = stamp(std::move(ev));
    return count(queue_->TrySend(ev), *ev);
  }
  // Waits for room until deadline: for the few findings that must not be lost to a burst.
  base::SendStatus SendUntil(ucef::EventPtr ev, std::chrono::steady_clock::time_point deadline) {
    ev = stamp(std::move(ev));
    return count(queue_->SendUntil(ev, deadline, std::stop_token{}), *ev);
  }
  EventQueue& Queue() const { return *queue_; }

 private:
  base::SendStatus count(base::SendStatus st, const ucef::Event& ev) const {
    if (st != base::SendStatus::kOk) {
      // Lost before it was numbered: counted for the loss record (a queue closed by the stop
      // takes nothing more).
      base::Losses().Add(st == base::SendStatus::kClosed ? "stopped" : "queue_full",
                         ev.source.empty() ? "agent" : ev.source, 1,
                         ev.severity >= ucef::Severity::kMedium ? 1 : 0);
    }
    if (activity_) {
      if (st == base::SendStatus::kOk) {
        activity_->Event(name_);
      } else {
        activity_->Dropped(name_);
      }
    }
    return st;
  }
  ucef::EventPtr stamp(ucef::EventPtr ev) const {
    if (stamp_) {
      if (ev->source.empty()) ev->source = std::string(name_);
      ev->cycle_report = cycle_report_;
    }
    return ev;
  }

  EventQueue* queue_;
  std::string_view name_;
  bool cycle_report_ = false;
  bool stamp_ = false;
  ActivityBook* activity_ = nullptr;
};

// Every collector is held by shared pointer: a collection run that outlives the stop (an
// abandoned, stuck run) keeps the collector alive until it returns.
class Collector : public std::enable_shared_from_this<Collector> {
 public:
  virtual ~Collector() = default;
  // Runs until token fires, offering events to out.
  virtual void Collect(std::stop_token token, ucef::HostInfo host, EventSink out) = 0;
  // Constant short name: log prefix and event source.
  virtual std::string_view Name() const = 0;
  // Whether every cycle's event is a report whose series must stay whole (a repeated alert of it
  // is passed on as INFO by the deduplicator instead of being suppressed).
  virtual bool ReportsEveryCycle() const { return false; }
  // Where its findings come from now, for the status ("" when it is a plain poll of the host).
  std::string Source() const {
    std::lock_guard lock(source_mu_);
    return source_text_;
  }

 protected:
  // Said once the collector knows (a kernel source opened, or the fallback taken), or at each
  // cycle by one that chooses again.
  void SetSource(std::string source) const {
    std::lock_guard lock(source_mu_);
    source_text_ = std::move(source);
  }

 private:
  mutable std::mutex source_mu_;
  mutable std::string source_text_;
};

// What one collection run produced.
struct result {
  ucef::EventPtr ev;
  std::optional<base::Error> err;
  // Further events of the same run (the continuation parts of a long list), sent after ev.
  std::vector<ucef::EventPtr> more = {};
};

// One collection: gets the stop token so that a run can end early at shutdown.
using CollectFunc = std::function<result(std::stop_token)>;

// A collector that runs one collection per interval on the scheduler.
class TickCollector : public Collector {
 public:
  explicit TickCollector(base::Duration interval) : interval_(interval) {}
  base::Duration Interval() const { return interval_; }
  // Once, before the first tick (nothing by default).
  virtual void Begin(const ucef::HostInfo& host, EventSink& out);
  // One collection against host; token fires at shutdown.
  virtual result CollectOnce(const ucef::HostInfo& host, std::stop_token token = {}) = 0;
  // Run alone (tests, tools): Begin, then a scheduler of its own until token fires. The Manager
  // does not call it: it runs every tick collector on one scheduler.
  void Collect(std::stop_token token, ucef::HostInfo host, EventSink out) final;
  // The scheduler's job for this collector.
  CollectFunc Job(ucef::HostInfo host);

 private:
  const base::Duration interval_;
};

// Where identity and host facts come from; tests point both at their own directories.
struct HostEnv {
  base::StateLocations state = base::StateLocations::Default();
  std::string root = "/";
};

class Scheduler;

class Manager {
 public:
  explicit Manager(EventQueue& out, HostEnv env = {});
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  void Register(std::shared_ptr<Collector> c);
  size_t CollectorCount() const { return collectors_.size(); }

  // Resolves the host record and starts every collector: the tick collectors on the scheduler
  // (Begin first, in registration order), each other one on a thread of its own; does not wait.
  base::Status Start(std::stop_token token, const std::string& agent_id,
                     const std::string& tenant_id, const std::string& location,
                     const std::string& equipment_type, const std::string& user_link_code,
                     const std::vector<std::string>& profiles);

  // The host record resolved by Start.
  const ucef::HostInfo& Host() const { return host_; }
  // Each collector's name, its source and its activity since the start, in registration order.
  struct CollectorState {
    std::string name, source;
    bool own_loop = false;
    ActivityBook::Entry activity;
  };
  std::vector<CollectorState> States() const;

  // Once the Start token has fired: waits until every own-loop collector has returned and every
  // tick run has ended, or deadline has passed for the runs (a stuck one is left behind).
  void Wait(std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::now() +
                                                             std::chrono::seconds(5));

 private:
  EventQueue& out_;
  HostEnv env_;
  std::vector<std::shared_ptr<Collector>> collectors_;
  std::shared_ptr<ActivityBook> activity_ = std::make_shared<ActivityBook>();
  ucef::HostInfo host_;
  std::unique_ptr<Scheduler> scheduler_;
  std::optional<std::stop_callback<std::function<void()>>> stop_scheduler_;
  std::vector<std::jthread> tasks_;
};

}  // namespace kesti::collector
