// Deduplicator: suppresses an alert (MEDIUM and above) that repeats findings let through less
// than its severity's cooldown ago. A finding is its kind - type, category, severity, source and
// summary skeleton - and its subject (the event's subjects, else the path, domain, address,
// account or process its details name); an alert with one finding not seen within the cooldown
// is no repeat, whatever its summary says. Routine events (INFO, LOW) always pass. A collector's
// per-cycle report is telemetry: when it repeats an alert it passes as INFO,
// `details.repeated_alert` holding the severity it had, so the alert is not repeated and the
// series stays whole.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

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

  explicit Deduplicator(DedupConfig cfg, Now now = {});
  ~Deduplicator();

  // Removes from burst the events that repeat a finding, in place, on the caller's thread (the
  // signing stage's); the expired findings are forgotten every ten minutes of the clock.
  void FilterBurst(std::vector<ucef::EventPtr>& burst);

  // Whether ev goes on; a repeated per-cycle report is lowered to INFO on the way.
  bool allow(ucef::Event& ev);
  void evictExpired();
  size_t CacheSize() const;

  // At most this many subjects of one event are looked at (an event past it is new anyway).
  static constexpr size_t kSubjectsMax = 64;
  // The key of one finding of ev: its kind and subject.
  static std::string dedupKey(const ucef::Event& ev, std::string_view subject = "");
  // The subjects of ev's findings (one "" when it names none).
  static std::vector<std::string> subjectsOf(const ucef::Event& ev);
  static std::string summarySkeleton(std::string_view summary);

 private:
  const DedupConfig cfg_;
  const Now now_;
  mutable std::mutex mu_;
  // By finding key; hashed, so that a cache of many findings costs no more per event.
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> cache;
  std::chrono::steady_clock::time_point next_evict_;
};

}  // namespace kesti::publisher
