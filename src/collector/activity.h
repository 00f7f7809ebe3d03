// What each collector did since the start: events offered and taken, events the full queue
// dropped, collection errors, and when its last event was taken. Kept by the Manager, fed by the
// collectors' sinks and the scheduler; read by the status file.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "base/time.h"

namespace kesti::collector {

class ActivityBook {
 public:
  struct Entry {
    uint64_t events = 0;   // taken by the queue
    uint64_t dropped = 0;  // refused by a full queue
    uint64_t errors = 0;   // collection runs that failed
    base::Time last_event{};
  };
  void Event(std::string_view name);
  void Dropped(std::string_view name);
  void Error(std::string_view name);
  std::map<std::string, Entry, std::less<>> Snapshot() const;

 private:
  Entry& at(std::string_view name);
  mutable std::mutex mu_;
  std::map<std::string, Entry, std::less<>> entries_;
};

}  // namespace kesti::collector
