#include "base/loss.h"

#include <algorithm>

namespace kesti::base {

void LossBook::merge(Loss& into, const NumberRange& r) {
  auto& v = into.numbers;
  // Numbers come mostly in order: the place is then the end, and the insertion costs nothing.
  auto at = std::upper_bound(v.begin(), v.end(), r, [](const NumberRange& a, const NumberRange& b) {
    return a.first < b.first;
  });
  at = v.insert(at, r);
  // Joins the neighbours it touches or overlaps.
  if (at != v.begin() && std::prev(at)->last + 1 >= at->first) {
    std::prev(at)->last = std::max(std::prev(at)->last, at->last);
    at = std::prev(v.erase(at));
  }
  while (std::next(at) != v.end() && at->last + 1 >= std::next(at)->first) {
    at->last = std::max(at->last, std::next(at)->last);
    v.erase(std::next(at));
  }
  if (v.size() > kMaxRanges) {
    v[1].first = v[0].first;
    v.erase(v.begin());
  }
}

void LossBook::Add(std::string_view cause, std::string_view collector, uint64_t count,
                   uint64_t alerts) {
  if (count == 0) return;
  std::lock_guard lock(mu_);
  Loss& l = pending_[{std::string(cause), std::string(collector)}];
  l.cause = cause;
  l.collector = collector;
  l.count += count;
  l.alerts += alerts;
}

void LossBook::AddNumbered(std::string_view cause, std::string_view collector, uint64_t number,
                           bool alert) {
  std::lock_guard lock(mu_);
  Loss& l = pending_[{std::string(cause), std::string(collector)}];
  l.cause = cause;
  l.collector = collector;
  ++l.count;
  if (alert) ++l.alerts;
  if (number != 0) merge(l, {number, number});
}

std::vector<Loss> LossBook::Take() {
  std::lock_guard lock(mu_);
  std::vector<Loss> out = std::move(continued_);
  continued_.clear();
  out.reserve(out.size() + pending_.size());
  for (auto& [key, loss] : pending_) out.push_back(std::move(loss));
  pending_.clear();
  return out;
}

void LossBook::PutBack(std::vector<Loss> losses) {
  std::lock_guard lock(mu_);
  for (auto& l : losses) {
    if (l.continued) {
      continued_.push_back(std::move(l));
      continue;
    }
    Loss& into = pending_[{l.cause, l.collector}];
    into.cause = l.cause;
    into.collector = l.collector;
    into.count += l.count;
    into.alerts += l.alerts;
    for (const auto& r : l.numbers) merge(into, r);
  }
}

bool LossBook::Empty() const {
  std::lock_guard lock(mu_);
  return pending_.empty() && continued_.empty();
}

LossBook& Losses() {
  static LossBook book;
  return book;
}

}  // namespace kesti::base
