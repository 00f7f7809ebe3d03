#include "kernel/tree_watch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/fanotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "base/files.h"
#include "testutil.h"

namespace kesti::kernel {
namespace {

using namespace std::chrono_literals;

// One identifier record: type, fsid, handle and (for type 2) the entry name.
std::string info(uint8_t type, uint64_t fsid, std::string handle, int32_t htype,
                 const std::string& name = "", bool terminate = true) {
  std::string body(16, '\0');
  std::memcpy(body.data(), &fsid, 8);
  uint32_t bytes = static_cast<uint32_t>(handle.size());
  std::memcpy(body.data() + 8, &bytes, 4);
  std::memcpy(body.data() + 12, &htype, 4);
  body += handle;
  if (!name.empty()) body += name + (terminate ? std::string(1, '\0') : "");
  while ((body.size() + 4) % 4) body += '\0';
  std::string rec(4, '\0');
  rec[0] = static_cast<char>(type);
  uint16_t len = static_cast<uint16_t>(body.size() + 4);
  std::memcpy(rec.data() + 2, &len, 2);
  return rec + body;
}

std::string event(uint64_t mask, int32_t pid, const std::string& infos, uint8_t vers = 3) {
  std::string md(24, '\0');
  uint32_t len = static_cast<uint32_t>(24 + infos.size());
  uint16_t mlen = 24;
  int32_t fd = FAN_NOFD;
  std::memcpy(md.data(), &len, 4);
  md[4] = static_cast<char>(vers);
  std::memcpy(md.data() + 6, &mlen, 2);
  std::memcpy(md.data() + 8, &mask, 8);
  std::memcpy(md.data() + 16, &fd, 4);
  std::memcpy(md.data() + 20, &pid, 4);
  return md + infos;
}

TEST(ParseFanotifyBuffer, DecodesUntilTheFirstUnsoundEvent) {
  std::string buf = event(FAN_CREATE, 42, info(2, 7, "HANDLE01", 1, "report.docx")) +
                    event(FAN_MODIFY, 43, info(2, 7, "HANDLE02", 1, "x"), 2) +  // version 2
                    event(FAN_MODIFY, 44, info(2, 7, "HANDLE03", 1, "y"));
  auto parsed = parseFanotifyBuffer(buf);
  ASSERT_EQ(parsed.events.size(), 1u);
  const auto& e = parsed.events[0];
  EXPECT_EQ(e.Mask, static_cast<uint64_t>(FAN_CREATE));
  EXPECT_EQ(e.PID, 42);
  EXPECT_EQ(e.Handle, "HANDLE01");
  EXPECT_EQ(e.HandleType, 1);
  EXPECT_EQ(e.Fsid, 7u);
  EXPECT_EQ(e.Name, "report.docx");
  EXPECT_TRUE(e.HasDirHandle);

  // The kernel's overflow notice has no handle: counted, not delivered.
  auto overflow = parseFanotifyBuffer(event(FAN_Q_OVERFLOW, 0, "") +
                                      event(FAN_ATTRIB, 5, info(1, 9, "OBJ", -3)));
  EXPECT_EQ(overflow.overflows, 1u);
  ASSERT_EQ(overflow.events.size(), 1u);
  EXPECT_FALSE(overflow.events[0].HasDirHandle);
  EXPECT_EQ(overflow.events[0].Name, "");
  EXPECT_TRUE(parseFanotifyBuffer(event(FAN_CREATE, 1, info(2, 7, "H", 1, "a")).substr(0, 30))
                  .events.empty());
}

TEST(DecodeFanInfo, FirstUsableRecordWins) {
  fanEvent e;
  // An empty handle is passed over; a name without its terminator is no name.
  ASSERT_TRUE(decodeFanInfo(
      info(2, 1, "", 1, "skip") + info(3, 2, "DIRH", 1) + info(2, 3, "LATER", 1, "late"), e));
  EXPECT_EQ(e.Handle, "DIRH");
  EXPECT_EQ(e.Fsid, 2u);
  EXPECT_EQ(e.Name, "");
  fanEvent n;
  EXPECT_TRUE(decodeFanInfo(info(2, 1, "HH", 1, "open-ended", false), n));
  EXPECT_EQ(n.Name, "");
  fanEvent none;
  EXPECT_FALSE(decodeFanInfo(info(9, 1, "HH", 1), none));
  EXPECT_FALSE(decodeFanInfo(std::string(3, '\1'), none));
}

TEST(FanPaths, KeysJoinsScopesAndExplanations) {
  EXPECT_EQ(fanCacheKey(35, -1, "ab"), "z-1ab");
  EXPECT_EQ(fanCacheKey(36, 1, ""), "101");
  EXPECT_EQ(joinFanPath("/etc", "cron.d", true), "/etc/cron.d");
  EXPECT_EQ(joinFanPath("/etc/cron.d", "job", false), "/etc/cron.d");
  EXPECT_EQ(joinFanPath("/etc", ".", true), "/etc");
  EXPECT_EQ(joinFanPath("/etc", "", true), "/etc");
  EXPECT_EQ(normalizeFanPath("/home//u/./Downloads/"), "/home/u/Downloads");
  EXPECT_EQ(normalizeFanPath("/"), "/");
  EXPECT_EQ(explainHandleFailure(EPERM),
            "capacité CAP_DAC_READ_SEARCH manquante (open_by_handle_at refusé)");
  EXPECT_EQ(explainHandleFailure(ENOENT),
            "aucun des chemins surveillés n'existe sur cette machine");
  EXPECT_EQ(explainHandleFailure(ENOSYS), "appel système name_to_handle_at absent de ce noyau");
  EXPECT_EQ(explainHandleFailure(EIO).rfind("cause inattendue : ", 0), 0u);
  EXPECT_EQ(probeHandleResolution({"/nonexistent/a", ""}), ENOENT);
}

// A tmpfs in a mount namespace of the test's own, watched natively.
class NativeWatch : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    ASSERT_EQ(::unshare(CLONE_NEWNS), 0);
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    ASSERT_EQ(::mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, nullptr), 0);
    std::filesystem::create_directories(dir_ / "root/sub");
    std::filesystem::create_directories(dir_ / "root2");
    hub_ = *FileEvents::Start();
    watch_ = NativeTreeWatch::Start(
        *hub_, {dir_ / "root", dir_ / "missing"}, ::getpid(),
        [this](const std::string& line) { log_ += line + "\n"; }, changes_);
    if (!watch_) GTEST_SKIP() << log_;
  }
  // Unmounted before the directory goes: a mount point cannot be removed, and the empty
  // directory would stay behind in /tmp.
  void TearDown() override {
    if (watch_) watch_->Stop();
    watch_.reset();
    hub_.reset();
    ::umount2(dir_.path().c_str(), MNT_DETACH);
  }

  std::vector<nativeChange> take(size_t n) {
    std::vector<nativeChange> out;
    auto end = std::chrono::steady_clock::now() + 5s;
    while (out.size() < n) {
      auto got = changes_.RecvUntil(end, std::stop_token{});
      if (got.status != base::RecvStatus::kValue) break;
      out.push_back(std::move(*got.value));
    }
    return out;
  }
  testing::TempDir dir_;
  std::shared_ptr<FileEvents> hub_;
  base::Channel<nativeChange> changes_{NativeTreeWatch::kQueueCapacity};
  std::shared_ptr<NativeTreeWatch> watch_;
  std::string log_;
};

