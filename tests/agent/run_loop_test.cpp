#include "agent/run_loop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "agent/service.h"
#include "base/files.h"
#include "base/state.h"
#include "collectors/host/logtamper.h"
#include "collectors/table.h"
#include "logcapture.h"
#include "security/signing.h"
#include "testutil.h"

namespace kesti::agent {
namespace {

using testing::ScopedEnv;
using Labels = std::vector<std::string>;

class ProfilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkdir((dir_ / "etc").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((dir_ / "home").c_str(), 0700), 0);
    state_.dirs = {dir_ / "etc", dir_ / "home"};
  }
  void write(const std::string& where, const std::string& text) {
    ASSERT_TRUE(base::WriteFileAtomic(dir_ / (where + "/profile.json"), text, 0600));
  }
  testing::TempDir dir_;
  base::StateLocations state_;
};

TEST_F(ProfilesTest, EnvironmentWinsOverFiles) {
  write("etc", R"({"profiles":["from-file"]})");
  {
    ScopedEnv env("NORVA_PROFILES", " dev , ,finance ");
    EXPECT_EQ(loadProfiles(state_), (Labels{"dev", "finance"}));
  }
  {
    // Only separators: an empty list, and the files are not read.
    ScopedEnv env("NORVA_PROFILES", " , ,, ");
    EXPECT_EQ(loadProfiles(state_), Labels{});
  }
  ScopedEnv blank("NORVA_PROFILES", "   ");
  EXPECT_EQ(loadProfiles(state_), Labels{"from-file"});
}

TEST_F(ProfilesTest, FirstFileWithLabelsWins) {
  ScopedEnv env("NORVA_PROFILES", std::nullopt);
  EXPECT_EQ(loadProfiles(state_), Labels{});
  write("home", R"({"profiles":["home-label"]})");
  const char* not_decisive[] = {"not json", R"({"profiles":[]})", R"({"profiles":"x"})",
                                R"({"other":1})", "[1,2]"};
  for (const char* text : not_decisive) {
    write("etc", text);
    EXPECT_EQ(loadProfiles(state_), Labels{"home-label"}) << text;
  }
  write("etc", R"({"profiles":["a","b"],"known":{}})");
  EXPECT_EQ(loadProfiles(state_), (Labels{"a", "b"}));
}

// Every user's download directory, where there is one.
TEST(DefaultYARAScanPaths, AddsTheDownloadsOfEveryHome) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir / "home/alice/Downloads");
  std::filesystem::create_directories(dir / "home/bob");
  std::filesystem::create_directories(dir / "home/carol/Downloads");
  const Labels homes = config::humanHomeDirs(dir / "home");
  EXPECT_EQ(collectors::defaultYARAScanPaths(homes),
            (Labels{"/tmp", "/var/tmp", "/dev/shm", dir / "home/alice/Downloads",
                    dir / "home/carol/Downloads"}));
  EXPECT_EQ(collectors::defaultYARAScanPaths({}), (Labels{"/tmp", "/var/tmp", "/dev/shm"}));
}

// The agent's own log is among the logs whose wiping is a finding.
TEST(OpenServiceLog, TheLogTamperingCollectorWatchesTheServiceLog) {
  const auto files = collectors::LogTamperCollector::DefaultFiles();
  const std::string log = base::JoinPath(std::string(kServiceLogDir), std::string(kServiceLogName));
  EXPECT_NE(std::find(files.begin(), files.end(), log), files.end()) << log;
}

