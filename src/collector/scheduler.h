// The scheduler of the tick collectors: one timer thread and a small fixed pool of named workers,
// whatever the number of collectors. No thread is started per tick.
//
// For each job, the first run comes one interval after Start, and the cadence is kept like a
// ticker's (ticks missed while busy are dropped). A tick that finds the job's run still in
// progress is skipped (logged on the first skip and on every 30th); a run more than a minute old
// at a tick is abandoned and a replacement is queued. The worker of an abandoned run is replaced
// in the pool at once and leaves it when that run returns, so a stuck collection never takes a
// worker from the others. Results are handled by the worker that ran them: a slow run and an error
// are logged, and the event is offered to the output without waiting (dropped with a line when it
// is full).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>

#include "base/time.h"
#include "collector/activity.h"
#include "collector/clock.h"
#include "collector/collector.h"

namespace kesti::collector {

class Scheduler {
 public:
  static constexpr size_t kWorkers = 3;

  explicit Scheduler(EventQueue& out, size_t workers = kWorkers, Clock& clock = Clock::Real());
  // Stops as Stop does, with a few seconds for the runs in progress.
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Adds a job; only before Start. The event of a run gets name as source when it has none, and
  // cycle_report as its mark.
  void Add(std::string name, base::Duration interval, CollectFunc fn, bool cycle_report = false);
  // Where runs' events, drops and errors are counted; only before Start.
  void SetActivity(std::shared_ptr<ActivityBook> book);
  // Starts the timer and the workers; does not wait.
  void Start();
  // Asks the runs in progress to end (their token fires) and takes no more; does not wait.
  void RequestStop();
  // RequestStop, then joins the timer and every worker whose run has returned by deadline. A run
  // still going then (a stuck one) is left behind, with a line naming it.
  void Stop(std::chrono::steady_clock::time_point deadline);

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  std::jthread timer_;
};

}  // namespace kesti::collector
