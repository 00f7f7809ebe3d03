#include "collector/scheduler.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <vector>

#include "base/loss.h"
#include "base/memory.h"
#include "base/text.h"
#include "base/thread.h"
#include "logger/logger.h"

namespace kesti::collector {

namespace {

using namespace std::chrono_literals;

// A run older than this when a tick comes is given up and replaced.
constexpr base::Duration kStuckAfter = 60s;
// How long the destructor waits for the runs in progress.
constexpr auto kStopGrace = 5s;

}  // namespace

struct Scheduler::Shared {
  struct Job {
    std::string name;
    base::Duration interval;
    CollectFunc fn;
    bool cycle_report = false;
    Clock::time_point next_tick{};
    bool running = false;
    Clock::time_point run_start{};
    int64_t skipped = 0;
  };
  struct Worker {
    std::thread thread;
    int number = 0;
    const Job* job = nullptr;  // the run in progress
    bool abandoned = false;    // its run was given up: it leaves the pool when the run returns
    bool handling = false;     // passing a result on
    bool exited = false;
  };

  Shared(EventQueue& o, size_t n, Clock& c) : out(o), pool(n < 1 ? 1 : n), clock(c) {}

  EventQueue& out;
  std::shared_ptr<ActivityBook> activity;  // set before the start, when a Manager keeps one
  const size_t pool;
  Clock& clock;
  std::stop_source stop;
  std::mutex mu;
  std::condition_variable_any timer_cv;  // the timer's wait: the next tick, or the stop
  std::condition_variable_any work_cv;   // runs queued, or the stop
  std::condition_variable_any done_cv;   // a worker left
  std::vector<Job> jobs;                 // fixed once started
  std::deque<Job*> queued;
  std::list<Worker> workers;
  int spawned = 0;
  // Set once the stop has left runs behind: what they return then reaches no one (the output and
  // the clock may be gone).
  bool left_behind = false;

  void SpawnLocked(const std::shared_ptr<Shared>& self) {
    Worker& w = workers.emplace_back();
    w.number = spawned++;
    w.thread = std::thread([self, &w] { self->Work(w); });
  }

  void Work(Worker& w) {
    base::NameThread("kesti-tick-" + std::to_string(w.number));
    const std::stop_token token = stop.get_token();
    std::unique_lock lock(mu);
    for (;;) {
      work_cv.wait(lock, token, [&] { return !queued.empty(); });
      if (token.stop_requested()) break;
      Job* job = queued.front();
      queued.pop_front();
      w.job = job;
      lock.unlock();
      result r = job->fn(token);
      lock.lock();
      if (left_behind) return;
      // What a run returns once the stop has begun is not passed on: the pipeline is closing.
      if (token.stop_requested()) break;
      w.handling = true;
      lock.unlock();
      Handle(*job, std::move(r));
      // What the cycle allocated and freed goes back to the system, not to a thread's arena.
      base::ReleaseFreeMemory();
      lock.lock();
      w.handling = false;
      done_cv.notify_all();
      w.job = nullptr;
      // Any result ends the job's run, a late one of an abandoned run included.
      job->running = false;
      if (w.abandoned) break;
    }
    w.exited = true;
    done_cv.notify_all();
  }

  void Handle(Job& job, result r) {
    Clock::time_point started;
    {
      std::lock_guard lock(mu);
      started = job.run_start;
    }
    auto took = std::chrono::duration_cast<base::Duration>(clock.Now() - started);
    if (took > job.interval) {
      logger::Printf("[{}] collecte lente : {} pour un intervalle de {}", job.name,
                     base::FormatDuration(base::RoundDuration(took, 1ms)),
                     base::FormatDuration(job.interval));
    }
    if (r.err) {
      logger::Warnf("[{}] collect error: {}", job.name, r.err->Message());
      if (activity) activity->Error(job.name);
      return;
    }
    if (!r.ev) return;
    send(job, std::move(r.ev));
    for (auto& ev : r.more) {
      if (ev) send(job, std::move(ev));
    }
  }

  void send(Job& job, ucef::EventPtr ev) {
    if (ev->source.empty()) ev->source = job.name;
    ev->cycle_report = job.cycle_report;
    const bool alert = ev->severity >= ucef::Severity::kMedium;
    if (out.TrySend(std::move(ev)) != base::SendStatus::kOk) {
      // Accounted for before it is said.
      base::Losses().Add("queue_full", job.name, 1, alert ? 1 : 0);
      logger::Warnf("[{}] output channel full, dropping event", job.name);
      if (activity) activity->Dropped(job.name);
    } else if (activity) {
      activity->Event(job.name);
    }
  }

  void LaunchLocked(Job& job) {
    job.running = true;
    job.run_start = clock.Now();
    queued.push_back(&job);
    work_cv.notify_one();
  }

