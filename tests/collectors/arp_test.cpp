#include "collectors/network/arp.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "event_view.h"
#include "fixture.h"
#include "logcapture.h"
#include "testutil.h"

namespace kesti::collectors {
namespace {

using namespace std::chrono_literals;

constexpr const char* kArpHeader =
    "IP address       HW type     Flags       HW address            Mask     Device\n";

std::string arpRow(const std::string& ip, const std::string& mac, const std::string& dev = "eth0") {
  return ip + "     0x1         0x2         " + mac + "     *        " + dev + "\n";
}

std::string route(const std::string& gateway_hex) {
  return "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
         "lo\t00000000\t0100007F\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"
         "eth0\t00000000\t" +
         gateway_hex + "\t0003\t0\t0\t100\t00000000\t0\t0\t0\n";
}

struct Host {
  testing::FixtureTree tree;
  std::vector<sysinfo::Interface> interfaces;

  Host() { interfaces = {iface("lo", "127.0.0.1", IFF_LOOPBACK), iface("eth0", "192.0.2.10")}; }
  static sysinfo::Interface iface(const std::string& name, const std::string& ip,
                                  unsigned flags = 0) {
    sysinfo::Interface i;
    i.name = name;
    i.flags = flags | IFF_UP;
    i.addresses = {{"fe80::1", AF_INET6}, {ip, AF_INET}};
    return i;
  }
  ARPSpoofingCollector::Options options() {
    return {.root = tree.root(), .neighbour_updates = false, .interfaces = [this] {
              return base::Result<std::vector<sysinfo::Interface>>(interfaces);
            }};
  }
};

TEST(ARPSpoofing, GatewayChangeDuplicatesAndAddressChanges) {
  testing::LogCapture log;
  Host h;
  h.tree.Write("/proc/net/route", route("0102000A"));  // 10.0.2.1
  h.tree.Write("/proc/net/arp", std::string(kArpHeader) + arpRow("10.0.2.1", "52:54:00:12:35:02") +
                                    arpRow("10.0.2.9", "00:00:00:00:00:00"));
  ARPSpoofingCollector c(15s, h.options());
  c.InitBaseline();
  EXPECT_FALSE(c.CollectCycle({}));  // nothing changed

  // The gateway behind another hardware address: reported once.
  h.tree.Write("/proc/net/arp", std::string(kArpHeader) + arpRow("10.0.2.1", "de:ad:be:ef:00:01"));
  auto ev = c.CollectCycle({});
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->severity, ucef::Severity::kCritical);
  EXPECT_EQ(ev->summary,
            "ARP MITM: gateway MAC changed 52:54:00:12:35:02 → de:ad:be:ef:00:01 (IP 10.0.2.1)");
  auto d = testing::Details(ev);
  EXPECT_EQ(d["gateway_ip"], "10.0.2.1");
  EXPECT_EQ(d["gateway_mac_changed"], true);
  EXPECT_EQ(d["previous_gateway_mac"], "52:54:00:12:35:02");
  EXPECT_EQ(d["current_gateway_mac"], "de:ad:be:ef:00:01");
  ASSERT_EQ(d["current_arp"].size(), 1u);
  EXPECT_EQ(d["current_arp"][0]["dev"], "eth0");
  EXPECT_FALSE(c.CollectCycle({}));

  // Three addresses behind one hardware address are nothing; four are a duplicate.
  std::string rows = std::string(kArpHeader) + arpRow("10.0.2.1", "de:ad:be:ef:00:01");
  for (int i = 2; i <= 4; ++i) rows += arpRow("10.0.2." + std::to_string(i), "02:00:00:00:00:aa");
  h.tree.Write("/proc/net/arp", rows);
  EXPECT_FALSE(c.CollectCycle({}));
  rows += arpRow("10.0.2.5", "02:00:00:00:00:aa");
  h.tree.Write("/proc/net/arp", rows);
  ev = c.CollectCycle({});
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->severity, ucef::Severity::kHigh);
  EXPECT_EQ(ev->summary, "ARP spoofing: 1 MAC(s) respond to multiple IPs");
  EXPECT_EQ(testing::Details(ev)["duplicate_macs"][0],
            "MAC 02:00:00:00:00:aa serves 4 IPs: 10.0.2.2, 10.0.2.3, 10.0.2.4, 10.0.2.5");

  // A DHCP renewal gives eth0 another address.
  h.tree.Write("/proc/net/arp", std::string(kArpHeader) + arpRow("10.0.2.1", "de:ad:be:ef:00:01"));
  h.interfaces[1] = Host::iface("eth0", "192.0.2.77");
  ev = c.CollectCycle({});
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->severity, ucef::Severity::kMedium);
  EXPECT_EQ(ev->summary, "Local interface IP changed: eth0: 192.0.2.10 → 192.0.2.77");
  EXPECT_FALSE(c.CollectCycle({}));
}

