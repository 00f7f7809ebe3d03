#include "collector/settle.h"

#include <gtest/gtest.h>

namespace kesti::collector {
namespace {

using namespace std::chrono_literals;

TEST(Settler, QuietOrChangingForTooLongAndTheNextDueTime) {
  Settler s(2s, 30s);
  const auto t0 = Settler::Clock::now();
  EXPECT_EQ(s.NextDue(), Settler::Clock::time_point::max());
  s.Note("/d/a", t0);
  s.Note("/d/b", t0 + 1s);
  EXPECT_TRUE(s.TakeSettled(t0 + 2s).empty()) << "quiet for exactly the quiet time is not enough";
  EXPECT_GT(s.NextDue(), t0 + 2s);
  EXPECT_LE(s.NextDue(), t0 + 2s + 1ms);
  EXPECT_EQ(s.TakeSettled(t0 + 2100ms), std::vector<std::string>{"/d/a"});
  // Written again and again: taken once the longest wait has passed since its first change.
  for (auto t = 2s; t <= 31s; t += 1s) {
    s.Note("/d/b", t0 + t);
    EXPECT_TRUE(s.TakeSettled(t0 + t).empty()) << t.count();
  }
  s.Note("/d/b", t0 + 31500ms);
  EXPECT_EQ(s.NextDue(), t0 + 31s + Settler::Clock::duration(1));
  EXPECT_EQ(s.TakeSettled(t0 + 31500ms), std::vector<std::string>{"/d/b"});
  EXPECT_EQ(s.Size(), 0u);

  Settler without_limit(150ms);
  without_limit.Note("/x", t0);
  for (auto t = 100ms; t < 10s; t += 100ms) without_limit.Note("/x", t0 + t);
  EXPECT_TRUE(without_limit.TakeSettled(t0 + 10s).empty());
  EXPECT_EQ(without_limit.TakeSettled(t0 + 10s + 51ms), std::vector<std::string>{"/x"});
}

}  // namespace
}  // namespace kesti::collector
