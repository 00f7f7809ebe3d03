#include "agent/restart.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "testutil.h"

namespace kesti::agent {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

TEST(CheckUnexpectedRestart, TheFirstHeartbeatThatParsesDecides) {
  const base::Time now{std::chrono::seconds(1800000000)};
  auto at = [&](std::chrono::seconds ago) {
    return std::to_string(1800000000 - ago.count()) + "\n";
  };
  struct Case {
    const char* name;
    std::string first, second;  // "" for no file
    mode_t first_mode;
    bool unclean;
  } cases[] = {
      {"none", "", "", 0644, false},
      {"killed a moment ago", at(5s), "", 0644, true},
      {"powered off ten minutes", at(600s), "", 0644, false},
      {"clock set back", at(-30s), "", 0644, true},
      {"garbage first, the home one decides", "not a number", at(10s), 0644, true},
      {"an old one first wins over a recent second", at(600s), at(10s), 0644, false},
      {"a file others can write is passed over", at(600s), at(10s), 0666, true},
  };
  for (const auto& c : cases) {
    TempDir a, b;
    std::vector<std::string> loc = {a / "agent-heartbeat", b / "agent-heartbeat"};
    if (!c.first.empty()) {
      ASSERT_TRUE(base::WriteFileAtomic(loc[0], c.first, 0644));
      ::chmod(loc[0].c_str(), c.first_mode);
    }
    if (!c.second.empty()) {
      ASSERT_TRUE(base::WriteFileAtomic(loc[1], c.second, 0644));
    }
    EXPECT_EQ(checkUnexpectedRestart(loc, now).unclean, c.unclean) << c.name;
  }
}

TEST(Heartbeat, WrittenAtTheFirstLocationThatTakesItAndRemovedAtTheEnd) {
  TempDir a, b;
  std::string blocked = a / "file";
  ASSERT_TRUE(base::WriteFileAtomic(blocked, "x", 0600));
  std::vector<std::string> loc = {blocked + "/agent-heartbeat", b / "agent-heartbeat",
                                  b / "later/agent-heartbeat"};
  {
    HeartbeatWriter writer(loc, 50ms);
    for (int i = 0; i < 100 && !std::filesystem::exists(loc[1]); ++i) {
      std::this_thread::sleep_for(10ms);
    }
  }
  ASSERT_TRUE(std::filesystem::exists(loc[1]));
  EXPECT_FALSE(std::filesystem::exists(loc[2])) << "only the first location that takes it";
  struct stat st;
  ASSERT_EQ(::stat(loc[1].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_TRUE(checkUnexpectedRestart(loc, std::chrono::system_clock::now()).unclean);
  removeHeartbeats(loc);
  EXPECT_FALSE(std::filesystem::exists(loc[1]));
  EXPECT_FALSE(checkUnexpectedRestart(loc, std::chrono::system_clock::now()).unclean);
}

TEST(HeartbeatLocations, OnlyAbsoluteStateDirectories) {
  base::StateLocations state{{"/etc/kesti", ".kesti"}};
  EXPECT_EQ(heartbeatLocations(state), (std::vector<std::string>{"/etc/kesti/agent-heartbeat"}));
}

TEST(HeartbeatLocations, TheRuntimeDirectoryComesFirst) {
  base::StateLocations state{{"/etc/kesti", "/home/u/.kesti"}};
  EXPECT_EQ(heartbeatLocations(state, "/run/kesti"),
            (std::vector<std::string>{"/run/kesti/agent-heartbeat", "/etc/kesti/agent-heartbeat",
                                      "/home/u/.kesti/agent-heartbeat"}));
  EXPECT_EQ(heartbeatLocations(state, "run/kesti").size(), 2u) << "never a relative place";
  struct Case {
    std::optional<std::string> env;
    std::string dir;
  } cases[] = {{std::nullopt, ""},
               {"/run/kesti", "/run/kesti"},
               {"/run/a:/run/b", "/run/a"},
               {"relative", ""},
               {"", ""}};
  for (const auto& c : cases) {
    testing::ScopedEnv env("RUNTIME_DIRECTORY", c.env);
    EXPECT_EQ(RuntimeDirectory(), c.dir) << c.env.value_or("(unset)");
  }
}

TEST(BuildRestartEvent, TheCriticalSecurityEvent) {
  auto ev = buildRestartEvent(ucef::HostInfo{});
  EXPECT_EQ(ev->severity, ucef::Severity::kCritical);
  EXPECT_EQ(ev->event_type, ucef::EventType::kSecurity);
  EXPECT_EQ(ev->anomaly_category, ucef::AnomalyCategory::kBehavioral);
  std::string details;
  ASSERT_TRUE(ev->details.AppendTo(details));
  EXPECT_EQ(
      details,
      R"({"action":"investigate_process_kill_or_crash","reason":"heartbeat_file_recent_at_startup"})");
}

}  // namespace
}  // namespace kesti::agent
