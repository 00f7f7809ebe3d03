// Outputs of events. Every output implements EventPublisher; MultiPublisher drives several at
// once, each through a queue of its own so that a slow output never holds back another.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "base/result.h"
#include "ucef/event.h"

namespace kesti::publisher {

using EventQueue = base::Channel<ucef::EventPtr>;
inline constexpr size_t kOutputBatch = 256;  // events an output loop takes at one wake-up

struct Counts {
  int64_t sent = 0;     // events on disk or acknowledged
  int64_t dropped = 0;  // events lost
};

// When a shutdown step must be over; max() waits as long as the step needs.
using Deadline = std::chrono::steady_clock::time_point;

// Publish may be called from two threads at once (the event loop and the shutdown drain).
class EventPublisher {
 public:
  virtual ~EventPublisher() = default;
  // Flushes and releases the output, giving up what cannot be finished by the deadline to the
  // output's own fallback; the counters are final afterwards. Later calls return no error.
  virtual base::Status Close(Deadline by = Deadline::max()) = 0;
  // Writes one event now (a null event is ignored).
  virtual void Publish(const ucef::EventPtr& ev) = 0;
  // Writes several events, in order; an output that can write them at once does.
  virtual void PublishBatch(const std::vector<ucef::EventPtr>& events);
  // Publishes every event of in until it is closed.
  virtual void StartEventLoop(EventQueue& in);
  virtual Counts Stats() const = 0;
};

// The bytes an output writes for an event: those kept by the signing stage, else its JSON form
// made in scratch.
base::Result<std::string_view> WireBytes(const ucef::Event& ev, std::string& scratch);

class MultiPublisher : public EventPublisher {
 public:
  static constexpr size_t kBackendQueueCapacity = 1024;
  explicit MultiPublisher(std::vector<std::shared_ptr<EventPublisher>> backends)
      : backends_(std::move(backends)) {}
  ~MultiPublisher() override;

  base::Status Close(Deadline by = Deadline::max()) override;
  void Publish(const ucef::EventPtr& ev) override;
  // Hands each event to every backend's queue without waiting (skipping a backend whose queue is
  // full); returns once the input is closed, after closing the backend queues.
  void StartEventLoop(EventQueue& in) override;
  Counts Stats() const override;

 private:
  std::vector<std::shared_ptr<EventPublisher>> backends_;
  std::vector<std::unique_ptr<EventQueue>> queues_;
  std::vector<std::jthread> loops_;
  std::atomic<int64_t> skipped_{0};  // events a full backend queue did not take
};

}  // namespace kesti::publisher