  void TickLocked(const std::shared_ptr<Shared>& self, Job& job) {
    if (!job.running) {
      LaunchLocked(job);
      job.skipped = 0;
      return;
    }
    auto elapsed = std::chrono::duration_cast<base::Duration>(clock.Now() - job.run_start);
    if (elapsed > kStuckAfter) {
      logger::Printf(
          "[{}] ⚠ collecte BLOQUÉE depuis {} — nouvelle tentative. La précédente est abandonnée "
          "(la tâche abandonnée est laissée à son sort).",
          job.name, base::FormatDuration(base::RoundDuration(elapsed, 1s)));
      for (auto& w : workers) {
        if (w.job == &job && !w.abandoned) {
          w.abandoned = true;
          SpawnLocked(self);
        }
      }
      // Still queued, not begun: it stays queued and starts as soon as a worker is free.
      if (std::find(queued.begin(), queued.end(), &job) == queued.end()) LaunchLocked(job);
      return;
    }
    ++job.skipped;
    if (job.skipped == 1 || job.skipped % 30 == 0) {
      logger::Printf("[{}] collecte précédente encore en cours ({}) — {} tour(s) sauté(s)",
                     job.name, base::FormatDuration(base::RoundDuration(elapsed, 1ms)),
                     job.skipped);
    }
  }

  void Timer(const std::shared_ptr<Shared>& self) {
    base::NameThread("kesti-sched");
    const std::stop_token token = stop.get_token();
    std::unique_lock lock(mu);
    const auto start = clock.Now();
    for (auto& j : jobs) j.next_tick = start + j.interval;
    while (!token.stop_requested()) {
      auto next = Clock::time_point::max();
      for (const auto& j : jobs) next = std::min(next, j.next_tick);
      clock.WaitUntil(lock, timer_cv, next, token, [] { return false; });
      if (token.stop_requested()) break;
      const auto now = clock.Now();
      for (auto& j : jobs) {
        if (now < j.next_tick) continue;
        do {
          j.next_tick += j.interval;
        } while (j.next_tick <= now);
        TickLocked(self, j);
      }
    }
    queued.clear();
  }
};

Scheduler::Scheduler(EventQueue& out, size_t workers, Clock& clock)
    : shared_(std::make_shared<Shared>(out, workers, clock)) {}

Scheduler::~Scheduler() { Stop(std::chrono::steady_clock::now() + kStopGrace); }

void Scheduler::Add(std::string name, base::Duration interval, CollectFunc fn, bool cycle_report) {
  std::lock_guard lock(shared_->mu);
  // An interval below a nanosecond would spin the timer.
  if (interval <= base::Duration::zero()) interval = 1s;
  shared_->jobs.push_back({std::move(name), interval, std::move(fn), cycle_report});
}

void Scheduler::SetActivity(std::shared_ptr<ActivityBook> book) {
  std::lock_guard lock(shared_->mu);
  shared_->activity = std::move(book);
}

void Scheduler::Start() {
  if (timer_.joinable()) return;
  {
    std::lock_guard lock(shared_->mu);
    for (size_t i = 0; i < shared_->pool; ++i) shared_->SpawnLocked(shared_);
  }
  timer_ = std::jthread([s = shared_] { s->Timer(s); });
}

void Scheduler::RequestStop() {
  shared_->stop.request_stop();
  std::lock_guard lock(shared_->mu);
  shared_->timer_cv.notify_all();
  shared_->work_cv.notify_all();
}

void Scheduler::Stop(std::chrono::steady_clock::time_point deadline) {
  RequestStop();
  if (timer_.joinable()) timer_.join();
  std::list<Shared::Worker> left;
  std::vector<std::string> stuck;
  {
    std::unique_lock lock(shared_->mu);
    if (shared_->left_behind) return;  // stopped already
    shared_->done_cv.wait_until(lock, deadline, [&] {
      for (const auto& w : shared_->workers) {
        if (!w.exited) return false;
      }
      return true;
    });
    for (auto it = shared_->workers.begin(); it != shared_->workers.end();) {
      if (it->exited) {
        auto next = std::next(it);
        left.splice(left.end(), shared_->workers, it);
        it = next;
      } else {
        if (it->job) stuck.push_back(it->job->name);
        ++it;
      }
    }
  }
  for (auto& w : left) w.thread.join();
  if (stuck.empty()) return;
  {
    // Each holds the shared state; it ends whenever its collection returns.
    std::unique_lock lock(shared_->mu);
    shared_->left_behind = true;
    shared_->done_cv.wait(lock, [&] {
      for (const auto& w : shared_->workers) {
        if (w.handling) return false;
      }
      return true;
    });
    for (auto& w : shared_->workers) {
      if (w.thread.joinable()) w.thread.detach();
    }
  }
  logger::Printf("[scheduler] {} collecte(s) encore en cours à l'arrêt, laissée(s) : {}",
                 stuck.size(), base::List(stuck));
}

}  // namespace kesti::collector
