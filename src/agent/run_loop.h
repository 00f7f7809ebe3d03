// The body of the agent: loads the configuration, wires every component in start-up order, runs
// until the stop token fires, then shuts down in order. Owns every object it creates.
#pragma once

#include <stop_token>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/state.h"
#include "config/config.h"
#include "publisher/buffer.h"

namespace kesti::agent {

// What the process hands the run loop besides the flags.
struct RunEnv {
  std::vector<std::string> args;  // the process argument vector, for the start-up log
  base::StateLocations state = base::StateLocations::Default();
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
