// Spare buffers for the wire form of events.
//
// The signing stage serialises each event into a fresh buffer and the output that writes the
// event frees it, on another thread. Under a burst every such free lands in the signing thread's
// heap and takes the allocator's lock against it. Instead, the last holder of a written event
// gives the buffer back here and the signing stage takes it for a later event: the memory goes
// round between the two threads, a burst at a time, under one short lock per burst.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "ucef/event.h"

namespace kesti::ucef {

class WirePool {
 public:
  static constexpr size_t kMaxBuffers = 1024;
  static constexpr size_t kMaxBufferCapacity = 16 * 1024;  // larger ones are freed, not kept
  // What the spare buffers may hold in all: a burst of ordinary events, not the largest burst
  // ever seen, stays in memory.
  static constexpr size_t kMaxBytes = 1024 * 1024;

  // The pool the agent's stages share.
  static WirePool& Shared();

  // Moves up to n spare buffers (empty, with their capacity) to the end of out.
  void Take(size_t n, std::vector<std::string>& out);
  // Takes back the wire buffer of each event that only the caller still holds; events held
  // elsewhere keep theirs. The pool keeps at most kMaxBuffers, of kMaxBytes in all.
  void GiveBack(const std::vector<EventPtr>& events);
  size_t Spare() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> spare_;
  size_t bytes_ = 0;  // the capacity of the spare buffers
};

}  // namespace kesti::ucef
