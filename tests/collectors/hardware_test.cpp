#include "collectors/metrics/hardware.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "event_view.h"
#include "fixture.h"

namespace kesti::collectors {
namespace {

using testing::Details;

using namespace std::chrono_literals;
using nlohmann::json;

TEST(HardwareCollector, SeverityFromTheSensorsAndTheFixedLimits) {
  struct Sensor {
    int milli, max, crit;  // 0: no file
  };
  struct Case {
    std::vector<Sensor> sensors;
    ucef::Severity severity;
    const char* summary;
    int critical_count;
  } cases[] = {
      {{{96000, 0, 0}},
       ucef::Severity::kCritical,
       "Hardware CRITICAL: 1 sensors above critical threshold (max 96.0°C)",
       1},
      {{{85000, 100000, 110000}}, ucef::Severity::kHigh, "Hardware HIGH: temperature 85.0°C", 0},
      {{{70000, 0, 0}, {40000, 0, 0}}, ucef::Severity::kMedium, "Hardware: max temp 70.0°C", 0},
      {{{45500, 0, 0}}, ucef::Severity::kInfo, "Hardware: max temp 45.5°C", 0},
  };
  for (const auto& c : cases) {
    testing::FixtureTree t;
    t.Write("/sys/class/hwmon/hwmon0/name", "coretemp\n");
    for (size_t i = 0; i < c.sensors.size(); ++i) {
      const std::string base = "/sys/class/hwmon/hwmon0/temp" + std::to_string(i + 1);
      t.Write(base + "_input", std::to_string(c.sensors[i].milli) + "\n");
      if (c.sensors[i].max) t.Write(base + "_max", std::to_string(c.sensors[i].max));
      if (c.sensors[i].crit) t.Write(base + "_crit", std::to_string(c.sensors[i].crit));
    }
    HardwareCollector hw(1s, t.root());
    auto r = hw.CollectOnce({});
    ASSERT_TRUE(r.ev);
    EXPECT_EQ(r.ev->severity, c.severity) << c.summary;
    EXPECT_EQ(r.ev->summary, c.summary);
    auto d = Details(r.ev);
    EXPECT_EQ(d["critical_temp_count"], c.critical_count);
    EXPECT_EQ(d["sensor_data_available"], true);
    EXPECT_EQ(d["temperatures"][0]["key"], "coretemp_temp1");
  }
  // The 85 °C sensor with its own limits is not high by them.
  testing::FixtureTree t;
  t.Write("/sys/class/hwmon/hwmon0/temp1_input", "85000");
  t.Write("/sys/class/hwmon/hwmon0/temp1_max", "100000");
  auto d = Details(HardwareCollector(1s, t.root()).CollectOnce({}).ev);
  EXPECT_FALSE(d["temperatures"][0].contains("is_high"));
  EXPECT_EQ(d["temperatures"][0]["high_threshold"], 100.0);
}

TEST(HardwareCollector, ThermalZonesWhenNoHwmonAndNothingAtAll) {
  testing::FixtureTree t;
  t.Write("/sys/class/thermal/thermal_zone0/type", "x86_pkg_temp\n");
  t.Write("/sys/class/thermal/thermal_zone0/temp", "51000\n");
  auto r = HardwareCollector(1s, t.root()).CollectOnce({});
  EXPECT_EQ(r.ev->summary, "Hardware: max temp 51.0°C");
  EXPECT_EQ(Details(r.ev)["temperatures"][0]["key"], "x86_pkg_temp");

  testing::FixtureTree empty;
  r = HardwareCollector(1s, empty.root()).CollectOnce({});
  EXPECT_EQ(r.ev->summary, "Hardware sensors: not available on this platform");
  EXPECT_EQ(Details(r.ev),
            json::parse(R"({"temperatures":null,"max_temp_celsius":0,"critical_temp_count":0,)"
                        R"("sensor_data_available":false})"));
}

TEST(FansCollector, StoppedSlowAndLabels) {
  struct Case {
    std::vector<std::string> rpms;
    ucef::Severity severity;
    const char* summary;
    int low;
  } cases[] = {
      {{"0", "300"},
       ucef::Severity::kCritical,
       "Fans CRITICAL: one or more fans at 0 RPM (possible failure)",
       1},
      {{"499"},
       ucef::Severity::kHigh,
       "Fans HIGH: 1 fan(s) below minimum RPM threshold (500 RPM)",
       1},
      {{"1200", "garbage", "900"}, ucef::Severity::kInfo, "Fans: 2 sensor(s) read", 0},
  };
  for (const auto& c : cases) {
    testing::FixtureTree t;
    t.Write("/sys/class/hwmon/hwmon1/name", "thinkpad\n");
    t.Write("/sys/class/hwmon/hwmon1/fan1_label", "CPU fan\n");
    for (size_t i = 0; i < c.rpms.size(); ++i) {
      t.Write("/sys/class/hwmon/hwmon1/fan" + std::to_string(i + 1) + "_input", c.rpms[i] + "\n");
    }
    auto r = FansCollector(1s, 500.0, t.root()).CollectOnce({});
    EXPECT_EQ(r.ev->severity, c.severity) << c.summary;
    EXPECT_EQ(r.ev->summary, c.summary);
    auto d = Details(r.ev);
    EXPECT_EQ(d["low_fan_count"], c.low);
    EXPECT_EQ(d["fans"][0]["label"], "CPU fan");
    if (c.rpms.size() > 1 && c.rpms[1] != "garbage") {
      EXPECT_EQ(d["fans"][1]["label"], "thinkpad fan2");
    }
  }
  testing::FixtureTree none;
  auto r = FansCollector(1s, 500.0, none.root()).CollectOnce({});
  EXPECT_EQ(r.ev->summary, "Fans: sensor data not available on this platform");
  EXPECT_EQ(Details(r.ev), json::parse(R"({"fans":null,"low_fan_count":0,"available":false})"));
}

TEST(HeartbeatCollector, OneAtOnceThenEachPeriod) {
  auto hb = std::make_shared<HeartbeatCollector>(29, 200ms);
  collector::EventQueue out(16);
  std::stop_source stop;
  std::jthread run([&] { hb->Collect(stop.get_token(), {}, out); });
  auto first = out.RecvUntil(std::chrono::steady_clock::now() + 100ms, {});
  ASSERT_TRUE(first.value) << "the first heartbeat is sent at once";
  auto d = Details(*first.value);
  EXPECT_EQ(d["active_collectors"], 29);
  EXPECT_EQ(d["agent_version"], "0.5.0");
  EXPECT_GE(d["threads"].get<int>(), 1);
  EXPECT_EQ((*first.value)->event_type, ucef::EventType::kMetric);
  EXPECT_TRUE((*first.value)->summary.starts_with("Heartbeat: alive uptime=0s threads="));
  EXPECT_EQ((*first.value)->source, "heartbeat");
  auto second = out.RecvUntil(std::chrono::steady_clock::now() + 2s, {});
  ASSERT_TRUE(second.value);
  stop.request_stop();
}

TEST(HeartbeatCollector, TheHeapCountsTheBlocksTheAllocatorMapsOnItsOwn) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator does not fill mallinfo2";
#endif
  HeartbeatCollector hb(1);
  auto heap = [&] { return Details(hb.Beat({}))["heap_alloc_mb"].get<double>(); };
  const double before = heap();
  // A large block is mapped on its own, outside the arena.
  std::unique_ptr<char[]> big(new char[64 << 20]);
  big[0] = 1;
  EXPECT_GE(heap() - before, 63.0);
}

}  // namespace
}  // namespace kesti::collectors
