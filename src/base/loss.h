// LossBook: every event the agent loses, wherever it is lost (a full queue, the buffer's cap, the
// broker's refusal, the kernel's overflow, a list cut to its limit), is written down here by the
// place that lost it, and the run loop turns what was written into signed records of the stream.
// Losses after numbering keep the exact numbers lost; others keep their count.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kesti::base {

struct NumberRange {
  uint64_t first = 0, last = 0;  // both included
  bool operator==(const NumberRange&) const = default;
};

struct Loss {
  std::string cause;      // what lost them: "buffer_full", "queue_full", "kernel_overflow", …
  std::string collector;  // where: a collector's name, "publisher", "kafka", "buffer"
  uint64_t count = 0;     // events (or entries) lost
  uint64_t alerts = 0;    // of which alerts (MEDIUM and above), when known
  std::vector<NumberRange> numbers;  // the sequence numbers lost, in order, merged
  // The rest of a loss whose count (and alerts) an earlier record said: only its numbers are
  // left to say, and alerts > 0 still marks it as a loss of alerts.
  bool continued = false;
};

class LossBook {
 public:
  // Ranges kept per (cause, collector) before the oldest are merged into one span: a record never
  // grows without bound, and an over-wide span still covers every number lost.
  static constexpr size_t kMaxRanges = 100000;

  // count entries lost before they were numbered (or that never are: kernel records, list rows).
  void Add(std::string_view cause, std::string_view collector, uint64_t count, uint64_t alerts = 0);
  // One numbered event lost (number 0: not numbered).
  void AddNumbered(std::string_view cause, std::string_view collector, uint64_t number, bool alert);
  // Everything written since the last call, in (cause, collector) order, and forgets it.
  std::vector<Loss> Take();
  // Gives back what could not be said yet (the event queue was full): said first at the next
  // call, the rests of losses already said apart from new ones.
  void PutBack(std::vector<Loss> losses);
  bool Empty() const;

 private:
  static void merge(Loss& into, const NumberRange& r);
  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, Loss> pending_;
  std::vector<Loss> continued_;
};

// The agent's one book.
LossBook& Losses();

}  // namespace kesti::base
