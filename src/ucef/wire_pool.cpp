#include "ucef/wire_pool.h"

#include <algorithm>

namespace kesti::ucef {

WirePool& WirePool::Shared() {
  static WirePool pool;
  return pool;
}

void WirePool::Take(size_t n, std::vector<std::string>& out) {
  std::lock_guard lock(mu_);
  n = std::min(n, spare_.size());
  for (size_t i = 0; i < n; ++i) {
    bytes_ -= spare_.back().capacity();
    out.push_back(std::move(spare_.back()));
    spare_.pop_back();
  }
}

void WirePool::GiveBack(const std::vector<EventPtr>& events) {
  std::vector<std::string> back;
  for (const auto& ev : events) {
    // One holder means no other thread can still read the bytes or take a new reference.
    if (!ev || ev.use_count() != 1 || ev->wire.capacity() > kMaxBufferCapacity) continue;
    if (ev->wire.empty()) continue;
    back.push_back(std::move(ev->wire));
    back.back().clear();
    ev->wire.clear();
  }
  if (back.empty()) return;
  std::lock_guard lock(mu_);
  for (auto& b : back) {
    if (spare_.size() >= kMaxBuffers || bytes_ + b.capacity() > kMaxBytes) break;
    bytes_ += b.capacity();
    spare_.push_back(std::move(b));
  }
}

size_t WirePool::Spare() const {
  std::lock_guard lock(mu_);
  return spare_.size();
}

}  // namespace kesti::ucef
