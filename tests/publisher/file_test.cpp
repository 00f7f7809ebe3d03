#include "publisher/file.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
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

TEST_F(FilePublisherTest, FlushTickWritesBufferedEvents) {
  clock_.Set(at(2025, 3, 14, 12, 0, 0));
  FileConfig cfg;
  cfg.FlushIntervalSec = 1;
  auto p = open(cfg);
  p->Publish(event("tick"));
  EXPECT_EQ(*base::ReadFile(p->CurrentPath()), "");  // still in the 64 KiB buffer
  for (int i = 0; i < 300 && base::ReadFile(p->CurrentPath())->empty(); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(*base::ReadFile(p->CurrentPath()), "{\"summary\":\"tick\"}\n");
  ASSERT_TRUE(p->Close());
}

TEST_F(FilePublisherTest, ConcurrentPublishersKeepLinesWhole) {
  clock_.Set(at(2025, 3, 14, 12, 0, 0));
  auto p = open({});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) p->Publish(event("t" + std::to_string(t)));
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

TEST_F(FilePublisherTest, UnusableDirectoryFailsCreation) {
  ASSERT_TRUE(base::WriteFileAtomic(dir_ / "file", "", 0600));
  FileConfig cfg;
  cfg.OutputDir = dir_ / "file/sub";
  auto p = FilePublisher::New(cfg, clock_.Func());
  ASSERT_FALSE(p);
  EXPECT_NE(p.error().Message().find("file publisher: mkdir " + cfg.OutputDir), std::string::npos);
}

}  // namespace
}  // namespace kesti::publisher
