// The status file: what the running agent says of itself, written atomically every 10 s in its
// state location ("agent-status.json"): version, PID, start, each collector with its source and
// activity, the publisher's mode, connection and counters, the buffer, the response engine, the
// kernel's losses. `kesti-agent -status` reads it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "base/state.h"

namespace kesti::agent {

inline constexpr auto kStatusEvery = std::chrono::seconds(10);
// Older than this, the file describes an agent that no longer writes it.
inline constexpr auto kStatusStale = std::chrono::seconds(35);

// Where the running agent writes its status: the first state location that takes a write.
std::string StatusFilePath(const base::StateLocations& state);

class StatusWriter {
 public:
  using Snapshot = std::function<nlohmann::ordered_json()>;
  // Writes at once, then every period, on its own thread ("kesti-status").
  StatusWriter(std::string path, Snapshot snapshot, std::chrono::milliseconds every = kStatusEvery);
  ~StatusWriter();
  // Ends the thread and writes a last status marked stopped.
  void Stop();

 private:
  void write(bool stopped);
  const std::string path_;
  const Snapshot snapshot_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::jthread thread_;
  bool stopped_ = false;
};

// Prints the status of the agent (a table, or the file's JSON with "stale" added): 0 when it
// runs, 3 when the file is stale or says it stopped, 2 when there is none.
int RunStatus(bool json, const base::StateLocations& state = base::StateLocations::Default());

}  // namespace kesti::agent
