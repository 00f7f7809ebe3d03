#include <gtest/gtest.h>

#include <future>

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

// Runs tickCollect on a thread of its own against a manual clock.
class TickLoop {
 public:
  TickLoop(CollectFunc fn, base::Duration interval, EventQueue& out) {
    thread_ = std::jthread([this, fn, interval, &out](std::stop_token token) {
      tickCollect(token, "cpu", interval, fn, out, clock);
    });
    clock.WaitForWaits(1);
  }
  ~TickLoop() {
    thread_.request_stop();
    thread_.join();
  }
  ManualClock clock;

 private:
  std::jthread thread_;
};

TEST(TickCollect, FirstRunOneIntervalAfterStart) {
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

TEST(TickCollect, SlowRunSkipsTicksAndIsReported) {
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

TEST(TickCollect, StuckRunIsReplacedAfterAMinute) {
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

TEST(TickCollect, ErrorWinsOverEventAndSourceIsKept) {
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
  ASSERT_TRUE(loop.clock.AdvanceAndSettle(1s));
  std::stop_source src;
  auto ev = out.RecvUntil(std::chrono::steady_clock::now() + 2s, src.get_token());
  ASSERT_EQ(ev.status, base::RecvStatus::kValue);
  EXPECT_EQ((*ev.value)->source, "own-source");
  EXPECT_EQ(out.Size(), 0u);  // the errored run sent nothing
}

TEST(TickCollect, FullQueueDropsWithOneLineEach) {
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
  for (size_t drops = 1; drops <= 2; ++drops) {
    ASSERT_TRUE(loop.clock.AdvanceAndSettle(1s));
    ASSERT_TRUE(log.WaitFor("[cpu] output channel full, dropping event", drops)) << log.Text();
  }
  EXPECT_EQ(out.Size(), 1u);
}

TEST(TickCollect, StopsPromptlyAndWaitsForTheRunInProgress) {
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

}  // namespace
}  // namespace kesti::collector
