// The time source of tick loops. The real clock is the steady clock; tests drive a manual one so
// that minute-long schedules run in microseconds.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>

namespace kesti::collector {

class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;

  virtual time_point Now() const = 0;

  // With lock held on the mutex that guards pred's state: waits on cv until pred() holds, the
  // clock reaches deadline or token fires. Returns pred().
  virtual bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                         time_point deadline, std::stop_token token,
                         const std::function<bool()>& pred) = 0;

  // The steady clock.
  static Clock& Real();
};

}  // namespace kesti::collector
