#include "response/breaker.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "logcapture.h"
#include "testutil.h"

namespace kesti::response {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::TempDir;

struct Rig {
  TempDir dir;
  std::string path = dir / "circuit-breaker-state";
  std::shared_ptr<base::Time> now =
      std::make_shared<base::Time>(base::Time{std::chrono::seconds(1800000000)});
  std::unique_ptr<CircuitBreaker> make() {
    return std::make_unique<CircuitBreaker>(300, 20, path, [n = now] { return *n; });
  }
};

TEST(CircuitBreaker, TheTwentyFirstDestructiveCommandTripsAndIsPersisted) {
  Rig r;
  auto b = r.make();
  for (int i = 0; i < 40; ++i) EXPECT_TRUE((b->ShouldAllow("block_ip", "rule"))) << "not counted";
  for (int i = 0; i < 20; ++i) {
    EXPECT_TRUE((b->ShouldAllow(i % 2 ? "kill_process" : "update_os", "rule"))) << i;
    *r.now += 1s;
  }
  auto refused = b->ShouldAllow("quarantine_file", "rule");
  ASSERT_FALSE(refused);
  const std::string why = refused.error().Message();
  EXPECT_EQ(why, "21 actions destructives en 300s (seuil=20) — possible compromission Kesti");
  auto saved = json::parse(*base::ReadFile(r.path));
  EXPECT_EQ(saved["tripped"], true);
  EXPECT_EQ(saved["tripped_count"], 21);
  EXPECT_EQ(saved["reason"], why);
  struct stat st;
  ASSERT_EQ(::stat(r.path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Tripped: everything without the analyst mark is refused, whatever the action.
  for (const char* action : {"block_ip", "mail_connect_prompt", "kill_process"}) {
    auto allowed = b->ShouldAllow(action, "Analyst:bob");
    ASSERT_FALSE(allowed) << action;
    const std::string msg = allowed.error().Message();
    EXPECT_TRUE(msg.starts_with("circuit breaker TRIPPED depuis ")) << msg;
    EXPECT_TRUE(msg.ends_with("(raison : " + why +
                              ") — toute action automatique nécessite une approbation analyste "
                              "explicite"))
        << msg;
  }
  for (int i = 0; i < 50; ++i) EXPECT_TRUE((b->ShouldAllow("kill_process", "analyst:bob")));

  // The trip outlives the process.
  testing::LogCapture log;
  auto again = r.make();
  EXPECT_TRUE(again->State().Tripped);
  EXPECT_EQ(again->State().TrippedCount, 21);
  EXPECT_EQ(log.Count("[breaker] mode TRIPPED restauré depuis "), 1u) << log.Text();
  EXPECT_FALSE((again->ShouldAllow("block_ip", "rule")));

  again->Reset("soc1");
  EXPECT_FALSE(again->State().Tripped);
  EXPECT_EQ(json::parse(*base::ReadFile(r.path))["reason"], "reset par soc1");
  EXPECT_EQ(json::parse(*base::ReadFile(r.path))["tripped_at"], "0001-01-01T00:00:00Z");
  EXPECT_TRUE((r.make()->ShouldAllow("kill_process", "rule")));
}

TEST(CircuitBreaker, CommandsSpacedPastTheWindowNeverTrip) {
  Rig r;
  auto b = r.make();
  for (int i = 0; i < 200; ++i) {
    EXPECT_TRUE((b->ShouldAllow("kill_process", "rule"))) << i;
    *r.now += 16s;  // 19 in any 300 s
  }
  EXPECT_FALSE(b->State().Tripped);
}

TEST(CircuitBreaker, StateFilesThatDecideNothing) {
  struct Case {
    const char* text;
    mode_t mode;
    bool logged;
  } cases[] = {
      {"{not json", 0600, true},
      {R"({"tripped":"yes"})", 0600, true},
      {R"({"tripped":true,"tripped_at":"2026-01-01T00:00:00Z","reason":"x"})", 0666, true},
  };
  for (const auto& c : cases) {
    Rig r;
    ASSERT_TRUE(base::WriteFileAtomic(r.path, c.text, 0600));
    ::chmod(r.path.c_str(), c.mode);
    testing::LogCapture log;
    auto b = r.make();
    EXPECT_FALSE(b->State().Tripped) << c.text;
    EXPECT_EQ(log.Count("[breaker] état persistant illisible"), c.logged ? 1u : 0u) << log.Text();
  }
}

TEST(CircuitBreaker, ATripFromAnEarlierRunKeepsTheOffsetItWasWrittenIn) {
  Rig r;
  ASSERT_TRUE(base::WriteFileAtomic(
      r.path,
      R"({"tripped":true,"tripped_at":"2026-03-01T10:15:30.5+02:00","tripped_count":25,"reason":"r"})",
      0600));
  testing::LogCapture log;
  auto b = r.make();
  EXPECT_EQ(
      log.Count("[breaker] mode TRIPPED restauré depuis 2026-03-01T10:15:30+02:00 — raison : r"),
      1u)
      << log.Text();
  EXPECT_TRUE(
      b->ShouldAllow("eject_usb", "rule")
          .error()
          .Message()
          .starts_with("circuit breaker TRIPPED depuis 2026-03-01T10:15:30+02:00 (raison : r)"));
}

TEST(DefaultCircuitBreakerPath, FirstAbsoluteLocationThatTakesAFile) {
  TempDir a, b;
  std::string blocked = a / "not-a-dir";
  ASSERT_TRUE(base::WriteFileAtomic(blocked, "x", 0600));
  base::StateLocations loc{{"relative/dir", blocked, b.path()}};
  EXPECT_EQ(DefaultCircuitBreakerPath(loc), b / "circuit-breaker-state");
  EXPECT_FALSE(std::filesystem::exists(b / "circuit-breaker-state.tmp-probe"));
  EXPECT_EQ(DefaultCircuitBreakerPath(base::StateLocations{{"relative"}}), "");
}

}  // namespace
}  // namespace kesti::response
