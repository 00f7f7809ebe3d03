#include "collector/scheduler.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <map>
#include <set>

#include "base/files.h"
#include "base/loss.h"
#include "base/text.h"
#include "collector/collector.h"
#include "collector/manual_clock.h"
#include "logcapture.h"

namespace kesti::collector {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::ManualClock;

ucef::EventPtr event(std::string source = "") {
  auto ev = ucef::NewEvent(ucef::EventType::kMetric, ucef::Severity::kInfo, "x", {});
  ev->source = std::move(source);
  return ev;
}

// A collection function whose runs block until the test releases them. Its state is shared with
// the runs, which (abandoned ones included) may outlive the test body.
class GatedRuns {
 public:
  CollectFunc Func() {
    return [state = state_](std::stop_token) {
      state->started.fetch_add(1);
      state->gate.wait();
      return result{event(), std::nullopt};
    };
  }
  void Release() { state_->open.set_value(); }
  int Started() const { return state_->started.load(); }
  bool WaitStarted(int n) const {
    for (int i = 0; i < 2000 && Started() < n; ++i) std::this_thread::sleep_for(1ms);
    return Started() >= n;
  }

 private:
  struct State {
    std::promise<void> open;
    std::shared_future<void> gate = open.get_future().share();
    std::atomic<int> started{0};
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// One job on a scheduler of its own, against a manual clock.
class TickLoop {
 public:
  TickLoop(CollectFunc fn, base::Duration interval, EventQueue& out)
      : scheduler_(std::make_unique<Scheduler>(out, Scheduler::kWorkers, clock)) {
    scheduler_->Add("cpu", interval, std::move(fn));
    scheduler_->Start();
    clock.WaitForWaits(1);
  }
  ~TickLoop() { scheduler_->Stop(std::chrono::steady_clock::now() + 5s); }
  ManualClock clock;