TEST_F(NativeWatch, ChangesUnderTheRootsWithTheirAuthor) {
  // The root missing at the start is in scope too: its creation is seen through its directory.
  EXPECT_NE(log_.find("surveillance RÉCURSIVE NATIVE fanotify active : 1 système(s) de "
                      "fichiers, 2 chemin(s) en scope"),
            std::string::npos)
      << log_;
  std::string root = dir_ / "root";
  // Made before the children fork: they must not allocate.
  const std::string a = root + "/sub/a.txt", b = root + "/sub/b.locked", newdir = root + "/newdir",
                    ignored = dir_ / "root2/ignored";
  // One change at a time: the kernel merges the events of one object that wait together.
  struct Step {
    std::function<void()> act;
    const char* op;
    const char* path;
  } steps[] = {
      {[&] { ::close(::open(a.c_str(), O_CREAT | O_WRONLY, 0644)); }, "create", "/sub/a.txt"},
      {[&] {
         int fd = ::open(a.c_str(), O_WRONLY);
         (void)!::write(fd, "x", 1);
         ::close(fd);
       },
       "write", "/sub/a.txt"},
      {[&] { ::chmod(a.c_str(), 0600); }, "write", "/sub/a.txt"},
      {[&] { ::rename(a.c_str(), b.c_str()); }, "rename", "/sub/a.txt"},
      {nullptr, "rename", "/sub/b.locked"},  // the other side of the move
      {[&] { ::unlink(b.c_str()); }, "delete", "/sub/b.locked"},
      {[&] {
         // Outside every root, on the same filesystem, then inside.
         ::close(::open(ignored.c_str(), O_CREAT | O_WRONLY, 0644));
         ::mkdir(newdir.c_str(), 0755);
       },
       "create", "/newdir"},
  };
  const std::string missing = dir_ / "missing";
  for (const auto& step : steps) {
    pid_t writer = step.act ? testing::RunInChild(step.act) : 0;
    auto got = take(1);
    ASSERT_EQ(got.size(), 1u) << step.op << " " << step.path;
    EXPECT_EQ(got[0].Op, step.op);
    EXPECT_EQ(got[0].Path, root + step.path);
    if (writer) {
      EXPECT_EQ(got[0].PID, writer);
    }
  }
  // The root that was missing, created now.
  const pid_t maker =
      testing::RunInChild([&] { ::close(::open(missing.c_str(), O_CREAT | O_WRONLY, 0644)); });
  auto made = take(1);
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0].Op, "create");
  EXPECT_EQ(made[0].Path, missing);
  EXPECT_EQ(made[0].PID, maker);
  // The watcher's own changes are not findings.
  ::close(::open((root + "/mine").c_str(), O_CREAT | O_WRONLY, 0644));
  auto none = changes_.RecvUntil(std::chrono::steady_clock::now() + 300ms, {});
  EXPECT_NE(none.status, base::RecvStatus::kValue) << none.value->Path;
  // Stopped, it is read no more: a change made then reaches no one.
  watch_->Stop();
  const std::string after = root + "/after";
  testing::RunInChild([&] { ::close(::open(after.c_str(), O_CREAT | O_WRONLY, 0644)); });
  EXPECT_EQ(changes_.RecvUntil(std::chrono::steady_clock::now() + 300ms, {}).status,
            base::RecvStatus::kTimeout);
}

