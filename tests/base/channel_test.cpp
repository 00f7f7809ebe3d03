#include "base/channel.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace kesti::base {
namespace {

using namespace std::chrono_literals;

TEST(Channel, TrySendRefusesWhenFullOrClosed) {
  Channel<int> ch(2);
  EXPECT_EQ(ch.TrySend(1), SendStatus::kOk);
  EXPECT_EQ(ch.TrySend(2), SendStatus::kOk);
  EXPECT_EQ(ch.TrySend(3), SendStatus::kFull);
  ch.Close();
  EXPECT_EQ(ch.TrySend(4), SendStatus::kClosed);
  // Values queued before Close are still delivered, in order, then the end is reported.
  std::stop_source src;
  EXPECT_EQ(ch.Recv(src.get_token()), 1);
  EXPECT_EQ(ch.Recv(src.get_token()), 2);
  EXPECT_EQ(ch.Recv(src.get_token()), std::nullopt);
  EXPECT_EQ(ch.RecvUntil(std::chrono::steady_clock::now() + 1s, src.get_token()).status,
            RecvStatus::kClosed);
}

TEST(Channel, BatchesKeepOrderCapacityAndCancellation) {
  Channel<int> ch(4);
  std::vector<int> values = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  std::stop_source src;
  size_t sent = 0;
  // The sender waits for room as the receiver takes bursts; nothing is reordered or lost.
  std::thread sender([&] { sent = ch.SendBatch(values, src.get_token()); });
  std::vector<int> got;
  while (got.size() < values.size()) {
    size_t before = got.size();
    ASSERT_EQ(ch.RecvBatch(got, 3, std::chrono::steady_clock::now() + 2s, src.get_token()),
              RecvStatus::kValue);
    EXPECT_LE(got.size() - before, 3u);  // at most max at once
  }
  sender.join();
  EXPECT_EQ(sent, values.size());
  EXPECT_EQ(got, values);
  auto soon = std::chrono::steady_clock::now() + 20ms;
  EXPECT_EQ(ch.RecvBatch(got, 3, soon, src.get_token()), RecvStatus::kTimeout);
  // A sender with no room left ends on cancellation and says how many it queued.
  std::vector<int> more = {1, 2, 3, 4, 5, 6};
  std::thread blocked([&] { sent = ch.SendBatch(more, src.get_token()); });
  while (ch.Size() < 4) std::this_thread::sleep_for(1ms);
  src.request_stop();
  blocked.join();
  EXPECT_EQ(sent, 4u);
  EXPECT_EQ(ch.RecvBatch(got, 10, std::chrono::steady_clock::now() + 1s, src.get_token()),
            RecvStatus::kValue);  // what is queued is still taken
  ch.Close();
  EXPECT_EQ(ch.RecvBatch(got, 10, std::chrono::steady_clock::now() + 1s, {}), RecvStatus::kClosed);
}

TEST(Channel, ALoneValueIsNotHeldBackForABurst) {
  Channel<int> ch(8);
  const auto never = std::chrono::steady_clock::time_point::max();
  const auto hour = std::chrono::microseconds(std::chrono::hours(1));
  std::vector<int> got;
  // With an hour's linger, a value that comes alone is still taken at once.
  ch.Send(1, {});
  ASSERT_EQ(ch.RecvBatch(got, 8, never, {}, hour), RecvStatus::kValue);
  EXPECT_EQ(got, std::vector<int>{1});
  // What waits together is taken together; a lone value after the burst is taken at once too
  // once the burst is over.
  std::vector<int> burst = {2, 3, 4};
  ch.SendBatch(burst, {});
  ASSERT_EQ(ch.RecvBatch(got, 8, never, {}, hour), RecvStatus::kValue);
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4}));
  ch.Send(5, {});
  ch.Close();  // the burst's linger ends with the channel
  ASSERT_EQ(ch.RecvBatch(got, 8, never, {}, hour), RecvStatus::kValue);
  EXPECT_EQ(got.back(), 5);
}

TEST(Channel, RecvUntilTimesOutAndCancels) {
  Channel<int> ch(1);
  std::stop_source src;
  auto r = ch.RecvUntil(std::chrono::steady_clock::now() + 20ms, src.get_token());
  EXPECT_EQ(r.status, RecvStatus::kTimeout);

  std::thread stopper([&] {
    std::this_thread::sleep_for(20ms);
    src.request_stop();
  });
  r = ch.RecvUntil(std::chrono::steady_clock::time_point::max(), src.get_token());
  stopper.join();
  EXPECT_EQ(r.status, RecvStatus::kCancelled);
}

TEST(Channel, SendWaitsForRoomAndIsCancellable) {
  Channel<int> ch(1);
  std::stop_source src;
  ASSERT_EQ(ch.TrySend(1), SendStatus::kOk);
  std::thread reader([&] {
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(ch.Recv(src.get_token()), 1);
  });
  EXPECT_EQ(ch.Send(2, src.get_token()), SendStatus::kOk);
  reader.join();
  EXPECT_EQ(ch.SendUntil(3, std::chrono::steady_clock::now() + 10ms, src.get_token()),
            SendStatus::kFull);

  std::thread stopper([&] {
    std::this_thread::sleep_for(20ms);
    src.request_stop();
  });
  EXPECT_EQ(ch.Send(3, src.get_token()), SendStatus::kCancelled);
  stopper.join();
}

TEST(Channel, CloseWakesBlockedSender) {
  Channel<int> ch(1);
  std::stop_source src;
  ASSERT_EQ(ch.TrySend(1), SendStatus::kOk);
  std::thread closer([&] {
    std::this_thread::sleep_for(20ms);
    ch.Close();
  });
  EXPECT_EQ(ch.Send(2, src.get_token()), SendStatus::kClosed);
  closer.join();
}

TEST(Channel, ManyProducersOneConsumerLoseNothing) {
  Channel<int> ch(8);
  std::stop_source src;
  constexpr int kProducers = 4, kEach = 2000;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i)
        ASSERT_EQ(ch.Send(p * kEach + i, src.get_token()), SendStatus::kOk);
    });
  }
  std::vector<bool> seen(kProducers * kEach, false);
  for (int i = 0; i < kProducers * kEach; ++i) {
    auto v = ch.Recv(src.get_token());
    ASSERT_TRUE(v.has_value());
    ASSERT_FALSE(seen[static_cast<size_t>(*v)]);
    seen[static_cast<size_t>(*v)] = true;
  }
  for (auto& t : producers) t.join();
  EXPECT_EQ(ch.Size(), 0u);
}

}  // namespace
}  // namespace kesti::base
