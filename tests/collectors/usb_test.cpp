#include "collectors/host/usb.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "event_view.h"
#include "fixture.h"
#include "logcapture.h"
#include "testutil.h"

namespace kesti::collectors {
namespace {

using namespace std::chrono_literals;

// A fixture /sys with a root hub and its interface.
struct Bus {
  testing::FixtureTree t;
  Bus() {
    plug("usb1", "xHCI Host Controller", "1d6b", "0002");
    t.Write("/sys/bus/usb/devices/1-0:1.0/bInterfaceClass", "09\n");  // an interface: no product
  }
  void plug(const std::string& entry, const std::string& product, const std::string& vendor = "",
            const std::string& id = "", const std::string& serial = "") {
    const std::string dir = "/sys/bus/usb/devices/" + entry;
    t.Write(dir + "/product", product + "\n");
    if (!vendor.empty()) t.Write(dir + "/idVendor", vendor + "\n");
    if (!id.empty()) t.Write(dir + "/idProduct", id + "\n");
    if (!serial.empty()) t.Write(dir + "/serial", serial + "\n");
  }
  void unplug(const std::string& entry) {
    std::filesystem::remove_all(t.root() + "/sys/bus/usb/devices/" + entry);
  }
};

TEST(USBCollector, InsertedAndRemovedDevicesAgainstTheBaseline) {
  Bus bus;
  bus.plug("1-1", "Keyboard", "046d", "c31c");
  USBCollector c(15s, {.root = bus.t.root(), .uevents = false});
  c.InitBaseline();
  EXPECT_FALSE(c.CollectCycle({}));  // present at the start: never reported

  bus.plug("1-2", "Flash Disk", "0781", "5581", "4C530001");
  auto r = c.CollectCycle({});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->summary, "USB: new device(s) inserted: Flash Disk");
  EXPECT_EQ(r->severity, ucef::Severity::kInfo);
  EXPECT_EQ(r->event_type, ucef::EventType::kSecurity);
  auto d = testing::Details(r);
  EXPECT_EQ(d["new_devices"], nlohmann::json::array({{{"name", "Flash Disk"},
                                                      {"vendor_id", "0781"},
                                                      {"product_id", "5581"},
                                                      {"serial", "4C530001"}}}));
  EXPECT_FALSE(d.contains("removed_devices"));
  EXPECT_EQ(d["total_connected"], 3);  // the hub, the keyboard, the stick; not the interface
  EXPECT_FALSE(c.CollectCycle({}));

  // One removed and another inserted between two listings: the summary names the inserted one.
  bus.unplug("1-2");
  bus.plug("1-3", "Phone");
  d = testing::Details(r = c.CollectCycle({}));
  EXPECT_EQ(r->summary, "USB: new device(s) inserted: Phone");
  EXPECT_EQ(d["new_devices"], nlohmann::json::array({{{"name", "Phone"}}}));
  EXPECT_EQ(d["removed_devices"][0]["name"], "Flash Disk");

  bus.unplug("1-1");
  r = c.CollectCycle({});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->summary, "USB: device(s) removed: Keyboard");

  // Two identical sticks are one device.
  bus.plug("1-4", "Cruzer");
  bus.plug("1-5", "Cruzer");
  d = testing::Details(r = c.CollectCycle({}));
  EXPECT_EQ(d["new_devices"].size(), 1u);
  EXPECT_EQ(d["total_connected"], 3);  // the hub, the phone, one Cruzer
}

TEST(USBCollector, NoDirectoryNoDevice) {
  testing::TempDir empty;
  EXPECT_TRUE(ListUSBDevices(empty.path()).empty());
}

// The collector's own loop: a device plugged between two listings is reported by the next one,
// and the stop ends the loop at once.
TEST(USBCollector, ItsLoopListsEveryIntervalAndStopsAtOnce) {
  testing::LogCapture log;
  Bus bus;
  auto c = std::make_shared<USBCollector>(100ms, USBCollector::Options{.root = bus.t.root()});
  collector::EventQueue q(8);
  std::stop_source stop;
  std::thread run([&] { c->Collect(stop.get_token(), {}, collector::EventSink(q)); });
  std::this_thread::sleep_for(50ms);
  bus.plug("2-1", "Flash Disk");
  auto got = q.RecvUntil(std::chrono::steady_clock::now() + 5s, {});
  ASSERT_EQ(got.status, base::RecvStatus::kValue);
  EXPECT_EQ((*got.value)->summary, "USB: new device(s) inserted: Flash Disk");
  const auto start = std::chrono::steady_clock::now();
  stop.request_stop();
  run.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_NE(log.Text().find("[usb] devices every 100ms"), std::string::npos) << log.Text();
}

}  // namespace
}  // namespace kesti::collectors
