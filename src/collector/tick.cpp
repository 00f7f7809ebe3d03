#include "collector/collector.h"
#include "logger/logger.h"

namespace kesti::collector {

namespace {

using namespace std::chrono_literals;

// A run older than this when a tick comes is given up and replaced.
constexpr base::Duration kStuckAfter = 60s;
// How long a stopping tick loop waits for the run in progress.
constexpr auto kStopGrace = 5s;

// Shared by the loop and its workers, so a worker that outlives the loop still has it.
struct TickState {
  std::mutex mu;
  std::condition_variable_any cv;
  std::optional<result> pending;  // the result queue, capacity 1
};

}  // namespace

void tickCollect(std::stop_token token, std::string_view name_view, base::Duration interval,
                 CollectFunc fn, EventQueue& out, Clock& clock) {
  const std::string name(name_view);
  auto state = std::make_shared<TickState>();
  bool running = false;
  Clock::time_point run_start{};
  int64_t skipped = 0;

  auto launch = [&] {
    running = true;
    run_start = clock.Now();
    std::thread([state, fn, token] {
      result r = fn(token);
      {
        std::lock_guard lock(state->mu);
        if (!state->pending) state->pending = std::move(r);  // a full queue discards it
      }
      state->cv.notify_all();
    }).detach();
  };

  auto handle_result = [&](result r) {
    running = false;
    auto took = std::chrono::duration_cast<base::Duration>(clock.Now() - run_start);
    if (took > interval) {
      logger::Printf("[{}] collecte lente : {} pour un intervalle de {}", name,
                     base::FormatDuration(base::RoundDuration(took, 1ms)),
                     base::FormatDuration(interval));
    }
    if (r.err) {
      logger::Printf("[{}] collect error: {}", name, r.err->Message());
      return;
    }
    if (!r.ev) return;
    if (r.ev->source.empty()) r.ev->source = name;
    if (out.TrySend(std::move(r.ev)) != base::SendStatus::kOk) {
      logger::Printf("[{}] output channel full, dropping event", name);
    }
  };

  auto handle_tick = [&] {
    if (!running) {
      launch();
      skipped = 0;
      return;
    }
    auto elapsed = std::chrono::duration_cast<base::Duration>(clock.Now() - run_start);
    if (elapsed > kStuckAfter) {
      logger::Printf(
          "[{}] ⚠ collecte BLOQUÉE depuis {} — nouvelle tentative. La précédente est abandonnée "
          "(la tâche abandonnée est laissée à son sort).",
          name, base::FormatDuration(base::RoundDuration(elapsed, 1s)));
      launch();
      return;
    }
    ++skipped;
    if (skipped == 1 || skipped % 30 == 0) {
      logger::Printf("[{}] collecte précédente encore en cours ({}) — {} tour(s) sauté(s)", name,
                     base::FormatDuration(base::RoundDuration(elapsed, 1ms)), skipped);
    }
  };

  Clock::time_point next_tick = clock.Now() + interval;
  std::unique_lock lock(state->mu);
  while (!token.stop_requested()) {
    clock.WaitUntil(lock, state->cv, next_tick, token, [&] { return state->pending.has_value(); });
    if (token.stop_requested()) break;
    if (state->pending) {
      result r = std::move(*state->pending);
      state->pending.reset();
      lock.unlock();
      handle_result(std::move(r));
      lock.lock();
      continue;
    }
    auto now = clock.Now();
    if (now < next_tick) continue;
    // Like a ticker: ticks missed while busy are dropped, the cadence is kept.
    do {
      next_tick += interval;
    } while (next_tick <= now);
    lock.unlock();
    handle_tick();
    lock.lock();
  }
  // The run in progress was handed the same token; let it finish so that its thread does not
  // outlive the agent. An abandoned run is not waited for.
  if (running) {
    state->cv.wait_for(lock, kStopGrace, [&] { return state->pending.has_value(); });
  }
}

void TickCollector::Collect(std::stop_token token, ucef::HostInfo host, EventQueue& out) {
  auto self = std::static_pointer_cast<TickCollector>(shared_from_this());
  tickCollect(
      token, Name(), interval_,
      [self, host = std::move(host)](std::stop_token t) { return self->CollectOnce(host, t); },
      out);
}

}  // namespace kesti::collector
