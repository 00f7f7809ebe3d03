// CircuitBreaker: stops automatic response when the back end suddenly orders many destructive
// actions (what a compromised back end or a runaway rule would do). Past the threshold within
// the window it trips, and from then on only commands from an analyst pass. The tripped state is
// kept on disk and survives restarts.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/files.h"
#include "base/state.h"
#include "base/time.h"

namespace kesti::response {

struct BreakerState {
  bool Tripped = false;
  std::optional<base::Time> TrippedAt;  // none: the zero time
  int TrippedAtOffset = 0;              // seconds east of UTC, as written or as local
  int64_t TrippedCount = 0;
  std::string Reason;
};

// The breaker's state file: in the first absolute state location where a file can be created
// ("" when none).
std::string DefaultCircuitBreakerPath(
    const base::StateLocations& state = base::StateLocations::Default());

bool isAnalystTriggered(std::string_view triggered_by);

class CircuitBreaker {
 public:
  using Clock = std::function<base::Time()>;
  // Loads the persisted state from state_path ("" for none).
  CircuitBreaker(int64_t window_sec, int64_t threshold, std::string state_path,
                 Clock now = nullptr);

  // Allowed, or the refusal (an error) saying why.
  base::Status ShouldAllow(const std::string& action, const std::string& triggered_by);
  BreakerState State();
  void Reset(const std::string& who);

 private:
  void loadState();
  void persistStateLocked();

  std::mutex mu_;
  const Clock now_;
  const int64_t windowSec_, threshold_;
  const std::string statePath_;
  std::deque<base::Time> timestamps_;
  BreakerState state_;
};

std::unique_ptr<CircuitBreaker> NewCircuitBreaker(int64_t window_sec, int64_t threshold,
                                                  std::string state_path);

// The state file's JSON (indented by two spaces), and its reading.
std::string MarshalBreakerState(const BreakerState& s);
base::Result<BreakerState> ParseBreakerState(std::string_view json);

}  // namespace kesti::response
