// Deduplicator: suppresses an alert (MEDIUM and above) when one of the same kind - same type,
// category, severity and summary skeleton - was let through less than its severity's cooldown
// ago. Routine events (INFO, LOW) always pass. A collector's per-cycle report is telemetry: when it
// repeats an alert it passes as INFO, `details.repeated_alert` holding the severity it had, so
// the alert is not repeated and the series stays whole.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "base/channel.h"
#include "base/time.h"
#include "config/config.h"
#include "ucef/event.h"

namespace kesti::publisher {

struct DedupConfig {
  bool Enabled = false;
  base::Duration MediumCooldown{}, HighCooldown{}, CriticalCooldown{};
  static DedupConfig From(const config::DedupConfig& c);
};

class Deduplicator {
 public:
  using Now = std::function<std::chrono::steady_clock::time_point()>;
  using EventQueue = base::Channel<ucef::EventPtr>;

  explicit Deduplicator(DedupConfig cfg, Now now = {});
  ~Deduplicator();

  // Starts the filtering task over in and returns its output queue (same capacity as in). The
  // task stops when token fires or in is closed, and closes the output.
  EventQueue& Filter(std::stop_token token, EventQueue& in);
  // Waits for the filtering task to end.
  void Join();

  // Whether ev goes on; a repeated per-cycle report is lowered to INFO on the way.
  bool allow(ucef::Event& ev);
  void evictExpired();
  size_t CacheSize() const;

  static std::string dedupKey(const ucef::Event& ev);
  static std::string summarySkeleton(std::string_view summary);

 private:
  void run(std::stop_token token, EventQueue& in);

  const DedupConfig cfg_;
  const Now now_;
  mutable std::mutex mu_;
  std::map<std::string, std::chrono::steady_clock::time_point> cache;
  std::unique_ptr<EventQueue> out_;
  std::jthread thread_;
};

}  // namespace kesti::publisher
