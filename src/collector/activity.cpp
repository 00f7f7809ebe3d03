#include "collector/activity.h"

#include <chrono>

namespace kesti::collector {

ActivityBook::Entry& ActivityBook::at(std::string_view name) {
  auto it = entries_.find(name);
  if (it == entries_.end()) it = entries_.emplace(std::string(name), Entry{}).first;
  return it->second;
}

void ActivityBook::Event(std::string_view name) {
  std::lock_guard lock(mu_);
  Entry& e = at(name);
  ++e.events;
  e.last_event = std::chrono::system_clock::now();
}

void ActivityBook::Dropped(std::string_view name) {
  std::lock_guard lock(mu_);
  ++at(name).dropped;
}

void ActivityBook::Error(std::string_view name) {
  std::lock_guard lock(mu_);
  ++at(name).errors;
}

std::map<std::string, ActivityBook::Entry, std::less<>> ActivityBook::Snapshot() const {
  std::lock_guard lock(mu_);
  return entries_;
}

}  // namespace kesti::collector
