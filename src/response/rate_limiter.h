// RateLimiter: one token bucket per action name, so that the back end cannot order an action
// more often than its row allows. Buckets start full at every start of the agent.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/time.h"

namespace kesti::response {

struct ActionRate {
  std::string Action;
  double Capacity = 0;
  base::Duration RefillEvery{};  // time to earn back one token
};

class RateLimiter {
 public:
  using Clock = std::function<base::Time()>;
  RateLimiter(const std::vector<ActionRate>& rows, std::optional<ActionRate> default_rate,
              Clock now);

  // Spends one token of the action's bucket; when there is none, the refusal (an error) says how
  // long until there is one. A name without a row gets a bucket of the default row, or passes
  // when there is none.
  base::Status Allow(const std::string& action);
  // Tokens per action, as last brought up to date.
  std::map<std::string, double> Snapshot();

 private:
  struct bucket {
    double capacity = 0;
    double refillRate = 0;  // tokens per second
    double tokens = 0;
    base::Time lastRefill{};
  };
  static bucket newBucket(double capacity, base::Duration refill_every, base::Time at);

  std::mutex mu_;
  const Clock now_;
  std::map<std::string, bucket> buckets_;
  const std::optional<ActionRate> defaultRate_;
};

RateLimiter NewRateLimiterAtNow(const std::vector<ActionRate>& rows,
                                std::optional<ActionRate> default_rate, RateLimiter::Clock now);
RateLimiter NewRateLimiter(const std::vector<ActionRate>& rows,
                           std::optional<ActionRate> default_rate);
// The built-in table: 5 every 12 s for the destructive actions, 10 every 6 s for block_ip, 2 every
// 5 min for updates, 20 every 3 s for the rest and for any other name.
std::unique_ptr<RateLimiter> NewDefaultRateLimiter();

}  // namespace kesti::response
