// Unexpected-restart detection: while the agent runs it rewrites a heartbeat file every minute,
// and a clean stop removes it. A recent heartbeat found at start means the last run was killed or
// crashed.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/state.h"
#include "base/time.h"
#include "ucef/event.h"

namespace kesti::agent {

inline constexpr auto kHeartbeatFresh = std::chrono::seconds(180);

// agent-heartbeat in the runtime directory first, when there is one (the service manager's
// RuntimeDirectory, kept across the service's restarts and writable when the state locations are
// not), then in each absolute state location, in order.
std::vector<std::string> heartbeatLocations(const base::StateLocations& state,
                                            const std::string& runtime_dir = "");
// The runtime directory the service manager gave ($RUNTIME_DIRECTORY, its first entry), or "".
std::string RuntimeDirectory();

struct RestartCheck {
  bool unclean = false;
  base::Time last{};  // the heartbeat's time, when unclean
};
// The first heartbeat file that parses decides: unclean when younger than 180 s (or in the
// future). Files another user can write are passed over.
RestartCheck checkUnexpectedRestart(const std::vector<std::string>& locations, base::Time now);
// Runs the check and logs the warning when the last run ended uncleanly.
bool logRestartStatus(const std::vector<std::string>& locations);
// The current time into the first location that takes it (atomically, 0644).
void writeHeartbeat(const std::vector<std::string>& locations);
// Removes every heartbeat file.
void removeHeartbeats(const std::vector<std::string>& locations);
ucef::EventPtr buildRestartEvent(const ucef::HostInfo& host);

// Writes the heartbeat at once and then every minute until Stop.
class HeartbeatWriter {
 public:
  explicit HeartbeatWriter(std::vector<std::string> locations,
                           std::chrono::milliseconds every = std::chrono::seconds(60));
  ~HeartbeatWriter();
  void Stop();

 private:
  const std::vector<std::string> locations_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::jthread thread_;
};

}  // namespace kesti::agent
