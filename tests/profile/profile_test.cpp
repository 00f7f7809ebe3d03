#include "profile/profile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "logcapture.h"
#include "testutil.h"

namespace kesti::profile {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// A clock the test moves.
struct TestClock {
  std::shared_ptr<base::Time> now =
      std::make_shared<base::Time>(base::Time{std::chrono::seconds(1800000000)});
  Profile::NowFn fn() const {
    return [n = now] { return *n; };
  }
};

base::StateLocations locationsIn(const testing::TempDir& dir) {
  return base::StateLocations{{dir / "etc", dir / "home"}};
}

TEST(Profile, WarmUpHidesNewAndRareThenCountsThem) {
  TestClock clock;
  Profile p(1h, {}, clock.fn());
  auto first = p.Observe("process_name", "bash");
  EXPECT_FALSE(first.IsNew);
  EXPECT_EQ(first.Count, 1);
  EXPECT_FALSE(p.WarmedUp());
  *clock.now += 1h;
  EXPECT_TRUE(p.WarmedUp());
  auto fresh = p.Observe("process_name", "nmap");
  EXPECT_TRUE(fresh.IsNew);
  EXPECT_EQ(fresh.Count, 1);
  auto again = p.Observe("process_name", "nmap");
  EXPECT_FALSE(again.IsNew);
  EXPECT_EQ(again.Count, 2);
  EXPECT_EQ(p.Observe("process_name", ""), Observation{});
  EXPECT_TRUE(p.Known("process_name", ""));
  EXPECT_TRUE(p.Known("process_name", "bash"));
  EXPECT_FALSE(p.Known("domain", "bash"));
}

TEST(Profile, RarityNeedsFiftyObservationsAndUnderOnePercent) {
  struct Case {
    int others;  // observations of another value before the one measured
    int seen;    // times the measured value is observed
    bool rare;
  } cases[] = {
      {47, 2, false},   // total 49
      {198, 2, false},  // 2/200 = 0.01
      {199, 1, true},   // 1/200 = 0.005
  };
  for (const auto& c : cases) {
    TestClock clock;
    Profile p(0s, {}, clock.fn());
    for (int i = 0; i < c.others; ++i) p.Observe("dest_ip", "10.0.0.1");
    Observation o;
    for (int i = 0; i < c.seen; ++i) o = p.Observe("dest_ip", "10.0.0.2");
    EXPECT_EQ(o.Rare, c.rare) << c.others << "+" << c.seen;
  }
}

TEST(Profile, KeepsAtMostEightThousandValuesButCountsEveryObservation) {
  Profile p(0s);
  for (size_t i = 0; i < Profile::kMaxValues; ++i) p.Observe("dest_ip", std::to_string(i));
  EXPECT_EQ(p.Observe("dest_ip", "one-too-many"), Observation{});
  EXPECT_FALSE(p.Known("dest_ip", "one-too-many"));
  auto stored = p.Observe("dest_ip", "7");
  EXPECT_EQ(stored.Count, 2);
  EXPECT_DOUBLE_EQ(stored.Frequency, 2.0 / (Profile::kMaxValues + 2));
}

TEST(Profile, SavesAndLoadsKeepingTheInstallersLabels) {
  testing::TempDir dir;
  auto state = locationsIn(dir);
  ASSERT_TRUE(base::MakeDirs(dir / "etc", 0755));
  ASSERT_TRUE(base::WriteFileAtomic(dir / "etc/profile.json", R"({"profiles":["finance"]})", 0644));
  TestClock clock;
  auto p = Profile::Load(state, clock.fn());
  EXPECT_EQ(p->Path(), dir / "etc/profile.json");
  p->Observe("process_name", "bash");
  p->Observe("username", "alice\n\"quoted\"");
  ASSERT_TRUE(p->Persist());
  struct stat st;
  ASSERT_EQ(::stat((dir / "etc/profile.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  auto doc = json::parse(*base::ReadFile(dir / "etc/profile.json"));
  EXPECT_EQ(doc["profiles"], json::array({"finance"}));
  EXPECT_EQ(doc["seen"]["process_name"]["bash"], 1);
  EXPECT_EQ(doc["total"]["username"], 1);
  std::vector<std::string> keys;
  auto ordered = nlohmann::ordered_json::parse(*base::ReadFile(dir / "etc/profile.json"));
  for (auto it = ordered.begin(); it != ordered.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"seen", "total", "first_seen", "profiles"}));

  *clock.now += 2h;
  auto back = Profile::Load(state, clock.fn());
  EXPECT_TRUE(back->Known("username", "alice\n\"quoted\""));
  EXPECT_EQ(back->Observe("process_name", "bash").Count, 2);
  EXPECT_TRUE(back->WarmedUp());  // learning began two hours ago
}

TEST(Profile, FirstSeenInTheFutureCountsFromNow) {
  testing::TempDir dir;
  ASSERT_TRUE(base::MakeDirs(dir / "etc", 0755));
  ASSERT_TRUE(base::WriteFileAtomic(dir / "etc/profile.json",
                                    R"({"seen":{},"total":{},"first_seen":"2040-01-01T00:00:00Z"})",
                                    0644));
  TestClock clock;  // 2027
  auto p = Profile::Load(locationsIn(dir), clock.fn());
  EXPECT_EQ(p->FirstSeen(), *clock.now);
  *clock.now += 1h;
  EXPECT_TRUE(p->WarmedUp());

  // The clock going back while running restarts the count from there, not from the old start.
  *clock.now -= 24h;
  EXPECT_FALSE(p->WarmedUp());
  *clock.now += 1h;
  EXPECT_TRUE(p->WarmedUp());
}

TEST(Profile, InvalidFileIsPassedOverAndReplacedByTheFirstSave) {
  testing::TempDir dir;
  ASSERT_TRUE(base::MakeDirs(dir / "etc", 0755));
  ASSERT_TRUE(base::WriteFileAtomic(dir / "etc/profile.json", "{not json", 0644));
  auto p = Profile::Load(locationsIn(dir));
  EXPECT_EQ(p->Path(), "");
  EXPECT_FALSE(p->Known("process_name", "bash"));
  p->Observe("process_name", "bash");
  ASSERT_TRUE(p->Persist());
  EXPECT_EQ(p->Path(), dir / "etc/profile.json");
  EXPECT_EQ(json::parse(*base::ReadFile(dir / "etc/profile.json"))["seen"]["process_name"]["bash"],
            1);
}

TEST(Profile, SaveGoesWhereTheWriteSucceedsAndAFailureIsLoggedOnce) {
  testing::TempDir dir;
  // The first location cannot be a directory: a file stands in its way.
  ASSERT_TRUE(base::WriteFileAtomic(dir / "etc", "", 0644));
  Profile p(1h, {dir / "etc/profile.json", dir / "home/profile.json"});
  p.Observe("process_name", "bash");
  ASSERT_TRUE(p.Persist());
  EXPECT_EQ(p.Path(), dir / "home/profile.json");

  testing::LogCapture logs;
  Profile nowhere(1h, {dir / "etc/profile.json"});
  EXPECT_FALSE(nowhere.Persist());
  EXPECT_FALSE(nowhere.Persist());
  EXPECT_EQ(logs.Count("[profile] save failed: "), 1) << logs.Text();
}

TEST(Profile, EveryTwoHundredObservationsSaveInTheBackground) {
  testing::TempDir dir;
  Profile p(1h, {dir / "profile.json"});
  p.StartSaving(1h);
  for (int i = 0; i < Profile::kSaveEvery - 1; ++i) p.Observe("domain", "example.org");
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(base::ReadFile(dir / "profile.json"));
  p.Observe("domain", "example.org");
  for (int i = 0; i < 200 && !base::ReadFile(dir / "profile.json"); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(json::parse(*base::ReadFile(dir / "profile.json"))["total"]["domain"],
            Profile::kSaveEvery);
  p.Stop();
}

TEST(Profile, ConcurrentSavesEachWriteAWholeFile) {
  testing::TempDir dir;
  Profile p(1h, {dir / "profile.json"});
  for (int i = 0; i < 3000; ++i) p.Observe("dest_ip", "10.0.0." + std::to_string(i));
  std::vector<std::thread> savers;
  std::atomic<bool> stop{false};
  std::thread observer([&] {
    for (int i = 0; !stop; ++i) p.Observe("domain", std::to_string(i % 50));
  });
  for (int t = 0; t < 4; ++t) {
    savers.emplace_back([&] {
      for (int i = 0; i < 10; ++i) EXPECT_TRUE(p.Persist());
    });
  }
  for (int i = 0; i < 20; ++i) {
    auto text = base::ReadFile(dir / "profile.json");
    if (text) {
      EXPECT_TRUE(json::accept(*text));
    }
  }
  for (auto& s : savers) s.join();
  stop = true;
  observer.join();
  EXPECT_EQ(json::parse(*base::ReadFile(dir / "profile.json"))["seen"]["dest_ip"].size(), 3000u);
}

}  // namespace
}  // namespace kesti::profile
