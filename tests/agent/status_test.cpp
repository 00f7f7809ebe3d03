#include "agent/status.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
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
  // Two minutes, and the second or two a loaded machine takes to read it.
  const std::string reason = stale["stale_reason"];
  const int ago = std::atoi(reason.substr(reason.find("written ") + 8).c_str());
  EXPECT_GE(ago, 120) << reason;
  EXPECT_LE(ago, 130) << reason;
  EXPECT_NE(reason.find(" s ago"), std::string::npos) << reason;
}

// A user who may not read the agent's status file is told so, not that the agent is not running.
TEST(Status, AFileThisUserMayNotReadIsSaidAsSuch) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  testing::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  base::StateLocations state{{dir.path()}};
  auto doc = snapshot();
  doc["running"] = true;
  doc["written_at"] = base::FormatRFC3339(std::chrono::system_clock::now());
  ASSERT_TRUE(base::WriteFileAtomic(dir / "agent-status.json", doc.dump(), 0600));
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  pid_t child = ::fork();
  if (child == 0) {
    ::dup2(out[1], STDERR_FILENO);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(100);
    ::_exit(RunStatus(false, state));
  }
  ::close(out[1]);
  std::string said;
  char buf[512];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) said.append(buf, n);
  ::close(out[0]);
  int wstatus = 0;
  ::waitpid(child, &wstatus, 0);
  EXPECT_EQ(WEXITSTATUS(wstatus), 2) << said;
  EXPECT_NE(said.find("run -status as root"), std::string::npos) << said;
  EXPECT_EQ(said.find("not running"), std::string::npos) << said;
}

TEST(Status, AMalformedFileIsReadWithItsTypesChecked) {
  testing::TempDir dir;
  base::StateLocations state{{dir.path()}};
  auto fresh = [] {
    auto doc = snapshot();
    doc["running"] = true;
    doc["written_at"] = base::FormatRFC3339(std::chrono::system_clock::now());
    return doc;
  };
  struct Case {
    std::string name;
    std::function<void(nlohmann::ordered_json&)> change;
    int rc;
  } cases[] = {
      {"pid as a string", [](auto& d) { d["pid"] = "1234"; }, 3},
      {"pid out of range", [](auto& d) { d["pid"] = 1LL << 40; }, 3},
      {"running as a string", [](auto& d) { d["running"] = "yes"; }, 3},
      {"written_at as a number", [](auto& d) { d["written_at"] = 5; }, 3},
      {"publisher as a list",
       [](auto& d) {
         d["publisher"] = {1, 2};
       },
       0},
      {"collectors as a string", [](auto& d) { d["collectors"] = "all"; }, 0},
      {"a collector as a number",
       [](auto& d) {
         d["collectors"] = {7, nullptr};
       },
       0},
      {"a name as a record",
       [](auto& d) {
         d["collectors"][0]["name"] = {{"a", 1}};
       },
       0},
      {"a version with a control", [](auto& d) { d["version"] = "x\x1b[2Jy"; }, 0},
  };
  for (const auto& c : cases) {
    auto doc = fresh();
    c.change(doc);
    ASSERT_TRUE(base::WriteFileAtomic(dir / "agent-status.json", doc.dump(), 0640));
    for (bool json : {false, true}) {
      std::string out;
      EXPECT_EQ(status(state, json, &out), c.rc) << c.name << "\n" << out;
      EXPECT_EQ(out.find('\x1b'), std::string::npos) << c.name;
    }
  }
  // Nested 200 000 levels deep (400 KB), or not JSON at all: not a status file.
  for (const std::string& text :
       {std::string(200000, '[') + std::string(200000, ']'), std::string("{\"pid\":")}) {
    ASSERT_TRUE(base::WriteFileAtomic(dir / "agent-status.json", text, 0640));
    std::string out;
    EXPECT_EQ(status(state, false, &out), 2);
    EXPECT_NE(out.find("not a status file"), std::string::npos) << out.substr(0, 200);
  }
}

}  // namespace
}  // namespace kesti::agent
