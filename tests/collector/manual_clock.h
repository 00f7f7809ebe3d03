// A clock that only moves when the test says so, for tick loops.
#pragma once

#include <atomic>
#include <thread>

#include "collector/clock.h"

namespace kesti::testing {

class ManualClock : public collector::Clock {
 public:
  time_point Now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }

  // Waits in short real-time slices, so that a change of the manual time is seen within a
  // millisecond without the clock having to know its waiters.
  bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                 time_point deadline, std::stop_token token,
                 const std::function<bool()>& pred) override {
    waits_.fetch_add(1);
    while (!pred() && Now() < deadline && !token.stop_requested()) {
      cv.wait_for(lock, token, std::chrono::milliseconds(1), pred);
    }
    return pred();
  }

  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mu_);
    now_ += d;
  }

  // Advances by d and waits (in real time, at most ten seconds: a loaded machine) until the loop
  // has handled what came due and waits again. Returns false when it did not.
  bool AdvanceAndSettle(std::chrono::nanoseconds d) {
    int64_t before = waits_.load();
    Advance(d);
    return WaitForWaits(before + 1);
  }

  // Waits (in real time, at most ten seconds) until the loop has started waiting at least n times.
  bool WaitForWaits(int64_t n) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (waits_.load() < n) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

 private:
  mutable std::mutex mu_;
  time_point now_{std::chrono::hours(1000)};
  std::atomic<int64_t> waits_{0};
};

}  // namespace kesti::testing
