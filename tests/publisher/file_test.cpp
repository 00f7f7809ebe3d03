#include "publisher/file.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <utime.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <limits>
#include <thread>

#include "base/files.h"
#include "logcapture.h"
#include "testutil.h"

namespace kesti::publisher {
namespace {

using namespace std::chrono_literals;
using testing::ScopedEnv;

// A wall clock the test moves.
struct TestClock {
  std::atomic<int64_t> ns{0};
  void Set(base::Time t) { ns = t.time_since_epoch().count(); }
  FilePublisher::Now Func() {
    return [this] { return base::Time(std::chrono::nanoseconds(ns.load())); };
  }
};

base::Time at(int y, int mo, int d, int h, int mi, int s, int ms = 0) {
  using namespace std::chrono;
  return base::Time(sys_days(year(y) / mo / d).time_since_epoch() + hours(h) + minutes(mi) +
                    seconds(s) + milliseconds(ms));
}

ucef::EventPtr event(const std::string& summary) {
  auto e = ucef::NewEvent(ucef::EventType::kLog, ucef::Severity::kInfo, summary, {});
  e->wire = "{\"summary\":\"" + summary + "\"}";
  return e;
}

std::vector<std::string> names(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(n);
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

std::string gunzip(const std::string& path) {
  gzFile f = gzopen(path.c_str(), "rb");
  std::string out;
  char buf[4096];
  int n;
  while ((n = gzread(f, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  gzclose(f);
  return out;
}

mode_t modeOf(const std::string& path) {
  struct stat st;
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

class FilePublisherTest : public ::testing::Test {
 protected:
  std::unique_ptr<FilePublisher> open(FileConfig cfg) {
    if (cfg.OutputDir.empty()) cfg.OutputDir = dir_.path();
    auto p = FilePublisher::New(cfg, clock_.Func());
    EXPECT_TRUE(p) << p.error().Message();
    return p ? std::move(*p) : nullptr;
  }
  testing::TempDir dir_;
  TestClock clock_;
};

TEST_F(FilePublisherTest, DefaultDirectoryRules) {
  ScopedEnv pd("ProgramData", std::nullopt);
  {
    ScopedEnv env("NORVA_EVENTS_DIR", std::nullopt);
    EXPECT_EQ(defaultEventsDir(), "/var/log/kesti/events");
  }
  {
    ScopedEnv env("NORVA_EVENTS_DIR", "/srv/ev");
    EXPECT_EQ(defaultEventsDir(), "/srv/ev");
  }
  ScopedEnv env("NORVA_EVENTS_DIR", "");
  ScopedEnv pd2("ProgramData", "/pd");
  EXPECT_EQ(defaultEventsDir(), "/pd/Kesti/events");
}

TEST_F(FilePublisherTest, WritesLinesAndAppendsToTodaysFile) {
  clock_.Set(at(2025, 3, 14, 12, 0, 0));
  std::string path = dir_ / "events-2025-03-14.jsonl";
  ASSERT_TRUE(base::WriteFileAtomic(path, "{\"earlier\":1}\n", 0600));
  auto p = open({});
  EXPECT_EQ(p->CurrentPath(), path);
  p->Publish(event("a"));
  p->Publish(nullptr);  // ignored
  p->Publish(event("b"));
  ASSERT_TRUE(p->Close());
  EXPECT_TRUE(p->Close());  // a second Close does nothing
  EXPECT_EQ(*base::ReadFile(path), "{\"earlier\":1}\n{\"summary\":\"a\"}\n{\"summary\":\"b\"}\n");
  EXPECT_EQ(p->Stats().sent, 2);
  EXPECT_EQ(p->Stats().dropped, 0);
  EXPECT_EQ(modeOf(path), 0600u);
}

TEST_F(FilePublisherTest, UnserialisableEventIsDroppedAndLogged) {
  testing::LogCapture log;
  clock_.Set(at(2025, 3, 14, 12, 0, 0));
  auto p = open({});
  auto bad = ucef::NewEvent(ucef::EventType::kLog, ucef::Severity::kInfo, "x", {});
  bad->details = ucef::Json::MakeMap().Set("v", std::numeric_limits<double>::infinity());
  p->Publish(bad);
  auto good = ucef::NewEvent(ucef::EventType::kLog, ucef::Severity::kInfo, "y", {});
  p->Publish(good);  // no wire bytes: serialised here
  ASSERT_TRUE(p->Close());
  EXPECT_EQ(p->Stats().dropped, 1);
  EXPECT_EQ(p->Stats().sent, 1);
  EXPECT_NE(log.Text().find("file publisher: marshal: "), std::string::npos);
  EXPECT_EQ(*base::ReadFile(p->CurrentPath()), *ucef::Marshal(*good) + "\n");
}

TEST_F(FilePublisherTest, UtcMidnightRotatesAndArchives) {
  clock_.Set(at(2025, 3, 14, 23, 59, 59, 900));
  FileConfig cfg;
  cfg.Compress = true;
  auto p = open(cfg);
  p->Publish(event("before"));
  clock_.Set(at(2025, 3, 15, 0, 0, 0, 100));
  p->Publish(event("after"));
  ASSERT_TRUE(p->Close());
  EXPECT_EQ(names(dir_.path()),
            (std::vector<std::string>{"events-2025-03-14.jsonl.gz", "events-2025-03-15.jsonl"}));
  EXPECT_EQ(gunzip(dir_ / "events-2025-03-14.jsonl.gz"), "{\"summary\":\"before\"}\n");
  EXPECT_EQ(modeOf(dir_ / "events-2025-03-14.jsonl.gz"), 0600u);
  EXPECT_EQ(*base::ReadFile(dir_ / "events-2025-03-15.jsonl"), "{\"summary\":\"after\"}\n");
}

TEST_F(FilePublisherTest, SizeRotationGivesFollowOnFilesAndNeverOverwritesAnArchive) {
  clock_.Set(at(2025, 3, 14, 8, 0, 0));
  FileConfig cfg;
  cfg.MaxSizeMB = 1;
  cfg.Compress = true;
  std::string big(600 * 1024, 'x');
  auto bigEvent = [&](char c) {
    auto e = event("");
    e->wire = std::string(600 * 1024, c);
    return e;
  };
  {
    auto p = open(cfg);
    for (char c : {'a', 'b', 'c', 'd', 'e'}) p->Publish(bigEvent(c));
    ASSERT_TRUE(p->Close());
    EXPECT_EQ(p->Stats().sent, 5);
  }
  // 1.2 MB per file: a+b, c+d, then e in the third file.
  EXPECT_EQ(names(dir_.path()),
            (std::vector<std::string>{"events-2025-03-14.1.jsonl.gz", "events-2025-03-14.2.jsonl",
                                      "events-2025-03-14.jsonl.gz"}));
  EXPECT_EQ(gunzip(dir_ / "events-2025-03-14.jsonl.gz"),
            std::string(600 * 1024, 'a') + "\n" + std::string(600 * 1024, 'b') + "\n");
  EXPECT_EQ(gunzip(dir_ / "events-2025-03-14.1.jsonl.gz"),
            std::string(600 * 1024, 'c') + "\n" + std::string(600 * 1024, 'd') + "\n");
  // A restart the same day continues the last file; its existing size counts.
  {
    auto p = open(cfg);
    EXPECT_EQ(p->CurrentPath(), dir_ / "events-2025-03-14.2.jsonl");
    p->Publish(bigEvent('f'));
    p->Publish(bigEvent('g'));  // 1.2 MB reached before g: g opens part 3
    ASSERT_TRUE(p->Close());
    EXPECT_EQ(p->CurrentPath(), dir_ / "events-2025-03-14.3.jsonl");
  }
  EXPECT_EQ(gunzip(dir_ / "events-2025-03-14.2.jsonl.gz"),
            std::string(600 * 1024, 'e') + "\n" + std::string(600 * 1024, 'f') + "\n");
  // When the day's last file is already archived, a new one follows it.
  ASSERT_EQ(::rename((dir_ / "events-2025-03-14.3.jsonl").c_str(), (dir_ / "kept-aside").c_str()),
            0);
  ASSERT_TRUE(base::WriteFileAtomic(dir_ / "events-2025-03-14.3.jsonl.gz", "archive", 0600));
  auto p = open(cfg);
  EXPECT_EQ(p->CurrentPath(), dir_ / "events-2025-03-14.4.jsonl");
  ASSERT_TRUE(p->Close());
  EXPECT_EQ(*base::ReadFile(dir_ / "events-2025-03-14.3.jsonl.gz"), "archive");
}

TEST_F(FilePublisherTest, RetentionRemovesOnlyOldOwnFilesAndNeverTheCurrentOne) {
  clock_.Set(at(2025, 3, 14, 12, 0, 0));
  auto setAge = [&](const std::string& name, int days) {
    std::string path = dir_ / name;
    if (!base::ReadFile(path)) {
      ASSERT_TRUE(base::WriteFileAtomic(path, "x", 0600));
    }
    auto t = std::chrono::system_clock::to_time_t(
        std::chrono::time_point_cast<std::chrono::system_clock::duration>(
            at(2025, 3, 14, 12, 0, 0) - std::chrono::hours(24 * days)));
    struct utimbuf times {
      t, t
    };
    ASSERT_EQ(::utime(path.c_str(), &times), 0);
  };
  FileConfig cfg;
  cfg.RetentionDays = 7;
  auto p = open(cfg);
  setAge("events-2025-03-04.jsonl.gz", 10);
  setAge("events-2025-03-10.jsonl.gz", 4);
  setAge("events-2025-03-01.3.jsonl", 13);
  setAge("other-2025-03-01.jsonl", 30);   // another publisher's file
  setAge("notes.txt", 30);                // not ours at all
  setAge("events-2025-03-14.jsonl", 30);  // the current file, whatever its age
  p->SweepRetention();
  EXPECT_EQ(names(dir_.path()),
            (std::vector<std::string>{"events-2025-03-10.jsonl.gz", "events-2025-03-14.jsonl",
                                      "notes.txt", "other-2025-03-01.jsonl"}));
  ASSERT_TRUE(p->Close());

  FileConfig keep;  // 0 days: nothing is ever removed
  auto q = open(keep);
  setAge("events-2025-01-01.jsonl.gz", 60);
  q->SweepRetention();
  EXPECT_TRUE(base::ReadFile(dir_ / "events-2025-01-01.jsonl.gz"));
  ASSERT_TRUE(q->Close());
}

TEST_F(FilePublisherTest, APublishedEventIsInTheFileAtOnce) {
  clock_.Set(at(2025, 3, 14, 12, 0, 0));
  FileConfig cfg;
  cfg.FlushIntervalSec = 3600;  // no flush tick comes during the test
  auto p = open(cfg);
  p->Publish(event("alert"));
  EXPECT_EQ(*base::ReadFile(p->CurrentPath()), "{\"summary\":\"alert\"}\n");
  p->PublishBatch({event("one"), event("two")});
  EXPECT_EQ(*base::ReadFile(p->CurrentPath()),
            "{\"summary\":\"alert\"}\n{\"summary\":\"one\"}\n{\"summary\":\"two\"}\n");
  EXPECT_EQ(p->Stats().sent, 3);
  ASSERT_TRUE(p->Close());
}

TEST_F(FilePublisherTest, ConcurrentPublishersKeepLinesWhole) {
  clock_.Set(at(2025, 3, 14, 12, 0, 0));
  auto p = open({});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Built by appending: GCC 12 at -O3 warns falsely (-Wrestrict) on "t" + std::string.
      std::string name = "t";
      name += std::to_string(t);
      for (int i = 0; i < 2000; ++i) p->Publish(event(name));
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_TRUE(p->Close());
  std::string content = *base::ReadFile(p->CurrentPath());
  size_t lines = 0, pos = 0;
  while ((pos = content.find('\n', pos)) != std::string::npos) {
    ++lines;
    ++pos;
  }
  EXPECT_EQ(lines, 8000u);
  EXPECT_EQ(content.size(), 8000u * std::string("{\"summary\":\"t0\"}\n").size());
}

// Lines of every .jsonl file in dir; fails the test on a line without its end.
std::vector<std::string> wholeLines(const std::string& dir) {
  std::vector<std::string> lines;
  for (const auto& n : names(dir)) {
    if (!n.ends_with(".jsonl")) continue;
    std::string content = *base::ReadFile(dir + "/" + n);
    EXPECT_TRUE(content.empty() || content.back() == '\n') << n << " ends in a torn line";
    size_t pos = 0;
    for (size_t nl; (nl = content.find('\n', pos)) != std::string::npos; pos = nl + 1) {
      lines.push_back(content.substr(pos, nl - pos));
    }
  }
  return lines;
}

// A small tmpfs of this test's own, in a mount namespace of its own.
class FullDiskTest : public FilePublisherTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private tmpfs";
    static const bool unshared = ::unshare(CLONE_NEWNS) == 0 &&
                                 ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    ASSERT_TRUE(unshared);
    fs_ = dir_ / "fs";
    ASSERT_EQ(::mkdir(fs_.c_str(), 0700), 0);
    ASSERT_EQ(::mount("tmpfs", fs_.c_str(), "tmpfs", 0, "size=200k"), 0);
  }
  void TearDown() override {
    if (!fs_.empty()) ::umount2(fs_.c_str(), MNT_DETACH);
  }
  // Leaves about `left` bytes free.
  void fill(size_t left) {
    struct statvfs vfs;
    ASSERT_EQ(::statvfs(fs_.c_str(), &vfs), 0);
    size_t free_bytes = vfs.f_bavail * vfs.f_frsize;
    ASSERT_GT(free_bytes, left);
    ASSERT_TRUE(base::WriteFileAtomic(fs_ + "/filler", std::string(free_bytes - left, 'f'), 0600));
  }
  std::string fs_;
};

TEST_F(FullDiskTest, CountsMatchTheWholeLinesOnDiskWhereverTheWriteFails) {
  // Every event is written when it is published: the write is what meets the full disk, and a
  // rotation or the close afterwards keeps the counts exact.
  struct Case {
    const char* step;  // what follows the events
    size_t left;       // bytes free before the first event (0: an empty disk)
    int events;
  };
  const std::vector<Case> cases = {
      {"write", 0, 400},
      {"rotate", 10000, 40},
      {"close", 10000, 40},
  };
  std::string line(1000, 'x');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    testing::LogCapture log;
    std::string out = fs_ + "/" + c.step;
    clock_.Set(at(2025, 3, 14, 12, 0, 0));
    FileConfig cfg;
    cfg.OutputDir = out;
    cfg.FlushIntervalSec = 1;
    auto p = open(cfg);
    if (c.left > 0) fill(c.left);
    for (int i = 0; i < c.events; ++i) {
      auto e = event("");
      e->wire = "{\"n\":" + std::to_string(i) + ",\"pad\":\"" + line + "\"}";
      p->Publish(e);
    }
    int total = c.events;
    if (std::string(c.step) == "rotate") {
      clock_.Set(at(2025, 3, 15, 0, 0, 1));
      p->Publish(event("next day"));
      ++total;
    }
    (void)p->Close();
    EXPECT_TRUE(p->Close());  // a second Close has nothing to report
    auto lines = wholeLines(out);
    EXPECT_EQ(p->Stats().sent, static_cast<int64_t>(lines.size()));
    EXPECT_EQ(p->Stats().sent + p->Stats().dropped, total);
    EXPECT_GT(p->Stats().dropped, 0);
    // Said once, with the cause once.
    EXPECT_EQ(log.Count("file publisher: write: No space left on device\n"), 1u) << log.Text();
    ::unlink((fs_ + "/filler").c_str());
    std::filesystem::remove_all(out);
  }
}

TEST_F(FilePublisherTest, RemovedDirectoryIsRecreatedAtTheNextWrite) {
  testing::LogCapture log;
  clock_.Set(at(2025, 3, 14, 12, 0, 0));
  FileConfig cfg;
  cfg.OutputDir = dir_ / "events";
  cfg.FlushIntervalSec = 1;
  auto p = open(cfg);
  p->Publish(event("before"));
  for (int i = 0; i < 300 && base::ReadFile(p->CurrentPath())->empty(); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  std::filesystem::remove_all(cfg.OutputDir);
  p->Publish(event("after"));
  ASSERT_TRUE(
      log.WaitFor("was removed, writing to " + cfg.OutputDir + "/events-2025-03-14.jsonl", 1, 5s))
      << log.Text();
  ASSERT_TRUE(p->Close());
  EXPECT_EQ(*base::ReadFile(cfg.OutputDir + "/events-2025-03-14.jsonl"),
            "{\"summary\":\"after\"}\n");
}

TEST_F(FilePublisherTest, UnusableDirectoryFailsCreation) {
  ASSERT_TRUE(base::WriteFileAtomic(dir_ / "file", "", 0600));
  FileConfig cfg;
  cfg.OutputDir = dir_ / "file/sub";
  auto p = FilePublisher::New(cfg, clock_.Func());
  ASSERT_FALSE(p);
  // Said once by whoever reports it ("file publisher: mkdir ..."), not twice.
  EXPECT_TRUE(p.error().Message().starts_with("mkdir " + cfg.OutputDir + ": "))
      << p.error().Message();
}

}  // namespace
}  // namespace kesti::publisher
