#include "collector/settle.h"

#include <algorithm>

namespace kesti::collector {

void Settler::Note(const std::string& path, Clock::time_point at) {
  auto [it, fresh] = pending_.try_emplace(path, Pending{at, at});
  if (!fresh) it->second.last = at;
}

bool Settler::settled(const Pending& p, Clock::time_point now) const {
  return now - p.last > quiet_ || (longest_ != Clock::duration::max() && now - p.first > longest_);
}

std::vector<std::string> Settler::TakeSettled(Clock::time_point now) {
  std::vector<std::string> out;
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (settled(it->second, now)) {
      out.push_back(it->first);
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

Settler::Clock::time_point Settler::NextDue() const {
  auto due = Clock::time_point::max();
  for (const auto& [path, p] : pending_) {
    auto at = p.last + quiet_;
    if (longest_ != Clock::duration::max()) at = std::min(at, p.first + longest_);
    due = std::min(due, at);
  }
  // Settled strictly after the quiet time.
  return due == Clock::time_point::max() ? due : due + Clock::duration(1);
}

}  // namespace kesti::collector
