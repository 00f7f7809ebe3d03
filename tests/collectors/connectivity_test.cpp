#include "collectors/network/connectivity.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "dns_peer.h"
#include "event_view.h"
#include "fixture.h"
#include "http_server.h"
#include "logcapture.h"
#include "testutil.h"

namespace kesti::collectors {
namespace {

using namespace std::chrono_literals;

TEST(Connectivity, LinkTypesProxiesAndResolvers) {
  testing::FixtureTree t;
  t.Write("/sys/class/net/radio0/wireless/x", "");
  struct Case {
    const char *iface, *want;
  } cases[] = {{"wlp2s0", "wifi"}, {"radio0", "wifi"},  {"wwan0", "cellular"},
               {"eth0", "wired"},  {"enp3s0", "wired"}, {"wg0", "vpn"},
               {"tun0", "vpn"},    {"", "unknown"},     {"bond0", "unknown"}};
  for (const auto& c : cases) EXPECT_EQ(ClassifyLink(c.iface, t.root()), c.want) << c.iface;
  EXPECT_EQ(WithoutCredentials("http://user:secret@proxy.test:3128"), "http://proxy.test:3128");
  EXPECT_EQ(WithoutCredentials("user:secret@proxy.test:3128"), "proxy.test:3128");
  EXPECT_EQ(WithoutCredentials("http://proxy.test:3128/p@th"), "http://proxy.test:3128/p@th");
  EXPECT_EQ(WithoutCredentials("proxy.test:3128"), "proxy.test:3128");
  t.Write("/etc/resolv.conf",
          "# local\nnameserver 127.0.0.1\n  nameserver ::1  \nnameserver\n"
          "search example.test\n");
  EXPECT_EQ(ReadResolvConf(t.root() + "/etc/resolv.conf"),
            (std::vector<std::string>{"127.0.0.1", "::1"}));
  EXPECT_TRUE(ReadResolvConf(t.root() + "/missing").empty());
}

// In a namespace of the test's own: a default route through a veth peer that listens on the
// probe port (then does not), a resolver on loopback (that then fails), a local check endpoint
// answering 204 (then 200): online, offline, the two failure streaks and the VPN rules.
TEST(Connectivity, OnlineOfflineAndFailureStreaksAgainstLocalPeers) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  testing::LogCapture log;
  std::thread([] {
    ASSERT_TRUE(testing::EnterPrivateNetwork());
    ASSERT_EQ(std::system("ip link add kv0 type veth peer name kv1 && "
                          "ip addr add 198.51.100.2/24 dev kv0 && ip link set kv0 up && "
                          "ip addr add 198.51.100.1/24 dev kv1 && ip link set kv1 up && "
                          "ip route add default via 198.51.100.1 dev kv0"),
              0);
    std::atomic<bool> answering{true};
    testing::LocalResolver resolver([&](const std::string&, uint16_t) {
      return answering ? std::optional<std::string>("\xcb\0\x71\x07") : std::nullopt;
    });
    ASSERT_TRUE(resolver.Ok());
    std::atomic<int> status{204};
    testing::LocalHttpServer http(
        [&](const testing::HttpRequest& r) -> std::optional<testing::HttpResponse> {
          EXPECT_EQ(r.path, "/generate_204");
          return testing::HttpResponse{status.load(), ""};
        });
    testing::FixtureTree conf;
    conf.Write("/etc/resolv.conf", "nameserver 127.0.0.1\n");
    int gateway = testing::ListenTcp("198.51.100.1", 8081);
    ASSERT_GE(gateway, 0);
    std::vector<sysinfo::Interface> ifaces;
    ConnectivityCollector::Options o;
    o.resolv_conf = conf.root() + "/etc/resolv.conf";
    o.url = http.Url("/generate_204");
    o.dns_test_names = {"one.test", "two.test"};
    o.gateway_port = 8081;
    o.interfaces = [&] { return base::Result<std::vector<sysinfo::Interface>>(ifaces); };
    o.env = [](const char* name) {
      return std::string(name) == std::string("HTTPS_PROXY") ? "http://u:p@proxy.test:3128" : "";
    };
    ConnectivityCollector c(5s, o);

    auto r = c.CollectOnce({});
    auto d = testing::Details(r);
    EXPECT_EQ(r.ev->severity, ucef::Severity::kInfo);
    EXPECT_TRUE(r.ev->summary.starts_with("Connectivity: online, gateway latency "))
        << r.ev->summary;
    EXPECT_EQ(d["is_online"], true);
    EXPECT_EQ(d["gateway_reachable"], true);
    EXPECT_EQ(d["dns_working"], true);
    EXPECT_EQ(d["internet_reachable"], true);
    EXPECT_EQ(d["default_gateway"], "198.51.100.1");
    EXPECT_EQ(d["default_iface"], "kv0");
    EXPECT_EQ(d["link_type"], "unknown");
    EXPECT_EQ(d["dns_servers"], nlohmann::json::array({"127.0.0.1"}));
    EXPECT_EQ(d["proxy_detected"], true);
    EXPECT_EQ(d["proxy_addr"], "http://proxy.test:3128");

    // The gateway stops listening: still online by the names, and after six checks a MEDIUM.
    ::close(gateway);
    status = 200;
    for (int i = 1; i <= 6; ++i) {
      r = c.CollectOnce({});
      d = testing::Details(r);
      EXPECT_EQ(d["gateway_reachable"], false);
      EXPECT_FALSE(d.contains("gateway_latency_ms"));
      EXPECT_EQ(d["internet_reachable"], false);
      EXPECT_EQ(r.ev->severity, i < 6 ? ucef::Severity::kInfo : ucef::Severity::kMedium) << i;
    }
    EXPECT_EQ(r.ev->summary,
              "Connectivity: gateway \"198.51.100.1\" unreachable for 6 consecutive checks");

    // The gateway answers again, names stop resolving: six checks, then the DNS summary.
    gateway = testing::ListenTcp("198.51.100.1", 8081);
    answering = false;
    for (int i = 1; i <= 6; ++i) r = c.CollectOnce({});
    EXPECT_EQ(r.ev->severity, ucef::Severity::kMedium);
    EXPECT_EQ(r.ev->summary,
              "Connectivity: DNS resolution failing for 6 consecutive checks (~30s)");

    // Everything fails: offline, once said as the change.
    ::close(gateway);
    r = c.CollectOnce({});
    EXPECT_EQ(r.ev->summary, "Connectivity: host went offline — collecte locale continue");
    r = c.CollectOnce({});
    EXPECT_EQ(r.ev->summary, "Connectivity: host is offline (collecte locale active)");
    EXPECT_EQ(testing::Details(r)["is_online"], false);

    // Back online through a VPN: MEDIUM in the first online cycle, INFO after.
    answering = true;
    sysinfo::Interface wg;
    wg.name = "wg0";
    ifaces = {wg};
    r = c.CollectOnce({});
    EXPECT_EQ(r.ev->severity, ucef::Severity::kMedium);
    EXPECT_EQ(r.ev->summary, "Connectivity MEDIUM: VPN detected (wg0)");
    r = c.CollectOnce({});
    EXPECT_EQ(r.ev->severity, ucef::Severity::kInfo);
    EXPECT_EQ(r.ev->summary, "Connectivity: online via VPN (wg0)");
    EXPECT_EQ(testing::Details(r)["vpn_interfaces"], nlohmann::json::array({"wg0"}));
  }).join();
}

}  // namespace
}  // namespace kesti::collectors