TEST(ARPSpoofing, AGatewaySeenLaterOrMovedToIsTakenWithoutAReport) {
  testing::LogCapture log;
  Host h;
  h.tree.Write("/proc/net/route", route("0102000A"));
  h.tree.Write("/proc/net/arp", kArpHeader);
  ARPSpoofingCollector c(15s, h.options());
  c.InitBaseline();
  // No row for the gateway at start: the first one that appears is the reference.
  h.tree.Write("/proc/net/arp", std::string(kArpHeader) + arpRow("10.0.2.1", "52:54:00:00:00:01"));
  EXPECT_FALSE(c.CollectCycle({}));
  // Another network: a new gateway address is a new reference, not an attack...
  h.tree.Write("/proc/net/route", route("0101A8C0"));  // 192.168.1.1
  h.tree.Write("/proc/net/arp",
               std::string(kArpHeader) + arpRow("192.168.1.1", "52:54:00:00:00:02"));
  EXPECT_FALSE(c.CollectCycle({}));
  EXPECT_EQ(log.Count("default gateway 192.168.1.1 (was 10.0.2.1)"), 1u);
  // ...but the same gateway address behind another hardware address is.
  h.tree.Write("/proc/net/arp",
               std::string(kArpHeader) + arpRow("192.168.1.1", "52:54:00:00:00:03"));
  auto ev = c.CollectCycle({});
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->severity, ucef::Severity::kCritical);
  // An unreadable table: no finding.
  std::filesystem::remove(h.tree.root() + "/proc/net/arp");
  EXPECT_FALSE(c.CollectCycle({}));
}

// A namespace with a veth pair and a default route through its peer: replacing the gateway's
// hardware address is reported within a second, long before the next reading of the table; the
// kernel's table with four addresses behind one hardware address, and the interface's address
// changed, are reported by the next cycles.
TEST(ARPSpoofing, AReplacedGatewayIsReportedWhenTheKernelLearnsIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  testing::LogCapture log;
  std::thread([&] {
    ASSERT_TRUE(testing::EnterPrivateNetwork());
    ASSERT_EQ(std::system("ip link add kv0 type veth peer name kv1 && "
                          "ip addr add 198.51.100.2/24 dev kv0 && ip link set kv0 up && "
                          "ip link set kv1 up && ip route add default via 198.51.100.1 dev kv0 && "
                          "ip neigh replace 198.51.100.1 lladdr 02:00:5e:00:00:01 dev kv0 nud "
                          "permanent"),
              0);
    auto c = std::make_shared<ARPSpoofingCollector>(1h);
    collector::EventQueue q(16);
    std::stop_source stop;
    std::jthread run([&] { c->Collect(stop.get_token(), {}, collector::EventSink(q)); });
    ASSERT_TRUE(log.WaitFor("neighbour updates from rtnetlink"));
    std::this_thread::sleep_for(200ms);  // the first cycle has read the table
    auto before = std::chrono::steady_clock::now();
    ASSERT_EQ(std::system("ip neigh replace 198.51.100.1 lladdr 02:00:5e:00:00:66 dev kv0 nud "
                          "permanent"),
              0);
    auto got = q.RecvUntil(std::chrono::steady_clock::now() + 2s, {});
    auto took = std::chrono::steady_clock::now() - before;
    // Four neighbours behind one hardware address, then another address on kv0, each read by a
    // cycle of the running collector.
    ASSERT_EQ(std::system("for i in 10 11 12 13; do ip neigh replace 198.51.100.$i lladdr "
                          "02:00:5e:00:00:99 dev kv0 nud permanent || exit 1; done"),
              0);
    auto duplicate = c->CollectCycle({});
    ASSERT_EQ(std::system("ip neigh flush dev kv0 && ip addr del 198.51.100.2/24 dev kv0 && "
                          "ip addr add 198.51.100.3/24 dev kv0"),
              0);
    auto moved = c->CollectCycle({});
    stop.request_stop();
    run.join();
    ASSERT_TRUE(duplicate);
    EXPECT_EQ(duplicate->severity, ucef::Severity::kHigh);
    // The addresses in the kernel's table order.
    std::string text = testing::Details(duplicate)["duplicate_macs"][0];
    EXPECT_TRUE(text.starts_with("MAC 02:00:5e:00:00:99 serves 4 IPs: ")) << text;
    for (const char* ip : {"198.51.100.10", "198.51.100.11", "198.51.100.12", "198.51.100.13"}) {
      EXPECT_NE(text.find(ip), std::string::npos) << text;
    }
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->severity, ucef::Severity::kMedium);
    EXPECT_EQ(moved->summary, "Local interface IP changed: kv0: 198.51.100.2 → 198.51.100.3");
    ASSERT_TRUE(got.value) << "no event";
    const auto& ev = *got.value;
    EXPECT_LT(took, 1s);
    EXPECT_EQ(ev->severity, ucef::Severity::kCritical);
    EXPECT_EQ(
        ev->summary,
        "ARP MITM: gateway MAC changed 02:00:5e:00:00:01 → 02:00:5e:00:00:66 (IP 198.51.100.1)");
    EXPECT_TRUE(testing::DrainNow(q).empty());
  }).join();
}

}  // namespace
}  // namespace kesti::collectors
