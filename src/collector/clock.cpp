#include "collector/clock.h"

namespace kesti::collector {

namespace {

class SteadyClock final : public Clock {
 public:
  time_point Now() const override { return std::chrono::steady_clock::now(); }
  bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                 time_point deadline, std::stop_token token,
                 const std::function<bool()>& pred) override {
    return cv.wait_until(lock, token, deadline, pred);
  }
};

}  // namespace

Clock& Clock::Real() {
  static SteadyClock clock;
  return clock;
}

}  // namespace kesti::collector