TEST_F(NativeWatch, WritesOutsideEveryRootStopAtTheKernelUntilTheirDirectoryMovesIn) {
  const std::string root = dir_ / "root", out = dir_ / "root2/f", above = dir_ / "top";
  const std::string moved = root + "/moved";
  int markers = 0;
  // Waits for a marker written in scope after what came before: the watch has read that too.
  auto settle = [&] {
    const std::string mark = root + "/mark" + std::to_string(++markers);
    testing::RunInChild([&] { ::close(::open(mark.c_str(), O_CREAT | O_WRONLY, 0644)); });
    for (;;) {
      auto got = take(1);
      if (got.empty()) return std::vector<nativeChange>{};
      if (got[0].Path == mark) return got;
    }
  };
  auto write = [](const std::string& path, int times) {
    testing::RunInChild([&] {
      for (int i = 0; i < times; ++i) {
        int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_APPEND, 0644);
        (void)!::write(fd, "x", 1);
        ::close(fd);
      }
    });
  };
  write(out, 1);
  write(above, 3);  // above a root: never ignored, what is made there may become one
  ASSERT_FALSE(settle().empty());
  EXPECT_EQ(watch_->IgnoredDirs(), 1u);
  const uint64_t read_before = watch_->OutOfScope();
  write(out, 50);
  ASSERT_FALSE(settle().empty());
  EXPECT_EQ(watch_->OutOfScope(), read_before) << "the kernel dropped them";
  EXPECT_EQ(watch_->IgnoredDirs(), 1u);

  // Moved into a root, once the watch has read the move its writes are changes again (a write
  // in the moment before is dropped by the kernel: the move itself is the change then).
  const std::string from = dir_ / "root2";
  testing::RunInChild([&] { ::rename(from.c_str(), moved.c_str()); });
  auto next = [&](const std::string& path, const char* op) {
    for (auto end = std::chrono::steady_clock::now() + 5s;;) {
      auto got = changes_.RecvUntil(end, std::stop_token{});
      if (got.status != base::RecvStatus::kValue) return false;
      if (got.value->Path == path && got.value->Op == op) return true;
    }
  };
  ASSERT_TRUE(next(moved, "rename"));
  EXPECT_EQ(watch_->IgnoredDirs(), 0u);
  write(moved + "/f", 1);
  EXPECT_TRUE(next(moved + "/f", "write"));
}

