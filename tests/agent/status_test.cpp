#include "agent/status.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/files.h"
#include "base/time.h"
#include "testutil.h"

namespace kesti::agent {
namespace {

using namespace std::chrono_literals;

nlohmann::ordered_json snapshot() {
  return {{"version", "kesti-agent 0.2.0 (build test)"},
          {"pid", ::getpid()},
          {"started_at", "2026-12-17T04:00:00Z"},
          {"publisher", {{"mode", "file"}, {"sent", 12}, {"dropped", 0}}},
          {"response", "disabled"},
          {"kernel_lost", 0},
          {"collectors",
           {{{"name", "processevents"},
             {"source", "process connector"},
             {"events", 3},
             {"dropped", 0},
             {"errors", 1},
             {"last_event", "2026-12-17T04:00:05Z"}}}}};
}

int status(const base::StateLocations& state, bool json, std::string* out) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  int rc = RunStatus(json, state);
  *out = ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();
  return rc;
}

TEST(Status, RunningStaleAndStopped) {
  testing::TempDir dir;
  base::StateLocations state{{dir.path()}};
  std::string out;
  EXPECT_EQ(status(state, false, &out), 2);
  EXPECT_NE(out.find("no status file"), std::string::npos) << out;

  {
    StatusWriter w(StatusFilePath(state), snapshot, 50ms);
    std::this_thread::sleep_for(120ms);
    EXPECT_EQ(status(state, false, &out), 0) << out;
    EXPECT_NE(out.find("kesti-agent 0.2.0 (build test) — PID " + std::to_string(::getpid())),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("publisher: mode file, kafka none, sent 12, dropped 0"), std::string::npos)
        << out;
    EXPECT_NE(out.find("processevents"), std::string::npos);
    EXPECT_NE(out.find("process connector"), std::string::npos);
    EXPECT_EQ(status(state, true, &out), 0);
    auto doc = nlohmann::json::parse(out);
    EXPECT_EQ(doc["stale"], false);
    EXPECT_EQ(doc["running"], true);
    EXPECT_EQ(doc["collectors"][0]["errors"], 1);
  }
  // Stopped: the last status says so.
  EXPECT_EQ(status(state, false, &out), 3);
  EXPECT_NE(out.find("NOT RUNNING: the agent stopped at "), std::string::npos) << out;

  // Written long ago by an agent that did not stop cleanly: stale.
  auto doc = snapshot();
  doc["running"] = true;
  doc["written_at"] = base::FormatRFC3339(std::chrono::system_clock::now() - 2min);
  ASSERT_TRUE(base::WriteFileAtomic(dir / "agent-status.json", doc.dump(), 0640));
  EXPECT_EQ(status(state, true, &out), 3);
  auto stale = nlohmann::json::parse(out);
  EXPECT_EQ(stale["stale"], true);
  EXPECT_NE(stale["stale_reason"].get<std::string>().find("120 s ago"), std::string::npos);
}

}  // namespace
}  // namespace kesti::agent
