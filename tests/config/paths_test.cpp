#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "config/config.h"
#include "testutil.h"

namespace kesti::config {
namespace {

using testing::ScopedEnv;
using Paths = std::vector<std::string>;

TEST(CleanPath, Lexical) {
  const std::pair<const char*, const char*> cases[] = {
      {"/etc//cron.d/", "/etc/cron.d"},
      {"/etc/./cron.d", "/etc/cron.d"},
      {"/a/b/../c", "/a/c"},
      {"/../x", "/x"},
      {"/", "/"},
      {"", "."},
      {"a/../../b", "../b"},
      {"C:\\Program Files", "C:\\Program Files"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

TEST(ExpandPath, Variables) {
  ScopedEnv home("HOME", "/root");
  ScopedEnv pd("ProgramData", "C:\\ProgramData");
  ScopedEnv unset("KESTI_UNSET", std::nullopt);
  ScopedEnv empty("KESTI_EMPTY", "");
  ScopedEnv base("KESTI_BASE", "/srv/base");
  ScopedEnv nested("KESTI_NESTED", "%KESTI_BASE%/n");
  const std::pair<const char*, const char*> cases[] = {
      {"  /tmp  ", "/tmp"},
      {"", ""},
      {"   ", ""},
      {"%ProgramData%\\Microsoft", "C:\\ProgramData\\Microsoft"},
      {"%KESTI_UNSET%\\x", ""},
      {"%KESTI_EMPTY%", ""},
      {"/data/50%/x", "/data/50%/x"},  // a lone percent sign stays
      {"%KESTI_NESTED%", "/srv/base/n"},
      {"~", "/root"},
      {"~/.ssh", "/root/.ssh"},
      {"~\\Documents", "/root/Documents"},
      {"~user/x", "~user/x"},
      {"$HOME/.bashrc", "/root/.bashrc"},
      {"${KESTI_BASE}/y", "/srv/base/y"},
      {"$KESTI_UNSET/y", ""},
      {"/opt/cost$", "/opt/cost$"},
      {"/a/$/b", "/a/$/b"},
      {"/a/${KESTI_BASE", "/a/KESTI_BASE"},
      {"C:\\Program Files (x86)", "C:\\Program Files (x86)"},
      {"/etc/./cron.d//", "/etc/cron.d"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ExpandPath(in), want) << in;

  ScopedEnv no_home("HOME", std::nullopt);
  EXPECT_EQ(ExpandPath("$HOME/.bashrc"), "");
  EXPECT_EQ(ExpandPath("~/.ssh"), "");
}

TEST(ExpandPath, SelfReferenceEndsAndDropsTheEntry) {
  ScopedEnv loop("KESTI_LOOP", "%KESTI_LOOP%");
  ScopedEnv grow("KESTI_GROW", "%KESTI_GROW%%KESTI_GROW%");
  EXPECT_EQ(ExpandPath("%KESTI_LOOP%/x"), "");
  EXPECT_EQ(ExpandPath("%KESTI_GROW%"), "");
}

TEST(HomeRelative, Forms) {
  EXPECT_EQ(homeRelative("~"), std::make_pair(std::string(), true));
  EXPECT_EQ(homeRelative("~/.ssh"), std::make_pair(std::string(".ssh"), true));
  EXPECT_EQ(homeRelative("~\\Docs\\x"), std::make_pair(std::string("Docs\\x"), true));
  EXPECT_EQ(homeRelative("~bob"), std::make_pair(std::string(), false));
  EXPECT_EQ(homeRelative("/tmp"), std::make_pair(std::string(), false));
}

class HomesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* d : {"home", "home/alice", "home/bob", "home/.cache", "home/lost+found",
                          "home/Public", "home/Default User", "home/guest", "root", "target"}) {
      ASSERT_EQ(::mkdir((dir_ / d).c_str(), 0755), 0) << d;
    }
    ASSERT_EQ(::symlink((dir_ / "target").c_str(), (dir_ / "home/carol").c_str()), 0);
    ASSERT_EQ(::close(::creat((dir_ / "home/notes.txt").c_str(), 0644)), 0);
  }
  testing::TempDir dir_;
};

TEST_F(HomesTest, HumanHomesThenOwnHome) {
  ScopedEnv home("HOME", dir_ / "root");
  EXPECT_EQ(humanHomeDirs(dir_ / "home"),
            (Paths{dir_ / "home/alice", dir_ / "home/bob", dir_ / "home/carol", dir_ / "root"}));
  // Own home already listed: not repeated. Own home missing: not added.
  ScopedEnv listed("HOME", dir_ / "home/alice");
  EXPECT_EQ(humanHomeDirs(dir_ / "home").size(), 3u);
  ScopedEnv missing("HOME", dir_ / "nowhere");
  EXPECT_EQ(humanHomeDirs(dir_ / "home").size(), 3u);
  EXPECT_EQ(humanHomeDirs(dir_ / "no-such-home-root"), Paths{});
}

TEST_F(HomesTest, HomeRelativeEntriesExpandForEveryHome) {
  ScopedEnv home("HOME", dir_ / "root");
  Paths homes = humanHomeDirs(dir_ / "home");
  EXPECT_EQ(expandHomePaths("~/.ssh", homes),
            (Paths{dir_ / "home/alice/.ssh", dir_ / "home/bob/.ssh", dir_ / "home/carol/.ssh",
                   dir_ / "root/.ssh"}));
  EXPECT_EQ(expandHomePaths(" ~ ", homes), homes);
  // Variables in the rest are not expanded on this path.
  EXPECT_EQ(expandHomePaths("~/$X", Paths{"/h"}), Paths{"/h/$X"});
  EXPECT_EQ(expandHomePaths("/tmp/", homes), Paths{"/tmp"});
  EXPECT_EQ(expandHomePaths("", homes), Paths{});
  // With no human home at all, the entry falls back to the agent's own account.
  EXPECT_EQ(expandHomePaths("~/.ssh", Paths{}), Paths{dir_ / "root/.ssh"});
}

TEST(NormalizeWatchPaths, DeduplicatesKeepingFirstOccurrence) {
  ScopedEnv pd("ProgramData", std::nullopt);
  Config c;
  c.filesystem.watch_paths = {"/etc/cron.d",   "/tmp", "/etc//cron.d/", "/etc/./cron.d",
                              "%ProgramData%", "",     "/tmp"};
  c.normalizeWatchPaths();
  EXPECT_EQ(c.filesystem.watch_paths, (Paths{"/etc/cron.d", "/tmp"}));
  EXPECT_EQ(c.filesystem.home_relative, Paths{});
}

// What the home-relative entries name in a home, kept for the homes created later.
TEST(NormalizeWatchPaths, KeepsWhatHomeRelativeEntriesName) {
  Config c;
  c.filesystem.watch_paths = {"~/.ssh", "/tmp", " ~/.bashrc ", "~/.ssh", "~", "~\\Documents"};
  c.normalizeWatchPaths();
  EXPECT_EQ(c.filesystem.home_relative, (Paths{".ssh", ".bashrc", "", "Documents"}));
}

}  // namespace
}  // namespace kesti::config
