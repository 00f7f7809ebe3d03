#include "collectors/network/browser.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "dns_peer.h"
#include "event_view.h"
#include "fixture.h"
#include "kernel/dns_capture.h"
#include "logcapture.h"
#include "testutil.h"

namespace kesti::collectors {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Reasons = std::vector<std::string>;

TEST(Browser, NamesAreMatchedAsWholeWords) {
  struct Case {
    const char *process, *want;
  } cases[] = {
      {"firefox", "Mozilla Firefox"},
      {"Firefox", "Mozilla Firefox"},
      {"firefox.exe", "Mozilla Firefox"},
      {"firefox-esr", "Mozilla Firefox"},
      {"google-chrome", "Google Chrome"},
      {"chromium-browse", "Chromium"},
      {"chrome", "Google Chrome"},
      {"msedge", "Microsoft Edge"},
      {"opera", "Opera"},
      {"brave-browser", "Brave Browser"},
      {"tor", "Tor Browser"},
      {"tor-browser", "Tor Browser"},
      {"monitor", ""},
      {"editor", ""},
      {"collector", ""},
      {"operator", ""},
      {"torsocks", ""},
      {"braveheart", ""},
      {".exe", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(BrowserOf(c.process), c.want) << c.process;
}

TEST(Browser, ConnectionHeuristics) {
  const std::string long_name = std::string(50, 'a') + "." + std::string(45, 'b') + ".test";
  ASSERT_EQ(long_name.size(), 101u);
  struct Case {
    std::string domain, ip, protocol;
    Reasons want;
  } cases[] = {
      {"ocsp.example.test", "203.0.113.9", "http", {}},
      {"pki.goog.example", "203.0.113.9", "http", {}},
      {"updates.example.test", "203.0.113.9", "http", {"unencrypted HTTP (MITM risk)"}},
      {"download.windowsupdate.com", "203.0.113.9", "http", {}},
      {"microsoft.com", "203.0.113.9", "http", {}},
      {"notmicrosoft.com", "203.0.113.9", "https", {}},
      {"13.64.0.9", "13.64.0.9", "https", {}},
      {"13.64.0.9", "13.64.0.9", "http", {"unencrypted HTTP (MITM risk)"}},
      {"203.0.113.9",
       "203.0.113.9",
       "https",
       {"browser connecting to raw IP 203.0.113.9 (possible C2)"}},
      {"2001:db8::5",
       "2001:db8::5",
       "https",
       {"browser connecting to raw IP 2001:db8::5 (possible C2)"}},
      {"x.example.tk", "203.0.113.9", "https", {"high-risk TLD: .tk"}},
      {"A.Example.XYZ", "203.0.113.9", "https", {"high-risk TLD: .xyz"}},
      {"a.b.c.d.e.test",
       "203.0.113.9",
       "https",
       {"deep subdomain structure (6 labels, possible DNS tunneling)"}},
      {"a.b.c.d.test", "203.0.113.9", "https", {}},
      {long_name, "203.0.113.9", "https", {"unusually long domain (DNS tunneling indicator)"}},
      // Sixteen different characters give an entropy of exactly 4: not reported; seventeen are.
      {"abcdefghijklmnop.test", "203.0.113.9", "https", {}},
      {"abcdefghijklmnopq.test",
       "203.0.113.9",
       "https",
       {"high-entropy domain label 'abcdefghijklmnopq' (possible DGA)"}},
      {"cdn.abcdefghijklmnopq.test", "203.0.113.9", "https", {}},
      {"a0b1c2d3e4.test", "203.0.113.9", "https", {}},  // 10 bytes: never tested
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AnalyzeWebConnection(c.domain, c.ip, c.protocol), c.want) << c.domain;
  }
  EXPECT_TRUE(IsCloudProviderIP("54.36.1.1"));
  EXPECT_TRUE(IsCloudProviderIP("::ffff:151.101.1.1"));
  EXPECT_FALSE(IsCloudProviderIP("203.0.113.9"));
  EXPECT_FALSE(IsCloudProviderIP("cloud.example"));
}

// A lookup of the test's own: the names it knows, after the test lets it answer.
struct FakeLookup {
  std::map<std::string, std::string> names;
  std::atomic<bool> hold{false};
  std::atomic<int> calls{0};

  ReverseResolver::Lookup Fn() {
    return [this](const std::string& ip, Clock::time_point deadline,
                  int wake_fd) -> std::optional<std::string> {
      ++calls;
      while (hold) {
        pollfd p{wake_fd, POLLIN, 0};
        if (Clock::now() >= deadline || ::poll(&p, 1, 5) > 0) return std::nullopt;
      }
      auto it = names.find(ip);
      if (it == names.end()) return std::nullopt;
      return it->second;
    };
  }
};

TEST(Browser, ReverseLookupsAreCachedFailuresIncludedAndNeverWaitedFor) {
  FakeLookup fake;
  fake.names = {{"203.0.113.7", "www.example.test."}};
  fake.hold = true;
  ReverseResolver r(fake.Fn());
  EXPECT_TRUE(r.Queue("203.0.113.7"));
  EXPECT_TRUE(r.Queue("203.0.113.8"));
  EXPECT_FALSE(r.Queue("203.0.113.7"));  // already asked for
  EXPECT_FALSE(r.Find("203.0.113.7"));   // still being resolved: not known yet
  fake.hold = false;
  ASSERT_TRUE(r.Idle(Clock::now() + 10s));
  EXPECT_EQ(r.Find("203.0.113.7"), "www.example.test");
  EXPECT_EQ(r.Find("203.0.113.8"), "203.0.113.8");  // a failure is kept as the address
  EXPECT_FALSE(r.Queue("203.0.113.8"));
  EXPECT_EQ(fake.calls, 2);
  r.Evict(Clock::now() + ReverseResolver::kTTL - 1s);
  EXPECT_TRUE(r.Find("203.0.113.7"));
  r.Evict(Clock::now() + ReverseResolver::kTTL + 1s);
  EXPECT_FALSE(r.Find("203.0.113.7"));
  EXPECT_TRUE(r.Queue("203.0.113.7"));
  ASSERT_TRUE(r.Idle(Clock::now() + 10s));
  EXPECT_EQ(fake.calls, 3);
}

TEST(Browser, StoppingTheResolverCancelsTheLookupInProgress) {
  FakeLookup fake;
  fake.hold = true;
  auto r = std::make_unique<ReverseResolver>(fake.Fn());
  r->Queue("203.0.113.7");
  while (fake.calls == 0) std::this_thread::sleep_for(1ms);
  const auto start = Clock::now();
  r.reset();
  EXPECT_LT(Clock::now() - start, ReverseResolver::kTimeout);
}

TEST(Browser, NoBrowserRunning) {
  testing::FixtureTree t;
  t.Write("/proc/1/stat", "1 (systemd) S 0 1 1 0 -1 0 0 0 0 0 1 1 0 0 20 0 1 0 10 0 0\n");
  BrowserCollector c(5s, {.root = t.root()});
  auto r = c.CollectOnce({});
  ASSERT_TRUE(r.ev);
  EXPECT_EQ(r.ev->summary, "Browser: no browser process running");
  EXPECT_EQ(r.ev->severity, ucef::Severity::kInfo);
  auto d = testing::Details(r);
  EXPECT_TRUE(d["active_browsers"].is_null());
  EXPECT_TRUE(d["connections"].is_null());
  EXPECT_EQ(d["connection_count"], 0);
}

// In a namespace of the test's own: a process named firefox holds connections to documentation
// addresses on ports 80, 443 and 22, a process named monitor one on 443, and a resolver on
// loopback names two of the addresses. The first cycle reports the addresses (their lookups are
// in progress), the next ones the names, each address asked for once.
TEST(Browser, TheConnectionsOfABrowserNamedByALocalResolver) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  testing::LogCapture log;
  std::thread([] {
    ASSERT_TRUE(
        testing::EnterPrivateNetwork({"203.0.113.5/32", "203.0.113.6/32", "203.0.113.7/32"}));
    std::vector<int> listeners;
    for (auto [ip, port] : std::vector<std::pair<const char*, uint16_t>>{{"203.0.113.5", 80},
                                                                         {"203.0.113.5", 22},
                                                                         {"203.0.113.6", 443},
                                                                         {"203.0.113.7", 443}}) {
      listeners.push_back(testing::ListenTcp(ip, port));
      ASSERT_GE(listeners.back(), 0);
    }
    testing::LocalResolver resolver(
        [](const std::string& name, uint16_t qtype) -> std::optional<std::string> {
          if (qtype == 1 && name == "a.b.c.d.e.tk") return std::string("\xcb\x00\x71\x05", 4);
          if (qtype == 1 && name == "www.mozilla.org") return std::string("\xcb\x00\x71\x07", 4);
          if (qtype != 12) return std::nullopt;
          if (name == "5.113.0.203.in-addr.arpa") return testing::DnsName("a.b.c.d.e.tk");
          if (name == "7.113.0.203.in-addr.arpa") return testing::DnsName("www.mozilla.org");
          return std::nullopt;
        });
    ASSERT_TRUE(resolver.Ok());
    testing::FixtureTree conf;
    conf.Write("/etc/resolv.conf", "nameserver 127.0.0.1\n");

    pid_t browser = testing::HoldConnections(
        "firefox", {testing::Inet4("203.0.113.5", 80), testing::Inet4("203.0.113.6", 443),
                    testing::Inet4("203.0.113.7", 443), testing::Inet4("203.0.113.5", 22)});
    pid_t monitor = testing::HoldConnections("monitor", {testing::Inet4("203.0.113.7", 443)});
    testing::ChildGuard holding_browser(browser), holding_monitor(monitor);
    ASSERT_GT(browser, 0);
    ASSERT_GT(monitor, 0);

    BrowserCollector c(5s, {.resolv_conf = conf.root() + "/etc/resolv.conf"});
    auto by_ip = [](const nlohmann::json& d) {
      std::map<std::string, nlohmann::json> out;
      for (const auto& conn : d["connections"]) out[conn["remote_ip"]] = conn;
      return out;
    };
    auto d = testing::Details(c.CollectOnce({}));
    EXPECT_EQ(d["active_browsers"], nlohmann::json::array({"Mozilla Firefox"}));
    EXPECT_EQ(d["connection_count"], 3);
    auto first = by_ip(d);
    EXPECT_EQ(first["203.0.113.7"]["domain"], "203.0.113.7");  // its lookup is in progress
    EXPECT_EQ(first["203.0.113.7"]["suspicious_reasons"],
              nlohmann::json::array({"browser connecting to raw IP 203.0.113.7 (possible C2)"}));

    ASSERT_TRUE(c.Resolver().Idle(Clock::now() + 10s));
    for (int cycle = 0; cycle < 2; ++cycle) {
      auto r = c.CollectOnce({});
      ASSERT_TRUE(r.ev);
      EXPECT_EQ(r.ev->severity, ucef::Severity::kInfo);
      EXPECT_EQ(r.ev->summary, "Browser: 3 connections, 2 à examiner");
      d = testing::Details(r);
      EXPECT_EQ(d["http_count"], 1);
      EXPECT_EQ(d["https_count"], 2);
      EXPECT_EQ(d["suspicious_count"], 2);
      auto conns = by_ip(d);
      ASSERT_EQ(conns.size(), 3u);
      const auto& http = conns["203.0.113.5"];
      EXPECT_EQ(http["browser"], "Mozilla Firefox");
      EXPECT_EQ(http["browser_pid"], browser);
      EXPECT_EQ(http["remote_port"], 80);
      EXPECT_EQ(http["protocol"], "http");
      EXPECT_EQ(http["domain"], "a.b.c.d.e.tk");
      EXPECT_EQ(http["suspicious"], true);
      EXPECT_EQ(
          http["suspicious_reasons"],
          nlohmann::json::array({"unencrypted HTTP (MITM risk)", "high-risk TLD: .tk",
                                 "deep subdomain structure (6 labels, possible DNS tunneling)"}));
      EXPECT_EQ(conns["203.0.113.6"]["domain"], "203.0.113.6");
      EXPECT_EQ(conns["203.0.113.6"]["protocol"], "https");
      EXPECT_EQ(conns["203.0.113.7"]["domain"], "www.mozilla.org");
      EXPECT_FALSE(conns["203.0.113.7"].contains("suspicious"));
      EXPECT_FALSE(conns["203.0.113.7"].contains("suspicious_reasons"));
    }
    EXPECT_EQ(resolver.Questions(), 5);  // three reverse lookups, two forward ones
    // A server that does not answer: given up at the deadline.
    resolver.silent = true;
    EXPECT_FALSE(
        ReverseLookup("203.0.113.9", conf.root() + "/etc/resolv.conf", Clock::now() + 200ms, -1));
    EXPECT_EQ(resolver.Questions(), 6);

    for (int fd : listeners) ::close(fd);
  }).join();
}

// A hostile resolver for the reverse zone: a name that is no host name (escape sequences, line
// breaks), a name that does not lead back to the address, and names too long are never taken,
// and the address stays a bare address.
TEST(Browser, AReverseNameIsTakenOnlyWhenItIsAHostNameLeadingBackToTheAddress) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  std::thread([] {
    ASSERT_TRUE(testing::EnterPrivateNetwork());
    const std::string forged = "\x1b[31mwww.google.com\x07\n[main] forged.com";
    testing::LocalResolver resolver(
        [&](const std::string& name, uint16_t qtype) -> std::optional<std::string> {
          if (qtype == 12) {
            if (name == "20.113.0.203.in-addr.arpa") return testing::DnsName(forged);
            if (name == "21.113.0.203.in-addr.arpa") return testing::DnsName("www.google.com");
            if (name == "22.113.0.203.in-addr.arpa") return testing::DnsName("ok.example.test");
            if (name == "23.113.0.203.in-addr.arpa") {
              std::string longer;
              for (int i = 0; i < 5; ++i) longer += std::string(60, 'a' + i) + ".";
              return testing::DnsName(longer + "test");  // 309 bytes
            }
            if (name == "24.113.0.203.in-addr.arpa") return testing::DnsName("under_score.test");
          }
          if (qtype == 1 && name == "www.google.com") return std::string("\xc6\x33\x64\x01", 4);
          if (qtype == 1 && name == "ok.example.test") return std::string("\xcb\x00\x71\x16", 4);
          if (qtype == 1 && name == "under_score.test") {
            return std::string("\xcb\x00\x71\x18", 4);
          }
          return std::nullopt;
        });
    ASSERT_TRUE(resolver.Ok());
    testing::FixtureTree conf;
    conf.Write("/etc/resolv.conf", "nameserver 127.0.0.1\n");
    const std::string rc = conf.root() + "/etc/resolv.conf";
    auto lookup = [&](const std::string& ip) {
      return ReverseLookup(ip, rc, Clock::now() + 5s, -1).value_or("<none>");
    };
    EXPECT_EQ(lookup("203.0.113.20"), "<none>");
    EXPECT_EQ(lookup("203.0.113.21"), "<none>") << "www.google.com is not 203.0.113.21";
    EXPECT_EQ(lookup("203.0.113.22"), "ok.example.test");
    EXPECT_EQ(lookup("203.0.113.23"), "<none>");
    EXPECT_EQ(lookup("203.0.113.24"), "<none>");

    // Whatever a lookup returns, only a host name stands for the address.
    ReverseResolver cache([&](const std::string& ip, Clock::time_point, int) {
      return std::optional<std::string>(ip == "203.0.113.20" ? forged : "fine.example.test");
    });
    ASSERT_TRUE(cache.Queue("203.0.113.20"));
    ASSERT_TRUE(cache.Queue("203.0.113.22"));
    ASSERT_TRUE(cache.Idle(Clock::now() + 10s));
    EXPECT_EQ(cache.Find("203.0.113.20"), "203.0.113.20");
    EXPECT_EQ(cache.Find("203.0.113.22"), "fine.example.test");
    const auto reasons = AnalyzeWebConnection(*cache.Find("203.0.113.20"), "203.0.113.20", "https");
    ASSERT_FALSE(reasons.empty());
    EXPECT_EQ(reasons[0], "browser connecting to raw IP 203.0.113.20 (possible C2)");
  }).join();
}

TEST(DnsNames, HostNamesAndAddressAnswers) {
  for (const char* good :
       {"a", "www.example.test", "www.example.test.", "xn--bcher-kva.test", "a-b.c-d.test"}) {
    EXPECT_TRUE(kernel::IsHostName(good)) << good;
  }
  const std::string label64(64, 'a'), name254 = std::string(126, 'a') + "." + std::string(127, 'b');
  for (const std::string& bad :
       {std::string(""), std::string("."), std::string("a..b"), std::string("a b.test"),
        std::string("a\nb"), std::string("\x1b[31m.test"), label64 + ".test", name254,
        std::string("caf\xc3\xa9.test"), std::string("under_score.test")}) {
    EXPECT_FALSE(kernel::IsHostName(bad)) << bad;
  }
}

}  // namespace
}  // namespace kesti::collectors
