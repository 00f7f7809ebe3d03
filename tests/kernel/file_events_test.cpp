#include "kernel/file_events.h"

#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <future>

#include "base/files.h"
#include "fixture.h"

namespace kesti::kernel {
namespace {

using namespace std::chrono_literals;

// What one subscriber is told, kept for the test.
struct Told {
  std::mutex mu;
  std::vector<InotifyChange> changes;
  FileEvents::Deliver Deliver() {
    return [this](const InotifyChange& c) {
      std::lock_guard lock(mu);
      changes.push_back(c);
    };
  }
  bool WaitFor(const std::string& path, uint32_t bit, std::chrono::milliseconds limit = 3s) {
    auto end = std::chrono::steady_clock::now() + limit;
    do {
      {
        std::lock_guard lock(mu);
        for (const auto& c : changes) {
          if (c.path == path && (c.mask & bit)) return true;
        }
      }
      std::this_thread::sleep_for(5ms);
    } while (std::chrono::steady_clock::now() < end);
    return false;
  }
  bool Has(const std::string& path) {
    std::lock_guard lock(mu);
    return std::any_of(changes.begin(), changes.end(),
                       [&](const auto& c) { return c.path == path; });
  }
  size_t Count(uint32_t bit) {
    std::lock_guard lock(mu);
    return static_cast<size_t>(
        std::count_if(changes.begin(), changes.end(), [&](const auto& c) { return c.mask & bit; }));
  }
};

// One directory, two subscribers with different masks: watched once, each told its own events,
// and what one leaves the other keeps.
TEST(FileEvents, ADirectoryWatchedByTwoIsWatchedOnceAndEachGetsItsOwnMask) {
  testing::TempDir dir;
  auto hub = FileEvents::Start();
  ASSERT_TRUE(hub) << hub.error().Message();
  Told writes, deletes;
  auto a = (*hub)->Subscribe(writes.Deliver());
  auto b = (*hub)->Subscribe(deletes.Deliver());
  ASSERT_TRUE(a->Watch(dir.path(), kCreateOrWrite));
  ASSERT_TRUE(b->Watch(dir.path(), IN_DELETE));
  EXPECT_EQ((*hub)->InotifyWatches(), 1u);
  EXPECT_EQ(a->Watched(), 1u);

  ASSERT_TRUE(base::WriteFileAtomic(dir / "one", "x", 0600));
  ASSERT_TRUE(writes.WaitFor(dir / "one", IN_MOVED_TO));
  ASSERT_EQ(::unlink((dir / "one").c_str()), 0);
  ASSERT_TRUE(deletes.WaitFor(dir / "one", IN_DELETE));
  EXPECT_EQ(writes.Count(IN_DELETE), 0u);
  EXPECT_EQ(deletes.Count(IN_MOVED_TO | IN_CREATE | IN_MODIFY), 0u);

  // The writer leaves: the deleter is still told, and the watch stays one.
  a.reset();
  EXPECT_EQ((*hub)->InotifyWatches(), 1u);
  ASSERT_TRUE(base::WriteFileAtomic(dir / "two", "x", 0600));
  ASSERT_EQ(::unlink((dir / "two").c_str()), 0);
  ASSERT_TRUE(deletes.WaitFor(dir / "two", IN_DELETE));
  EXPECT_FALSE(writes.Has(dir / "two"));
  b.reset();
  EXPECT_EQ((*hub)->InotifyWatches(), 0u);
}

TEST(FileEvents, FileWritesTakesFilesNotDirectories) {
  testing::TempDir dir;
  auto hub = FileEvents::Start();
  ASSERT_TRUE(hub);
  FileWrites writes(**hub);
  ASSERT_TRUE(writes.Watch(dir.path()));
  EXPECT_FALSE(writes.Watch(dir / "missing"));
  ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0700), 0);
  ASSERT_TRUE(base::WriteFileAtomic(dir / "file", "x", 0600));
  std::vector<std::string> paths;
  uint64_t lost = 0;
  auto end = std::chrono::steady_clock::now() + 3s;
  while (std::find(paths.begin(), paths.end(), dir / "file") == paths.end() &&
         std::chrono::steady_clock::now() < end) {
    ASSERT_TRUE(writes.Wait({}, 100ms, paths, lost));
  }
  EXPECT_NE(std::find(paths.begin(), paths.end(), dir / "file"), paths.end());
  EXPECT_EQ(std::find(paths.begin(), paths.end(), dir / "sub"), paths.end());
  EXPECT_EQ(lost, 0u);
  std::stop_source stop;
  stop.request_stop();
  EXPECT_FALSE(writes.Wait(stop.get_token(), 1s, paths, lost));
}

// A source that, once woken, waits for room in an output no one reads.
class StuckSource : public PolledSource {
 public:
  StuckSource() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~StuckSource() override { ::close(fd_); }
  int Fd() const override { return fd_; }
  bool ReadReady(std::stop_token) override {
    uint64_t n;
    (void)!::read(fd_, &n, sizeof n);
    reading.set_value();
    (void)full_.Send(2, interrupt_.get_token());
    return true;
  }
  void Interrupt() override { interrupt_.request_stop(); }
  void Wake() {
    uint64_t one = 1;
    (void)!::write(fd_, &one, sizeof one);
  }
  std::promise<void> reading;

 private:
  const int fd_;
  std::stop_source interrupt_;
  base::Channel<int> full_{1};
  bool filled_ = full_.TrySend(1) == base::SendStatus::kOk;
};

// A source stuck on its output is let go at once, by Detach (the hub then goes on with the others)
// and by Stop.
TEST(FileEvents, ASourceStuckOnItsOutputIsLetGoByDetachAndByStop) {
  for (const bool detach : {true, false}) {
    testing::TempDir dir;
    auto hub = *FileEvents::Start();
    auto stuck = std::make_shared<StuckSource>();
    hub->Attach(stuck);
    auto reading = stuck->reading.get_future();
    stuck->Wake();
    ASSERT_EQ(reading.wait_for(3s), std::future_status::ready);
    auto begin = std::chrono::steady_clock::now();
    if (detach) {
      hub->Detach(stuck);
    } else {
      hub->Stop();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 1s) << (detach ? "detach" : "stop");
    if (!detach) continue;
    Told told;
    auto sub = hub->Subscribe(told.Deliver());
    ASSERT_TRUE(sub->Watch(dir.path(), kCreateOrWrite));
    ASSERT_TRUE(base::WriteFileAtomic(dir / "after", "x", 0600));
    EXPECT_TRUE(told.WaitFor(dir / "after", IN_MOVED_TO));
  }
}

}  // namespace
}  // namespace kesti::kernel