TEST(OpenServiceLog, FallsBackToTmpdir) {
  testing::TempDir dir;
  ScopedEnv tmp("TMPDIR", dir.path());
  // A log directory below a regular file cannot be created.
  ASSERT_TRUE(base::WriteFileAtomic(dir / "file", "", 0600));
  auto fd = openServiceLog(dir / "file/kesti");
  ASSERT_TRUE(fd.has_value());
  ::close(*fd);
  struct stat st;
  ASSERT_EQ(::stat((dir / "kesti-agent.log").c_str(), &st), 0);
  EXPECT_EQ(
      st.st_mode & 0777, 0644u & ~[] {
        mode_t m = ::umask(0);
        ::umask(m);
        return m;
      }());

  auto direct = openServiceLog(dir / "logs/kesti");
  ASSERT_TRUE(direct.has_value());
  ::close(*direct);
  ASSERT_EQ(::stat((dir / "logs/kesti/kesti-agent.log").c_str(), &st), 0);

  // In the shared fallback directory, a link planted in place of the log is not followed.
  testing::TempDir shared;
  ScopedEnv tmp2("TMPDIR", shared.path());
  ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), (shared / "kesti-agent.log").c_str()), 0);
  EXPECT_FALSE(openServiceLog(dir / "file/kesti").has_value());
  EXPECT_NE(::stat((dir / "elsewhere").c_str(), &st), 0);
}

TEST(Program, StopCancelsTheRunLoop) {
  testing::TempDir dir;
  ScopedEnv brokers("NORVA_KAFKA_BROKERS", std::nullopt);
  RunEnv env;
  env.state.dirs = {dir.path()};
  env.runtime_dir = "";
  ASSERT_TRUE(
      base::WriteFileAtomic(dir / "agent.yaml",
                            "publisher:\n  mode: file\nfile:\n  output_dir: " + (dir / "events") +
                                "\nbuffer:\n  path: " + (dir / "buffer") + "\n",
                            0600));
  program prog(dir / "agent.yaml", "", env);
  prog.Start();
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(prog.Stop());
  // Well inside the 15-s stop budget, which a stop that waits for anything would spend; the
  // start-up still under way is part of it, and takes seconds on a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// A line as the signing stage makes it: the HMAC of the event without its signature member.
std::string signedLine(const std::string& key, int n) {
  std::string body = "{\"id\":\"e" + std::to_string(n) + "\"";
  std::string sig = security::SignEvent(body + ",\"sequence_number\":1}", key);
  return body + ",\"signature\":\"" + sig + "\",\"sequence_number\":1}";
}

TEST(OpenBuffer, RefusedDirectoryFallsBackToAPrivateOneAndOnlySignedClearLinesReplay) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a directory another user's";
  testing::TempDir dir;
  testing::LogCapture log;
  ASSERT_EQ(::mkdir((dir / "taken").c_str(), 0700), 0);
  ASSERT_EQ(::chown((dir / "taken").c_str(), 65534, 65534), 0);  // made first by someone else
  config::Config cfg;
  cfg.buffer.path = dir / "taken";
  cfg.buffer.max_size_mb = 10;
  base::StateLocations state;
  ASSERT_TRUE(base::WriteFileAtomic(dir / "not-a-dir", "", 0600));
  state.dirs = {dir / "not-a-dir/kesti", dir / "home/.kesti"};
  const std::string key(32, 'k');
  auto b = openBuffer(cfg, key, state);
  ASSERT_TRUE(b) << log.Text();
  EXPECT_EQ(b->Path(), dir / "home/.kesti/buffer/events.jsonl");
  struct stat st;
  ASSERT_EQ(::stat((dir / "home/.kesti/buffer").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::string text = log.Text();
  EXPECT_NE(text.find("[main] buffer directory refused, using a private one"), std::string::npos);
  EXPECT_NE(text.find("refused=" + cfg.buffer.path), std::string::npos) << text;
  EXPECT_NE(text.find("path=" + dir / "home/.kesti/buffer"), std::string::npos) << text;

  // A line put there in clear replays only when this agent's key signed it.
  ASSERT_TRUE(b->Write(signedLine(key, 1)));
  std::string planted = signedLine(std::string(32, 'x'), 2);
  int fd = ::open(b->Path().c_str(), O_WRONLY | O_APPEND);
  ASSERT_TRUE(base::WriteAll(fd, signedLine(key, 3) + "\n" + planted + "\n"));
  ::close(fd);
  std::vector<std::string> got;
  ASSERT_TRUE(b->Drain([&](std::string_view e) {
    got.emplace_back(e);
    return base::Status{};
  }));
  EXPECT_EQ(got, (std::vector<std::string>{signedLine(key, 1), signedLine(key, 3)}));
}

}  // namespace
}  // namespace kesti::agent
