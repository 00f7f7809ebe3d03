#include "base/loss.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace kesti::base {
namespace {

using Ranges = std::vector<NumberRange>;

// Numbers lost in any order come out as the fewest ranges that hold exactly them.
TEST(LossBook, NumbersInAnyOrderBecomeTheExactRanges) {
  struct Case {
    const char* name;
    std::vector<uint64_t> numbers;
    Ranges want;
  };
  const Case cases[] = {
      {"in order", {1, 2, 3, 7, 8}, {{1, 3}, {7, 8}}},
      {"backwards", {8, 7, 3, 2, 1}, {{1, 3}, {7, 8}}},
      {"a hole filled last", {1, 3, 5, 2, 4}, {{1, 5}}},
      {"twice the same", {4, 4, 5}, {{4, 5}}},
      {"not numbered", {0, 0}, {}},
  };
  for (const auto& c : cases) {
    LossBook book;
    for (uint64_t n : c.numbers) book.AddNumbered("queue_full", "publisher", n, false);
    auto got = book.Take();
    ASSERT_EQ(got.size(), 1u) << c.name;
    EXPECT_EQ(got[0].numbers, c.want) << c.name;
    EXPECT_EQ(got[0].count, c.numbers.size()) << c.name;
    EXPECT_TRUE(book.Empty()) << c.name;
  }
  // Shuffled: still one range.
  std::vector<uint64_t> all(5000);
  for (size_t i = 0; i < all.size(); ++i) all[i] = 100 + i;
  std::shuffle(all.begin(), all.end(), std::mt19937(7));
  LossBook book;
  for (uint64_t n : all) book.AddNumbered("buffer_full", "buffer", n, n % 2 == 0);
  auto got = book.Take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].numbers, (Ranges{{100, 5099}}));
  EXPECT_EQ(got[0].alerts, 2500u);
}

TEST(LossBook, KindsStayApartAndWhatIsGivenBackComesFirst) {
  LossBook book;
  book.Add("kernel_overflow", "processevents", 10);
  book.Add("kernel_overflow", "processevents", 5, 1);
  book.Add("queue_full", "dnssecurity", 0);  // nothing lost: nothing said
  book.AddNumbered("queue_full", "publisher", 9, true);
  auto got = book.Take();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].collector, "processevents");
  EXPECT_EQ(got[0].count, 15u);
  EXPECT_EQ(got[0].alerts, 1u);
  Loss rest = got[1];
  rest.continued = true;
  book.PutBack({got[0], rest});
  book.AddNumbered("queue_full", "publisher", 10, false);
  got = book.Take();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_TRUE(got[0].continued) << "a rest already counted stays apart from new losses";
  EXPECT_EQ(got[0].numbers, (Ranges{{9, 9}}));
  EXPECT_EQ(got[2].numbers, (Ranges{{10, 10}}));
  EXPECT_EQ(got[2].count, 1u);
}

}  // namespace
}  // namespace kesti::base
