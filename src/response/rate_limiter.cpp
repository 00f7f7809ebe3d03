#include "response/rate_limiter.h"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <memory>

#include "base/text.h"

namespace kesti::response {

namespace {

using namespace std::chrono_literals;

base::Time systemNow() { return std::chrono::system_clock::now(); }

}  // namespace

RateLimiter::bucket RateLimiter::newBucket(double capacity, base::Duration refill_every,
                                           base::Time at) {
  bucket b;
  b.capacity = capacity;
  b.refillRate = refill_every > base::Duration::zero()
                     ? 1.0 / std::chrono::duration<double>(refill_every).count()
                     : 0;
  b.tokens = capacity;
  b.lastRefill = at;
  return b;
}

RateLimiter::RateLimiter(const std::vector<ActionRate>& rows,
                         std::optional<ActionRate> default_rate, Clock now)
    : now_(now ? std::move(now) : Clock(systemNow)), defaultRate_(std::move(default_rate)) {
  const base::Time at = now_();
  for (const auto& r : rows) buckets_[r.Action] = newBucket(r.Capacity, r.RefillEvery, at);
}

base::Status RateLimiter::Allow(const std::string& action) {
  std::lock_guard lock(mu_);
  auto it = buckets_.find(action);
  if (it == buckets_.end()) {
    if (!defaultRate_) return {};
    it = buckets_
             .emplace(action, newBucket(defaultRate_->Capacity, defaultRate_->RefillEvery, now_()))
             .first;
  }
  bucket& b = it->second;
  const base::Time now = now_();
  const double elapsed = std::chrono::duration<double>(now - b.lastRefill).count();
  if (elapsed > 0 && b.refillRate > 0) {
    b.tokens = std::min(b.capacity, b.tokens + b.refillRate * elapsed);
  }
  b.lastRefill = now;
  if (b.tokens >= 1) {
    b.tokens -= 1;
    return {};
  }
  // A bucket that never refills has no wait to give.
  std::string wait = "∞";
  if (b.refillRate > 0) {
    wait = base::FormatDuration(
        std::chrono::seconds(static_cast<int64_t>(std::round((1 - b.tokens) / b.refillRate))));
  }
  return base::Error(
      fmt::format("rate-limit dépassé pour {} — réessayer dans ~{}", base::Quote(action), wait));
}

std::map<std::string, double> RateLimiter::Snapshot() {
  std::lock_guard lock(mu_);
  std::map<std::string, double> out;
  for (const auto& [name, b] : buckets_) out[name] = b.tokens;
  return out;
}

RateLimiter NewRateLimiterAtNow(const std::vector<ActionRate>& rows,
                                std::optional<ActionRate> default_rate, RateLimiter::Clock now) {
  return RateLimiter(rows, std::move(default_rate), std::move(now));
}

RateLimiter NewRateLimiter(const std::vector<ActionRate>& rows,
                           std::optional<ActionRate> default_rate) {
  return RateLimiter(rows, std::move(default_rate), systemNow);
}

std::unique_ptr<RateLimiter> NewDefaultRateLimiter() {
  const std::vector<ActionRate> rows = {
      {"kill_process", 5, 12s},    {"quarantine_file", 5, 12s}, {"isolate_machine", 5, 12s},
      {"restart_service", 5, 12s}, {"block_ip", 10, 6s},        {"update_software", 2, 300s},
      {"update_os", 2, 300s},      {"eject_usb", 20, 3s},       {"restore_file", 20, 3s},
      {"run_script", 20, 3s},
  };
  return std::make_unique<RateLimiter>(rows, ActionRate{"default", 20, 3s}, systemNow);
}

}  // namespace kesti::response
