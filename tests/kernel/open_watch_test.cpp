#include "kernel/open_watch.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "base/files.h"
#include "testutil.h"

namespace kesti::kernel {
namespace {

using namespace std::chrono_literals;

TEST(FileOpenWatch, PatternsMatchTheLastElement) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  } cases[] = {
      {"ssh_host_*_key", "ssh_host_ed25519_key", true},
      {"ssh_host_*_key", "ssh_host_ed25519_key.pub", false},
      {"ssh_host_*_key", "ssh_host__key", true},
      {"shadow", "shadow", true},
      {"shadow", "shadow-", false},
      {"*", ".hidden", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MatchesFilePattern(c.pattern, c.name), c.match) << c.pattern << " " << c.name;
  }
}

class OpenWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root (fanotify)";
    for (const char* f : {"shadow", "other", "host_a_key", "host_a_key.pub"}) {
      ASSERT_TRUE(base::WriteFileAtomic(dir_ / f, "secret\n", 0600));
    }
    hub_ = *FileEvents::Start();
    auto w = FileOpenWatch::Start(*hub_, {dir_ / "shadow", dir_ / "host_*_key"}, ::getpid());
    ASSERT_TRUE(w) << w.error().Message();
    watch_ = std::move(*w);
  }

  // Copies path to /dev/null with cp and waits for it; its PID.
  static pid_t readWithCp(const std::string& path) {
    pid_t pid = testing::Spawn({"/bin/cp", path, "/dev/null"});
    ::waitpid(pid, nullptr, 0);
    return pid;
  }

  std::optional<FileOpen> next(std::chrono::milliseconds limit = 5s) {
    auto got = watch_->Opens().RecvUntil(std::chrono::steady_clock::now() + limit, {});
    return got.value;
  }

  // Reads path with cp until an open is reported (a mark added by the watch's own thread takes
  // a moment); the open seen.
  std::optional<FileOpen> readUntilSeen(const std::string& path) {
    for (int i = 0; i < 50; ++i) {
      readWithCp(path);
      if (auto o = next(100ms)) return o;
    }
    return std::nullopt;
  }

  testing::TempDir dir_;
  void TearDown() override {
    if (watch_) watch_->Stop();
  }
  std::shared_ptr<FileEvents> hub_;
  std::shared_ptr<FileOpenWatch> watch_;
};

TEST_F(OpenWatchTest, OnlyTheMarkedFilesAreReportedWithTheirReader) {
  EXPECT_EQ(watch_->Marked(), (std::vector<std::string>{dir_ / "shadow", dir_ / "host_a_key"}));
  pid_t first = readWithCp(dir_ / "shadow");
  readWithCp(dir_ / "other");
  readWithCp(dir_ / "host_a_key.pub");
  (void)base::ReadFile(dir_ / "shadow");  // the watch's own process
  pid_t last = readWithCp(dir_ / "host_a_key");
  auto a = next();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->path, dir_ / "shadow");
  EXPECT_EQ(a->pid, first);
  auto b = next();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->path, dir_ / "host_a_key") << "nothing in between";
  EXPECT_EQ(b->pid, last);

  // A reader still running is named from /proc.
  pid_t tail = testing::Spawn({"/usr/bin/tail", "-n", "0", "-f", dir_ / "shadow"});
  auto c = next();
  ::kill(tail, SIGKILL);
  ::waitpid(tail, nullptr, 0);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->pid, tail);
  EXPECT_EQ(c->exe, "/usr/bin/tail");
  EXPECT_EQ(c->name, "tail");
}

TEST_F(OpenWatchTest, TheReaderIsTheProgramThatRanAtTheOpenNotTheOneItRanNext) {
  ASSERT_TRUE(watch_->HearsExecutions());
  // A shell opens the file, then becomes another program at once: /proc would name that one.
  pid_t pid = testing::Spawn(
      {"/bin/sh", "-c", "exec 3< " + (dir_ / "shadow") + "; exec /usr/bin/chage -h >/dev/null"});
  ::waitpid(pid, nullptr, 0);
  auto o = next();
  ASSERT_TRUE(o);
  EXPECT_EQ(o->pid, pid);
  EXPECT_EQ(o->exe, "/usr/bin/dash");
  EXPECT_EQ(o->name, "dash");
}

TEST_F(OpenWatchTest, AFileReplacedByARenameOrCreatedLaterIsMarked) {
  // As the account tools write: a new copy, renamed over the file.
  ASSERT_TRUE(base::WriteFileAtomic(dir_ / "nshadow", "new\n", 0600));
  ASSERT_EQ(std::rename((dir_ / "nshadow").c_str(), (dir_ / "shadow").c_str()), 0);
  auto replaced = readUntilSeen(dir_ / "shadow");
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->path, dir_ / "shadow");

  ASSERT_TRUE(base::WriteFileAtomic(dir_ / "host_b_key", "k\n", 0600));
  auto created = readUntilSeen(dir_ / "host_b_key");
  ASSERT_TRUE(created);
  EXPECT_EQ(created->path, dir_ / "host_b_key");
  watch_->Stop();
  EXPECT_FALSE(next(10ms));
}

}  // namespace
}  // namespace kesti::kernel
