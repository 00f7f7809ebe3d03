#include "publisher/publisher.h"

#include "base/loss.h"
#include "base/thread.h"
#include "ucef/wire_pool.h"

namespace kesti::publisher {

namespace {

// Hands the events of in to fn in bursts, in order, until in is closed and empty.
template <typename Fn>
void forEachBurst(EventQueue& in, Fn fn) {
  std::vector<ucef::EventPtr> batch;
  batch.reserve(kOutputBatch);
  for (;;) {
    batch.clear();
    if (in.RecvBatch(batch, kOutputBatch, std::chrono::steady_clock::time_point::max(),
                     std::stop_token{}, base::kBurstLinger) != base::RecvStatus::kValue) {
      return;
    }
    fn(batch);
    ucef::WirePool::Shared().GiveBack(batch);
  }
}

}  // namespace

void EventPublisher::StartEventLoop(EventQueue& in) {
  forEachBurst(in, [this](const std::vector<ucef::EventPtr>& batch) { PublishBatch(batch); });
}

void EventPublisher::PublishBatch(const std::vector<ucef::EventPtr>& events) {
  for (const auto& ev : events) Publish(ev);
}

base::Result<std::string_view> WireBytes(const ucef::Event& ev, std::string& scratch) {
  if (!ev.wire.empty()) return std::string_view(ev.wire);
  scratch.clear();
  if (auto s = ucef::AppendEventJson(ev, scratch); !s) return s.error();
  return std::string_view(scratch);
}

MultiPublisher::~MultiPublisher() {
  for (auto& q : queues_) q->Close();
  for (auto& t : loops_) {
    if (t.joinable()) t.join();
  }
}

void MultiPublisher::Publish(const ucef::EventPtr& ev) {
  for (auto& b : backends_) b->Publish(ev);
}

void MultiPublisher::StartEventLoop(EventQueue& in) {
  for (auto& b : backends_) {
    queues_.push_back(std::make_unique<EventQueue>(kBackendQueueCapacity));
    EventQueue* q = queues_.back().get();
    loops_.emplace_back([b, q, n = loops_.size()] {
      base::NameThread("kesti-output-" + std::to_string(n));
      b->StartEventLoop(*q);
    });
  }
  forEachBurst(in, [this](const std::vector<ucef::EventPtr>& batch) {
    for (const auto& ev : batch) {
      // A full backend queue skips the event: lost for that output, counted and said.
      for (auto& q : queues_) {
        if (q->TrySend(ev) == base::SendStatus::kOk) continue;
        skipped_.fetch_add(1);
        base::Losses().AddNumbered("queue_full", "publisher", ev->sequence_number,
                                   ev->severity >= ucef::Severity::kMedium);
      }
    }
  });
  for (auto& q : queues_) q->Close();
}

Counts MultiPublisher::Stats() const {
  Counts total{0, skipped_.load()};
  for (const auto& b : backends_) {
    Counts s = b->Stats();
    total.sent += s.sent;
    total.dropped += s.dropped;
  }
  return total;
}

base::Status MultiPublisher::Close(Deadline by) {
  // The backends' loops end once their queues are closed and drained.
  for (auto& q : queues_) q->Close();
  for (auto& t : loops_) {
    if (t.joinable()) t.join();
  }
  base::Status first;
  for (auto& b : backends_) {
    base::Status s = b->Close(by);
    if (!s && first) first = s;
  }
  return first;
}

}  // namespace kesti::publisher
