#include "response/rate_limiter.h"

#include <gtest/gtest.h>

namespace kesti::response {
namespace {

using namespace std::chrono_literals;

struct FakeClock {
  std::shared_ptr<base::Time> t = std::make_shared<base::Time>(std::chrono::seconds(1800000000));
  RateLimiter::Clock fn() const {
    return [t = t] { return *t; };
  }
};

const std::vector<ActionRate> kRows = {
    {"kill_process", 5, 12s}, {"update_os", 2, 300s}, {"never", 1, 0s}};

TEST(RateLimiter, BurstsRefillAndTheWaitText) {
  FakeClock clock;
  RateLimiter rl = NewRateLimiterAtNow(kRows, std::nullopt, clock.fn());
  for (int i = 0; i < 5; ++i) EXPECT_TRUE((rl.Allow("kill_process"))) << i;
  auto refused = rl.Allow("kill_process");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "rate-limit dépassé pour \"kill_process\" — réessayer dans ~12s");
  *clock.t += 6s;  // half a token earned, kept after the refusal
  EXPECT_EQ(rl.Allow("kill_process").error().Message(),
            "rate-limit dépassé pour \"kill_process\" — réessayer dans ~6s");
  *clock.t += 6s;
  EXPECT_TRUE((rl.Allow("kill_process")));

  EXPECT_TRUE((rl.Allow("update_os")));
  EXPECT_TRUE((rl.Allow("update_os")));
  EXPECT_EQ(rl.Allow("update_os").error().Message(),
            "rate-limit dépassé pour \"update_os\" — réessayer dans ~5m0s");
  *clock.t += 90s;
  EXPECT_EQ(rl.Allow("update_os").error().Message(),
            "rate-limit dépassé pour \"update_os\" — réessayer dans ~3m30s");

  // A long rest fills a bucket to its capacity, never more.
  *clock.t += 24h;
  for (int i = 0; i < 5; ++i) EXPECT_TRUE((rl.Allow("kill_process")));
  EXPECT_FALSE((rl.Allow("kill_process")));

  // A row that never refills, and names without a row and without a default.
  EXPECT_TRUE((rl.Allow("never")));
  EXPECT_FALSE((rl.Allow("never")));
  for (int i = 0; i < 100; ++i) EXPECT_TRUE((rl.Allow("anything")));
  EXPECT_FALSE(rl.Snapshot().contains("anything"));
}

TEST(RateLimiter, DefaultRowGivesEachNameItsOwnBucketAndABackwardClockAddsNothing) {
  FakeClock clock;
  RateLimiter rl = NewRateLimiterAtNow(kRows, ActionRate{"default", 2, 3s}, clock.fn());
  EXPECT_TRUE((rl.Allow("typo_action")));
  EXPECT_TRUE((rl.Allow("typo_action")));
  EXPECT_FALSE((rl.Allow("typo_action")));
  EXPECT_TRUE((rl.Allow("other_typo"))) << "its own bucket";
  EXPECT_EQ(rl.Snapshot().at("typo_action"), 0);

  *clock.t -= 1h;
  EXPECT_FALSE((rl.Allow("typo_action")));
  *clock.t += 3s;  // from the moved last refill, one token
  EXPECT_TRUE((rl.Allow("typo_action")));
}

TEST(NewDefaultRateLimiter, TheBuiltInTable) {
  auto rl = NewDefaultRateLimiter();
  auto snap = rl->Snapshot();
  EXPECT_EQ(snap.at("kill_process"), 5);
  EXPECT_EQ(snap.at("block_ip"), 10);
  EXPECT_EQ(snap.at("update_software"), 2);
  EXPECT_EQ(snap.at("run_script"), 20);
  EXPECT_FALSE(snap.contains("mail_connect_prompt"));
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(rl->Allow("mail_connect_prompt"));
  EXPECT_FALSE(rl->Allow("mail_connect_prompt"));
}

}  // namespace
}  // namespace kesti::response