 private:
  std::unique_ptr<Scheduler> scheduler_;
};

TEST(Scheduler, FirstRunOneIntervalAfterStart) {
  LogCapture log;
  EventQueue out(64);
  std::atomic<int> runs{0};
  TickLoop loop(
      [&](std::stop_token) {
        runs.fetch_add(1);
        return result{event(), std::nullopt};
      },
      5s, out);
  loop.clock.Advance(4999ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(runs.load(), 0);
  ASSERT_TRUE(loop.clock.AdvanceAndSettle(1ms));
  std::stop_source src;
  auto ev = out.RecvUntil(std::chrono::steady_clock::now() + 2s, src.get_token());
  ASSERT_EQ(ev.status, base::RecvStatus::kValue);
  EXPECT_EQ((*ev.value)->source, "cpu");
  EXPECT_EQ(runs.load(), 1);
}

TEST(Scheduler, SlowRunSkipsTicksAndIsReported) {
  LogCapture log;
  EventQueue out(64);
  GatedRuns runs;
  TickLoop loop(runs.Func(), 5s, out);
  ASSERT_TRUE(loop.clock.AdvanceAndSettle(5s));  // t=5: run starts
  ASSERT_TRUE(runs.WaitStarted(1));
  ASSERT_TRUE(loop.clock.AdvanceAndSettle(5s));  // t=10: skipped (1), logged
  ASSERT_TRUE(loop.clock.AdvanceAndSettle(5s));  // t=15: skipped (2), silent
  loop.clock.Advance(2s);                        // t=17: the run returns after 12 s
  runs.Release();
  ASSERT_TRUE(log.WaitFor("[cpu] collecte lente : 12s pour un intervalle de 5s")) << log.Text();
  std::stop_source src;
  EXPECT_EQ(out.RecvUntil(std::chrono::steady_clock::now() + 2s, src.get_token()).status,
            base::RecvStatus::kValue);
  EXPECT_EQ(log.Count("tour(s) sauté(s)"), 1u);
  EXPECT_EQ(log.Count("[cpu] collecte précédente encore en cours (5s) — 1 tour(s) sauté(s)"), 1u)
      << log.Text();
  EXPECT_EQ(runs.Started(), 1);
}

TEST(Scheduler, StuckRunIsReplacedAfterAMinute) {
  LogCapture log;
  EventQueue out(64);
  GatedRuns runs;
  {
    TickLoop loop(runs.Func(), 5s, out);
    ASSERT_TRUE(loop.clock.AdvanceAndSettle(5s));  // t=5: first run, stuck for good
    ASSERT_TRUE(runs.WaitStarted(1));
    for (int t = 10; t <= 65; t += 5) ASSERT_TRUE(loop.clock.AdvanceAndSettle(5s));
    EXPECT_EQ(log.Count("collecte BLOQUÉE"), 0u);  // 60 s is not more than 60 s
    EXPECT_EQ(log.Count("tour(s) sauté(s)"), 1u);
    ASSERT_TRUE(loop.clock.AdvanceAndSettle(5s));  // t=70
    ASSERT_TRUE(
        log.WaitFor("[cpu] ⚠ collecte BLOQUÉE depuis 1m5s — nouvelle tentative. La précédente est "
                    "abandonnée ("))
        << log.Text();
    ASSERT_TRUE(runs.WaitStarted(2));
    // Replacements every 65 s; the skip counter runs on (12 after the first minute, 13 per
    // cycle) and the next skip line comes at 30.
    for (int t = 75; t <= 195; t += 5) ASSERT_TRUE(loop.clock.AdvanceAndSettle(5s));
    EXPECT_EQ(log.Count("collecte BLOQUÉE"), 2u) << log.Text();
    EXPECT_EQ(runs.Started(), 3);
    EXPECT_EQ(log.Count("— 30 tour(s) sauté(s)"), 1u) << log.Text();
    EXPECT_EQ(log.Count("tour(s) sauté(s)"), 2u) << log.Text();
    runs.Release();
  }
}

TEST(Scheduler, ErrorWinsOverEventAndSourceIsKept) {
  LogCapture log;
  EventQueue out(64);
  std::atomic<int> call{0};
  TickLoop loop(
      [&](std::stop_token) {
        if (call.fetch_add(1) == 0) return result{event(), base::Error("boom")};
        return result{event("own-source"), std::nullopt};
      },
      1s, out);
  ASSERT_TRUE(loop.clock.AdvanceAndSettle(1s));
  ASSERT_TRUE(log.WaitFor("[cpu] collect error: boom"));
  // On a loaded machine the errored run may still count as in progress at the next tick, which
  // is then skipped: ticks come until a run sends.
  std::stop_source src;
  base::Received<ucef::EventPtr> ev{base::RecvStatus::kTimeout, std::nullopt};
  for (int tick = 0; tick < 20 && ev.status != base::RecvStatus::kValue; ++tick) {
    ASSERT_TRUE(loop.clock.AdvanceAndSettle(1s));
    ev = out.RecvUntil(std::chrono::steady_clock::now() + 500ms, src.get_token());
  }
  ASSERT_EQ(ev.status, base::RecvStatus::kValue);
  // The errored run sent nothing: the first event is the next run's.
  EXPECT_EQ((*ev.value)->source, "own-source");
}

// A run's continuation events follow its event, in order, stamped like it; those a full queue
// refuses are written to the loss book.
TEST(Scheduler, ContinuationEventsFollowInOrderAndAFullQueueCountsTheirLoss) {
  LogCapture log;
  (void)base::Losses().Take();
  EventQueue out(3);
  TickLoop loop(
      [&](std::stop_token) {
        auto alert = event("part-4");
        alert->severity = ucef::Severity::kHigh;
        return result{event(), std::nullopt, {event(), event("part-3"), alert}};
      },
      1s, out);
  ASSERT_TRUE(loop.clock.AdvanceAndSettle(1s));
  ASSERT_TRUE(log.WaitFor("[cpu] output channel full, dropping event")) << log.Text();
  std::vector<std::string> sources;
  while (auto ev = out.TryRecv()) sources.push_back((*ev)->source);
  EXPECT_EQ(sources, (std::vector<std::string>{"cpu", "cpu", "part-3"}));
  auto losses = base::Losses().Take();
  ASSERT_EQ(losses.size(), 1u);
  EXPECT_EQ(losses[0].cause, "queue_full");
  EXPECT_EQ(losses[0].collector, "cpu");
  EXPECT_EQ(losses[0].count, 1u);
  EXPECT_EQ(losses[0].alerts, 1u);
}

// An own-loop collector's sink stamps its name, counts what the queue took and refused, and
// writes what it refused to the loss book.
TEST(EventSink, WhatAFullQueueRefusesIsCountedAndRecorded) {
  (void)base::Losses().Take();
  EventQueue out(1);
  ActivityBook book;
  EventSink sink(out, "usb", false, &book);
  EXPECT_EQ(sink.TrySend(event()), base::SendStatus::kOk);
  auto alert = event();
  alert->severity = ucef::Severity::kHigh;
  EXPECT_EQ(sink.TrySend(alert), base::SendStatus::kFull);
  EXPECT_EQ(alert->source, "usb");
  auto losses = base::Losses().Take();
  ASSERT_EQ(losses.size(), 1u);
  EXPECT_EQ(losses[0].cause, "queue_full");
  EXPECT_EQ(losses[0].collector, "usb");
  EXPECT_EQ(losses[0].count, 1u);
  EXPECT_EQ(losses[0].alerts, 1u);
  EXPECT_EQ((*out.TryRecv())->source, "usb");
  const auto counts = book.Snapshot().at("usb");
  EXPECT_EQ(counts.events, 1u);
  EXPECT_EQ(counts.dropped, 1u);
}

TEST(Scheduler, FullQueueDropsWithOneLineEach) {
  LogCapture log;
  EventQueue out(1);
  std::atomic<int> runs{0};
  TickLoop loop(
      [&](std::stop_token) {
        runs.fetch_add(1);
        return result{event(), std::nullopt};
      },
      1s, out);
  ASSERT_TRUE(loop.clock.AdvanceAndSettle(1s));
  for (int k = 0; k < 2000 && out.Size() < 1; ++k) std::this_thread::sleep_for(1ms);
  // A tick at which the previous run still counts as in progress (a loaded machine) is skipped
  // and drops nothing: ticks come until each drop is said.
  for (size_t drops = 1; drops <= 2; ++drops) {
    bool said = false;
    for (int tick = 0; tick < 20 && !said; ++tick) {
      ASSERT_TRUE(loop.clock.AdvanceAndSettle(1s));
      said = log.WaitFor("[cpu] output channel full, dropping event", drops, 500ms);
    }
    ASSERT_TRUE(said) << log.Text();
  }
  EXPECT_EQ(log.Count("[cpu] output channel full, dropping event"), static_cast<size_t>(runs) - 1)
      << "one line for each run past the first";
  EXPECT_EQ(out.Size(), 1u);
}

TEST(Scheduler, StopsPromptlyAndWaitsForTheRunInProgress) {
  EventQueue out(4);
  std::atomic<bool> finished{false};
  std::atomic<bool> started{false};
  auto loop = std::make_unique<TickLoop>(
      [&](std::stop_token token) {
        started = true;
        std::mutex mu;
        std::condition_variable_any cv;
        std::unique_lock lock(mu);
        cv.wait(lock, token, [] { return false; });
        finished = true;
        return result{nullptr, std::nullopt};
      },
      1s, out);
  ASSERT_TRUE(loop->clock.AdvanceAndSettle(1s));
  for (int k = 0; k < 2000 && !started; ++k) std::this_thread::sleep_for(1ms);
  auto begin = std::chrono::steady_clock::now();
  loop.reset();
  EXPECT_TRUE(finished);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 1s);
}

// How many of this process's threads bear each of the agent's names (the sanitizers' own
// threads and the test's are left out).
std::map<std::string, int> agentThreads() {
  std::map<std::string, int> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    auto comm = base::ReadFile(e.path().string() + "/comm");
    std::string name(comm ? base::TrimSpace(*comm) : "");
    if (name.starts_with("kesti-")) ++out[name];
  }
  return out;
}

// Ten jobs ticking every 10 ms for a while: every run happens on the same few named threads, and
// none is started per tick.
TEST(Scheduler, ManyJobsRunOnAFixedPoolOfNamedThreads) {
  EventQueue out(4096);
  std::mutex mu;
  std::set<std::thread::id> ran_on;
  std::atomic<int> runs{0};
  ASSERT_TRUE(agentThreads().empty());
  {
    Scheduler s(out, 3);
    for (int j = 0; j < 10; ++j) {
      s.Add("job" + std::to_string(j), 10ms, [&](std::stop_token) {
        {
          std::lock_guard lock(mu);
          ran_on.insert(std::this_thread::get_id());
        }
        runs.fetch_add(1);
        return result{event(), std::nullopt};
      });
    }
    s.Start();
    for (int i = 0; i < 3000 && runs.load() < 300; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(
        agentThreads(),
        (std::map<std::string, int>{
            {"kesti-sched", 1}, {"kesti-tick-0", 1}, {"kesti-tick-1", 1}, {"kesti-tick-2", 1}}));
    s.Stop(std::chrono::steady_clock::now() + 5s);
  }
  EXPECT_GE(runs.load(), 300);
  EXPECT_LE(ran_on.size(), 3u);
  EXPECT_TRUE(agentThreads().empty()) << "every thread is joined by the stop";
}

// A collection stuck for good does not take the pool from the other jobs: its worker is replaced
// when the run is abandoned, and at the stop the stuck runs are named and left behind.
TEST(Scheduler, AStuckRunDoesNotStarveTheOtherJobs) {
  LogCapture log;
  EventQueue out(4096);
  GatedRuns stuck;
  ManualClock clock;
  std::atomic<int> other{0};
  {
    Scheduler s(out, 2, clock);
    s.Add("stuck", 5s, stuck.Func());
    s.Add("other", 5s, [&](std::stop_token) {
      other.fetch_add(1);
      return result{nullptr, std::nullopt};
    });
    s.Start();
    ASSERT_TRUE(clock.WaitForWaits(1));
    // On a loaded machine a run of the other job may still count as in progress at the next
    // tick, which is then skipped: what matters is that it keeps running once the stuck job holds
    // a worker, and after that job is abandoned (at 1m5s) and started again on a fresh one. Up to
    // 25 ticks (2m5s) stay before the restarted stuck run would be abandoned in its turn.
    int ticks = 0;
    while (other.load() < 20 && ticks < 25) {
      const int before = other.load();
      ASSERT_TRUE(clock.AdvanceAndSettle(5s));
      ++ticks;
      const auto deadline = std::chrono::steady_clock::now() + 5s;
      while (other.load() == before && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
      }
    }
    EXPECT_EQ(other.load(), 20) << log.Text();
    EXPECT_EQ(log.Count("[stuck] ⚠ collecte BLOQUÉE depuis 1m5s"), 1u) << log.Text();
    EXPECT_EQ(log.Count("[stuck] ⚠ collecte BLOQUÉE"), 1u) << log.Text();
    EXPECT_EQ(stuck.Started(), 2);
    s.Stop(std::chrono::steady_clock::now() + 100ms);
    EXPECT_EQ(log.Count("[scheduler] 2 collecte(s) encore en cours à l'arrêt, laissée(s) : "), 1u)
        << log.Text();
  }
  stuck.Release();
}

}  // namespace
}  // namespace kesti::collector
