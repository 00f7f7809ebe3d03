#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "collector/collector.h"
#include "collectors/metrics/cpu.h"
#include "collectors/metrics/disk.h"
#include "collectors/metrics/memory.h"
#include "event_view.h"
#include "fixture.h"
#include "logcapture.h"
#include "logger/logger.h"

namespace kesti::collectors {
namespace {

using testing::Details;

using namespace std::chrono_literals;
using nlohmann::json;
using testing::FixtureTree;

std::string meminfo(uint64_t total_kb, uint64_t free_kb) {
  return "MemTotal: " + std::to_string(total_kb) + " kB\nMemFree: " + std::to_string(free_kb) +
         " kB\nMemAvailable: " + std::to_string(free_kb) + " kB\nBuffers: 0 kB\nCached: 0 kB\n";
}

TEST(MemoryCollector, SeverityAndSummary) {
  struct Case {
    uint64_t free_kb;  // of 1000000 kB
    ucef::Severity severity;
    const char* summary;
  } cases[] = {
      {15000, ucef::Severity::kInfo, "RAM 98.5% used (0.9/1.0 GB)"},
      {10000, ucef::Severity::kMedium, "RAM saturée: 99.0% utilisés"},
      {0, ucef::Severity::kMedium, "RAM saturée: 100.0% utilisés"},
  };
  for (const auto& c : cases) {
    FixtureTree t;
    t.Write("/proc/meminfo", meminfo(1000000, c.free_kb));
    auto m = std::make_shared<MemoryCollector>(5s, 99.0, t.root());
    auto r = m->CollectOnce({});
    ASSERT_TRUE(r.ev);
    EXPECT_EQ(r.ev->severity, c.severity) << c.summary;
    EXPECT_EQ(r.ev->summary, c.summary);
    EXPECT_EQ(r.ev->event_type, ucef::EventType::kMetric);
    EXPECT_EQ(r.ev->anomaly_category, ucef::AnomalyCategory::kMetric);
  }
}

TEST(MemoryCollector, DetailsInOrderAndNoSwap) {
  FixtureTree t;
  t.Write("/proc/meminfo", meminfo(2 * 1048576, 1048576));
  auto r = std::make_shared<MemoryCollector>(5s, 99.0, t.root())->CollectOnce({});
  auto text = *ucef::Marshal(*r.ev);
  EXPECT_NE(text.find(R"("details":{"total_gb":2,"used_gb":1,"available_gb":1,"percent":50,)"
                      R"("swap_total_gb":0,"swap_used_gb":0,"swap_percent":0})"),
            std::string::npos)
      << text;
  FixtureTree empty;
  r = std::make_shared<MemoryCollector>(5s, 99.0, empty.root())->CollectOnce({});
  EXPECT_FALSE(r.ev);
  ASSERT_TRUE(r.err.has_value());
}

class DiskTest : public ::testing::Test {
 protected:
  void mounts(const std::vector<std::pair<std::string, std::string>>& points) {
    std::string info;
    int id = 30;
    for (const auto& [mount, type] : points) {
      ++id;
      info += std::to_string(id) + " 1 8:1 / " + mount + " rw - " + type + " /dev/sd" +
              std::to_string(id) + " rw\n";
    }
    tree_.Write("/proc/filesystems", "nodev\ttmpfs\n\text4\n\tvfat\n\tsquashfs\n");
    tree_.Write("/proc/self/mountinfo", info);
  }
  collector::result run(std::map<std::string, double> percents) {
    auto usage = [percents](const std::string& mount) -> base::Result<sysinfo::DiskUsage> {
      auto it = percents.find(mount);
      if (it == percents.end()) return base::Error("no usage");
      uint64_t total = 1000ULL << 30;
      auto used = static_cast<uint64_t>(static_cast<double>(total) * it->second / 100.0);
      return sysinfo::DiskUsage{total, used, total - used, it->second};
    };
    return std::make_shared<DiskCollector>(30s, 92.0, 97.0, tree_.root(), usage)->CollectOnce({});
  }
  FixtureTree tree_;
};

TEST_F(DiskTest, OnlyPrimaryMountsRaiseTheSeverity) {
  mounts({{"/", "ext4"}, {"/data", "ext4"}});
  auto r = run({{"/", 50.0}, {"/data", 99.0}});
  EXPECT_EQ(r.ev->severity, ucef::Severity::kInfo);
  EXPECT_EQ(r.ev->summary, "Disk: max 50.0% used");
  auto d = Details(r);
  ASSERT_EQ(d["partitions"].size(), 2u);
  EXPECT_EQ(d["partitions"][1]["mountpoint"], "/data");
  EXPECT_EQ(d["max_percent"], 50.0);
}

TEST_F(DiskTest, ThresholdsAndTies) {
  struct Case {
    std::map<std::string, double> percents;
    ucef::Severity severity;
    const char* summary;
  } cases[] = {
      {{{"/", 95.0}, {"/var", 95.0}}, ucef::Severity::kMedium, "Disk / : 95.0% utilisé"},
      {{{"/", 91.9}, {"/var", 92.0}}, ucef::Severity::kMedium, "Disk /var : 92.0% utilisé"},
      {{{"/", 97.0}, {"/var", 10.0}}, ucef::Severity::kHigh, "Disk / presque plein : 97.0%"},
      {{{"/", 96.9}, {"/var", 10.0}}, ucef::Severity::kMedium, "Disk / : 96.9% utilisé"},
  };
  for (const auto& c : cases) {
    mounts({{"/", "ext4"}, {"/var", "ext4"}});
    auto r = run(c.percents);
    EXPECT_EQ(r.ev->severity, c.severity) << c.summary;
    EXPECT_EQ(r.ev->summary, c.summary);
  }
}

TEST_F(DiskTest, SkippedMountsAndNoPrimary) {
  mounts({{"/devdata", "ext4"},
          {"/snap/core", "squashfs"},
          {"/media/usb", "vfat"},
          {"/zero", "ext4"},
          {"/unreadable", "ext4"}});
  tree_.Write("/proc/diskstats", " 8 0 sda 1 0 8 3 2 0 16 5 0 0 0\n");
  auto r = run({{"/devdata", 99.0}, {"/snap/core", 100.0}, {"/media/usb", 99.5}, {"/zero", 0.0}});
  auto d = Details(r);
  // /devdata begins with "/dev"; squashfs is skipped; /zero has a total but /unreadable none.
  ASSERT_EQ(d["partitions"].size(), 2u) << d.dump();
  EXPECT_EQ(d["partitions"][0]["mountpoint"], "/media/usb");
  EXPECT_EQ(d["partitions"][0]["fstype"], "vfat");
  EXPECT_EQ(d["max_percent"], 0.0);
  EXPECT_EQ(r.ev->summary, "Disk: max 0.0% used");
  EXPECT_EQ(d["io"]["sda"]["read_bytes_total"], 8 * 512);
  EXPECT_EQ(d["io"]["sda"]["write_time_ms"], 5);
}

TEST_F(DiskTest, NoPartitionsAndListingError) {
  mounts({});
  auto r = run({});
  auto text = *ucef::Marshal(*r.ev);
  EXPECT_NE(text.find(R"("details":{"partitions":[],"max_percent":0})"), std::string::npos) << text;
  FixtureTree empty;
  r = std::make_shared<DiskCollector>(30s, 92.0, 97.0, empty.root())->CollectOnce({});
  EXPECT_FALSE(r.ev);
  EXPECT_TRUE(r.err.has_value());
}

TEST(CPUCollector, FixtureRun) {
  FixtureTree t;
  t.Write("/proc/stat",
          "cpu 100 0 100 800 0 0 0 0\ncpu0 50 0 50 400 0 0 0 0\ncpu1 50 0 50 400 0 0 0 0\n");
  t.Write("/proc/loadavg", "0.00 0.25 0.50 1/1 1\n");
  auto c = std::make_shared<CPUCollector>(5s, t.root());
  // The overall reading since construction: all the new time was busy.
  t.Write("/proc/stat",
          "cpu 200 0 100 800 0 0 0 0\ncpu0 100 0 50 400 0 0 0 0\ncpu1 100 0 50 400 0 0 0 0\n");
  std::stop_source src;
  auto r = c->CollectOnce({}, src.get_token());
  ASSERT_TRUE(r.ev);
  EXPECT_EQ(r.ev->severity, ucef::Severity::kMedium);
  EXPECT_EQ(r.ev->summary, "CPU très élevé : 100.0%");
  auto text = *ucef::Marshal(*r.ev);
  // Frequency and a zero load average are omitted; the 500 ms sample saw no change.
  EXPECT_NE(text.find(R"("details":{"percent_total":100,"percent_per_core":[0,0],"core_count":2,)"
                      R"("load_avg_5m":0.25,"load_avg_15m":0.5})"),
            std::string::npos)
      << text;
}

TEST(CPUCollector, ThresholdIs98) {
  FixtureTree t;
  // 980 of 1000 new ticks busy, then 979.
  for (auto [busy, severity, summary] :
       {std::tuple{980, ucef::Severity::kMedium, "CPU très élevé : 98.0%"},
        std::tuple{979, ucef::Severity::kInfo, "CPU usage: 97.9%"}}) {
    t.Write("/proc/stat", "cpu 0 0 0 0 0 0 0 0\ncpu0 0 0 0 0 0 0 0 0\n");
    auto c = std::make_shared<CPUCollector>(5s, t.root());
    t.Write("/proc/stat", "cpu " + std::to_string(busy) + " 0 0 " + std::to_string(1000 - busy) +
                              " 0 0 0 0\ncpu0 0 0 0 0 0 0 0 0\n");
    std::stop_source src;
    auto r = c->CollectOnce({}, src.get_token());
    ASSERT_TRUE(r.ev);
    EXPECT_EQ(r.ev->severity, severity);
    EXPECT_EQ(r.ev->summary, summary);
  }
}

// The manager with the real collectors against this machine.
TEST(Manager, RealCollectorsProducePlausibleEvents) {
  testing::LogCapture log;
  testing::TempDir state;
  collector::EventQueue out(100);
  collector::HostEnv env;
  env.state.dirs = {state.path()};
  {
    collector::Manager m(out, env);
    m.Register(std::make_shared<CPUCollector>(100ms));
    m.Register(std::make_shared<MemoryCollector>(100ms, 99.0));
    m.Register(std::make_shared<DiskCollector>(100ms, 92.0, 97.0));
    EXPECT_EQ(m.CollectorCount(), 3u);
    std::stop_source src;
    ASSERT_TRUE(m.Start(src.get_token(), "agent-x", "", "Lab", "server", "", {"dev"}));
    std::map<std::string, json> seen;
    std::map<std::string, std::string> raw;
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (seen.size() < 3 && std::chrono::steady_clock::now() < deadline) {
      std::stop_source never;
      auto r = out.RecvUntil(deadline, never.get_token());
      if (r.status != base::RecvStatus::kValue) break;
      auto text = *ucef::Marshal(**r.value);
      seen[(*r.value)->source] = json::parse(text);
    }
    src.request_stop();
    m.Wait();
    ASSERT_EQ(seen.size(), 3u);
    for (auto& [name, ev] : seen) {
      EXPECT_EQ(ev["equipment_id"], "agent-x");
      EXPECT_EQ(ev["profiles"], json::array({"dev"}));
      EXPECT_EQ(ev["location"], "Lab");
      EXPECT_EQ(ev["os"], "linux");
      EXPECT_EQ(ev["event_type"], "metric");
    }
    EXPECT_EQ(seen["cpu"]["details"]["core_count"], ::sysconf(_SC_NPROCESSORS_ONLN));
    EXPECT_EQ(seen["cpu"]["details"]["percent_per_core"].size(),
              static_cast<size_t>(::sysconf(_SC_NPROCESSORS_ONLN)));
    double total_gb = seen["memory"]["details"]["total_gb"];
    auto meminfo = *base::ReadFile("/proc/meminfo");
    double kb = std::stod(meminfo.substr(meminfo.find(':') + 1));
    EXPECT_NEAR(total_gb, kb / 1048576.0, kb / 1048576.0 * 0.01);
    EXPECT_FALSE(seen["disk"]["details"]["partitions"].empty()) << seen["disk"].dump();
    EXPECT_NE(log.Text().find("[manager] host="), std::string::npos);
    EXPECT_NE(log.Text().find("user_link=unbound profils=dev"), std::string::npos) << log.Text();
    for (const char* c : {"cpu", "memory", "disk"}) {
      EXPECT_NE(log.Text().find(std::string("[manager] starting collector: ") + c),
                std::string::npos);
    }
  }
}

// With the event queue full, every further event is dropped with a line, and nothing waits.
TEST(Manager, ForwarderDropsWhenTheEventQueueIsFull) {
  class Burst : public collector::Collector {
   public:
    void Collect(std::stop_token, ucef::HostInfo host, collector::EventSink out) override {
      for (int i = 0; i < 5; ++i) {
        if (out.TrySend(ucef::NewEvent(ucef::EventType::kLog, ucef::Severity::kInfo, "b", host)) !=
            base::SendStatus::kOk) {
          logger::Printf("[burst] output channel full, dropping event");
        }
      }
    }
    std::string_view Name() const override { return "burst"; }
  };
  testing::LogCapture log;
  testing::TempDir state;
  collector::EventQueue out(2);
  collector::HostEnv env;
  env.state.dirs = {state.path()};
  collector::Manager m(out, env);
  m.Register(std::make_shared<Burst>());
  std::stop_source src;
  ASSERT_TRUE(m.Start(src.get_token(), "a", "", "", "", "", {}));
  m.Wait();  // Collect returns by itself; its queue is closed and drained
  ASSERT_TRUE(log.WaitFor("[burst] output channel full, dropping event", 3));
  EXPECT_EQ(out.Size(), 2u);
  EXPECT_EQ((*out.TryRecv())->source, "burst");
}

TEST(Manager, TheForwarderMarksTheEventsOfCollectorsThatReportEveryCycle) {
  class One : public collector::Collector {
   public:
    One(std::string name, bool every_cycle) : name_(std::move(name)), every_(every_cycle) {}
    void Collect(std::stop_token, ucef::HostInfo host, collector::EventSink out) override {
      (void)out.TrySend(
          ucef::NewEvent(ucef::EventType::kProcess, ucef::Severity::kHigh, name_, host));
    }
    std::string_view Name() const override { return name_; }
    bool ReportsEveryCycle() const override { return every_; }

   private:
    std::string name_;
    bool every_;
  };
  testing::TempDir state;
  collector::EventQueue out(10);
  collector::HostEnv env;
  env.state.dirs = {state.path()};
  collector::Manager m(out, env);
  m.Register(std::make_shared<One>("report", true));
  m.Register(std::make_shared<One>("alert", false));
  std::stop_source src;
  ASSERT_TRUE(m.Start(src.get_token(), "a", "", "", "", "", {}));
  m.Wait();
  std::map<std::string, bool> marked;
  while (auto ev = out.TryRecv()) marked[(*ev)->source] = (*ev)->cycle_report;
  EXPECT_EQ(marked, (std::map<std::string, bool>{{"alert", false}, {"report", true}}));
}

}  // namespace
}  // namespace kesti::collectors
