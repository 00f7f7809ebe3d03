#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "publisher/publisher.h"

namespace kesti::publisher {
namespace {

using namespace std::chrono_literals;

class Recorder : public EventPublisher {
 public:
  Recorder(Counts counts = {}, base::Status close = {}) : counts_(counts), close_(close) {}
  base::Status Close(Deadline) override {
    closed = true;
    return close_;
  }
  void Publish(const ucef::EventPtr& ev) override {
    if (gate) gate->wait();
    std::lock_guard lock(mu);
    seen.push_back(ev);
  }
  Counts Stats() const override { return counts_; }
  size_t Seen() {
    std::lock_guard lock(mu);
    return seen.size();
  }
  std::shared_future<void>* gate = nullptr;
  std::atomic<bool> closed{false};
  std::mutex mu;
  std::vector<ucef::EventPtr> seen;

 private:
  Counts counts_;
  base::Status close_;
};

TEST(MultiPublisher, StalledBackendDoesNotHoldBackTheOther) {
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  auto stalled = std::make_shared<Recorder>();
  stalled->gate = &gate;
  auto file = std::make_shared<Recorder>();
  MultiPublisher multi({stalled, file});
  EventQueue in(100);
  std::thread loop([&] { multi.StartEventLoop(in); });
  constexpr size_t kEvents = 3000;
  for (size_t i = 0; i < kEvents; ++i) {
    in.Send(ucef::NewEvent(ucef::EventType::kLog, ucef::Severity::kInfo, "e", {}), {});
    // Paced so that the healthy side never has a full queue of its own.
    if (i % 100 == 99) {
      for (int k = 0; k < 500 && file->Seen() < i + 1; ++k) std::this_thread::sleep_for(1ms);
    }
  }
  in.Close();
  loop.join();  // returns once the input is closed, without waiting for the backends
  for (int i = 0; i < 500 && file->Seen() < kEvents; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(file->Seen(), kEvents);
  release.set_value();
  ASSERT_TRUE(multi.Close());
  // The stalled side took at most its queue plus the burst it was blocked on.
  EXPECT_GE(stalled->Seen(), MultiPublisher::kBackendQueueCapacity);
  EXPECT_LE(stalled->Seen(), MultiPublisher::kBackendQueueCapacity + kOutputBatch);
}

TEST(MultiPublisher, StatsAddUpAndCloseReachesEveryBackend) {
  auto a = std::make_shared<Recorder>(Counts{10, 1}, base::Error("first failed"));
  auto b = std::make_shared<Recorder>(Counts{7, 0}, base::Error("second failed"));
  MultiPublisher multi({a, b});
  EXPECT_EQ(multi.Stats().sent, 17);
  EXPECT_EQ(multi.Stats().dropped, 1);
  auto ev = ucef::NewEvent(ucef::EventType::kLog, ucef::Severity::kInfo, "direct", {});
  multi.Publish(ev);
  EXPECT_EQ(a->Seen(), 1u);
  EXPECT_EQ(b->Seen(), 1u);
  auto closed = multi.Close();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Message(), "first failed");
  EXPECT_TRUE(a->closed);
  EXPECT_TRUE(b->closed);
}

}  // namespace
}  // namespace kesti::publisher
