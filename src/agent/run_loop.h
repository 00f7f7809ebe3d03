// The body of the agent: loads the configuration, wires every component in start-up order, runs
// until the stop token fires, then shuts down in order. Owns every object it creates.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "agent/restart.h"
#include "base/files.h"
#include "base/state.h"
#include "collectors/host/selfprotect.h"
#include "config/config.h"
#include "publisher/buffer.h"

namespace kesti::agent {

// Hands a termination signal's sender from the thread that waits for signals to the run loop,
// which reports it before the stop begins. The handler does not block.
class StopSignalRelay {
 public:
  using Handler = std::function<void(const collectors::StopSignal&)>;
  void Set(Handler h);
  void Clear() { Set(nullptr); }
  // Runs the handler when one is set; false when none is (before the run loop is ready, after it
  // began to stop).
  bool Deliver(const collectors::StopSignal& s);

 private:
  std::mutex mu_;
  Handler handler_;
};

// What the process hands the run loop besides the flags.
struct RunEnv {
  std::vector<std::string> args;  // the process argument vector, for the start-up log
  base::StateLocations state = base::StateLocations::Default();
  // Where the heartbeat goes first ("" for none): the service manager's runtime directory.
  std::string runtime_dir = RuntimeDirectory();
  std::shared_ptr<StopSignalRelay> stop_signals = std::make_shared<StopSignalRelay>();
};

// Returns after token fires and shutdown has run. Configuration errors end the process (status 1).
void runAgent(std::stop_token token, const std::string& cfg_path, const std::string& broker,
              const RunEnv& env);

// The machine's profile labels: NORVA_PROFILES when set to something other than white space,
// else the "profiles" list of the first profile.json among the state locations that has one.
std::vector<std::string> loadProfiles(const base::StateLocations& state);

// The outage buffer at buffer.path, or, when that directory is refused, in a private directory
// "buffer" (0700) of the first state location that takes it; null when neither can be opened.
// Clear lines are replayed only when signed with signing_key.
std::unique_ptr<publisher::LocalBuffer> openBuffer(const config::Config& cfg,
                                                   const std::string& signing_key,
                                                   const base::StateLocations& state);

}  // namespace kesti::agent