TEST_F(NativeWatch, AChangeDeeperThanAPathCanSayIsCountedNotDropped) {
  // 1 000 levels of 8-byte names: a path of 9 000 bytes, made one level at a time.
  int fd = ::open((dir_ / "root").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < 1000; ++i) {
    ASSERT_EQ(::mkdirat(fd, "deeplevl", 0755), 0) << i;
    int next = ::openat(fd, "deeplevl", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    ASSERT_GE(next, 0);
    fd = next;
  }
  EXPECT_EQ(watch_->TakeUnresolved(), 0u);
  // Written by another process: the watch drops its own.
  testing::RunInChild(
      [fd] { ::close(::openat(fd, "README_DECRYPT.txt", O_CREAT | O_WRONLY | O_CLOEXEC, 0644)); });
  ::close(fd);
  // Its own change comes last: once it is out, the deep one has been read.
  const std::string mark = dir_ / "root/mark";
  testing::RunInChild([&] { ::close(::open(mark.c_str(), O_CREAT | O_WRONLY, 0644)); });
  bool seen = false;
  while (!seen) {
    auto got = take(1);
    if (got.empty()) break;
    seen = got[0].Path == mark;
  }
  ASSERT_TRUE(seen);
  EXPECT_GE(watch_->TakeUnresolved(), 1u);
  EXPECT_NE(log_.find("résolution de chemin en échec"), std::string::npos) << log_;
}

TEST_F(NativeWatch, AFileRootIsWatchedThroughItsDirectory) {
  const std::string rc = dir_ / "root/sub/.bashrc", other = dir_ / "root/sub/other";
  ASSERT_TRUE(base::WriteFileAtomic(rc, "", 0644));
  watch_->Stop();
  watch_ = NativeTreeWatch::Start(
      *hub_, {rc}, ::getpid(), [this](const std::string& line) { log_ += line + "\n"; }, changes_);
  ASSERT_TRUE(watch_) << log_;
  EXPECT_TRUE(watch_->inScope(rc));
  EXPECT_FALSE(watch_->inScope(other)) << "its directory's other files are not";
  testing::RunInChild([&] { ::close(::open(other.c_str(), O_CREAT | O_WRONLY, 0644)); });
  pid_t writer = testing::RunInChild([&] {
    int fd = ::open(rc.c_str(), O_WRONLY | O_APPEND);
    (void)!::write(fd, "x", 1);
    ::close(fd);
  });
  auto got = take(1);
  ASSERT_EQ(got.size(), 1u) << log_;
  EXPECT_EQ(got[0].Path, rc);
  EXPECT_EQ(got[0].PID, writer);
  EXPECT_EQ(got[0].Op, "write");
}

TEST(InScope, ARootIsAPrefixOnlyAtAPathBoundary) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  testing::TempDir dir;
  std::filesystem::create_directories(dir / "Downloads");
  std::string log;
  auto hub = *FileEvents::Start();
  base::Channel<nativeChange> changes(1);
  auto w = NativeTreeWatch::Start(
      *hub, {dir / "Downloads"}, ::getpid(), [&](const std::string& l) { log += l; }, changes);
  if (!w) GTEST_SKIP() << log;
  EXPECT_TRUE(w->inScope(dir / "Downloads"));
  EXPECT_TRUE(w->inScope(dir / "Downloads/x"));
  EXPECT_TRUE(w->inScope(dir / "Downloads/sub/../y"));
  EXPECT_FALSE(w->inScope(dir / "Downloads2/x"));
  EXPECT_FALSE(w->inScope(dir / "Downloads/../other"));
  w->Stop();
}

}  // namespace
}  // namespace kesti::kernel
