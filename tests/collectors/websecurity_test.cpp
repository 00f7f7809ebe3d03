#include "collectors/network/websecurity.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ctime>
#include <map>
#include <thread>

#include "event_view.h"
#include "fixture.h"
#include "logcapture.h"
#include "testutil.h"
#include "tls_peer.h"

namespace kesti::collectors {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(WebSecurity, VersionsCiphersAndNetstatLines) {
  EXPECT_EQ(WebSecTLSVersionString(0x0301), "TLS 1.0 (old)");
  EXPECT_EQ(WebSecTLSVersionString(0x0302), "TLS 1.1 (old)");
  EXPECT_EQ(WebSecTLSVersionString(0x0303), "TLS 1.2");
  EXPECT_EQ(WebSecTLSVersionString(0x0304), "TLS 1.3");
  EXPECT_EQ(WebSecTLSVersionString(0x0300), "unknown (0x0300)");
  EXPECT_EQ(WebSecTLSVersionString(0xfefd), "unknown (0xFEFD)");
  EXPECT_TRUE(WebSecIsWeakCipher("TLS_RSA_WITH_3DES_EDE_CBC_SHA"));
  EXPECT_TRUE(WebSecIsWeakCipher("tls_rsa_with_rc4_128_sha"));
  EXPECT_TRUE(WebSecIsWeakCipher("TLS_DH_anon_WITH_AES_128_CBC_SHA"));
  EXPECT_FALSE(WebSecIsWeakCipher("TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256"));
  EXPECT_FALSE(WebSecIsWeakCipher("TLS_AES_256_GCM_SHA384"));
  const char* out =
      "Proto Recv-Q Send-Q Local Address           Foreign Address         State\n"
      "tcp        0      0 10.0.0.5:51234          203.0.113.7:443         ESTABLISHED\n"
      "tcp        0      0 10.0.0.5:51235          203.0.113.8:8443        ESTABLISHED\n"
      "tcp        0      0 0.0.0.0:443             0.0.0.0:*               LISTEN\n"
      "tcp6       0      0 [2001:db8::5]:40000     [2001:db8::7]:443       established\n"
      "tcp4  0  0  10.0.0.5.51236  198.51.100.9.443  ESTABLISHED\n"
      "tcp        0      0 10.0.0.5:443            203.0.113.9:50000       ESTABLISHED\n";
  EXPECT_EQ(WebSecParseNetstatOutput(out),
            (std::vector<std::string>{"203.0.113.7", "2001:db8::7", "198.51.100.9", "10.0.0.5"}));
}

CertInfo result(bool expired, bool self_signed, bool mismatch, bool weak, int days) {
  CertInfo c;
  c.expired = expired;
  c.self_signed = self_signed;
  c.domain_mismatch = mismatch;
  c.weak_cipher = weak;
  c.expires_in_days = days;
  c.valid = !expired && !self_signed && !mismatch && !weak;
  return c;
}

TEST(WebSecurity, SeverityAndSummary) {
  CertInfo failed;  // a failed connection: not valid, no flag, 0 days
  const CertInfo clean = result(false, false, false, false, 365);
  struct Case {
    std::vector<CertInfo> results;
    ucef::Severity severity;
    std::string summary;
  } cases[] = {
      {{result(true, false, false, false, -1), result(false, false, true, false, 100)},
       ucef::Severity::kHigh,
       "TLS: 1 certificat(s) expiré(s) sur connexion active + 1 mismatch(es)"},
      {{result(true, false, false, false, 0)},
       ucef::Severity::kHigh,
       "TLS: 1 certificat(s) expiré(s) sur connexion active"},
      {{result(false, true, false, false, 100), result(false, false, true, false, 100),
        result(false, false, true, false, 100)},
       ucef::Severity::kMedium,
       "TLS à examiner : 2 mismatch(es) de domaine, 1 cert(s) auto-signé(s)"},
      {{result(false, false, false, true, 100)},
       ucef::Severity::kMedium,
       "TLS à examiner : 1 chiffrement(s) faible(s)"},
      {{failed, failed, failed},
       ucef::Severity::kMedium,
       "TLS MEDIUM: 3 invalid cert(s), some expiring soon"},
      {{result(false, false, false, false, 10)},
       ucef::Severity::kMedium,
       "TLS MEDIUM: 0 invalid cert(s), some expiring soon"},
      {{clean, clean}, ucef::Severity::kInfo, "TLS OK: 2/2 certs valid"},
  };
  for (const auto& c : cases) {
    auto [severity, summary] = ClassifyWebSecurity(c.results);
    EXPECT_EQ(severity, c.severity) << c.summary;
    EXPECT_EQ(summary, c.summary);
  }
}

TEST(WebSecurity, DiscoveryTakesEstablishedIPv4PeersOnPort443Once) {
  testing::FixtureTree t;
  const char* head =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
      "inode\n";
  auto row = [](const char* remote, const char* state, int inode) {
    return std::string("   0: 0500000A:C350 ") + remote + " " + state +
           " 00000000:00000000 00:00000000 00000000     0        0 " + std::to_string(inode) +
           " 1 0000000000000000 20 4 30 10 -1\n";
  };
  t.Write("/proc/net/tcp", std::string(head) + row("0100007F:01BB", "01", 1) +
                               row("0700710B:01BB", "0A", 2) + row("0700710B:0050", "01", 3) +
                               row("0100007F:01bb", "01", 4) + row("097100CB:01BB", "01", 5));
  t.Write("/proc/net/tcp6", std::string(head) +
                                "   0: 00000000000000000000000000000000:C350 "
                                "B80D0120000000000000000007000000:01BB 01 00000000:00000000 "
                                "00:00000000 00000000     0        0 6 1 0 20 4 30 10 -1\n");
  WebSecurityCollector c(5s, {.root = t.root(), .self = -1});
  EXPECT_EQ(c.DiscoverHTTPSHosts(), (std::vector<std::string>{"127.0.0.1", "203.0.113.9"}));
}

std::string dayOf(std::chrono::system_clock::time_point t) {
  std::time_t s = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::gmtime_r(&s, &tm);
  char out[16];
  std::strftime(out, sizeof out, "%Y-%m-%d", &tm);
  return out;
}

// In a namespace of the test's own, TLS servers on documentation addresses present generated
// certificates (expired yesterday, valid ten more days, self-signed, naming only a host name,
// clean), another address accepts TCP but never answers the handshake, one speaks only TLS 1.1.
// A child process holds a connection to each; the test process holds one of its own to another
// address, which the agent must take for its own and leave alone.
TEST(WebSecurity, InspectsEachPeerOfTheHostAndAgainOnlyAfterFiveMinutes) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  testing::LogCapture log;
  std::thread([] {
    std::vector<std::string> cidrs;
    for (int i = 11; i <= 18; ++i) cidrs.push_back("203.0.113." + std::to_string(i) + "/32");
    ASSERT_TRUE(testing::EnterPrivateNetwork(cidrs));
    auto ca = testing::MakeCert({.cn = "Kesti Test CA", .ca = true});
    auto ip = [](int i) { return "203.0.113." + std::to_string(i); };
    auto signed_for = [&](int i, long not_before, long not_after) {
      return testing::MakeCert(
          {.cn = ip(i), .ips = {ip(i)}, .not_before = not_before, .not_after = not_after}, &ca);
    };
    const long day = 86400;
    testing::TlsPeer peer({
        {.ip = ip(11), .cert = signed_for(11, -30 * day, -day)},
        {.ip = ip(12), .cert = signed_for(12, -day, 10 * day + 3600)},
        {.ip = ip(13), .cert = testing::MakeCert({.cn = ip(13), .ips = {ip(13)}})},
        {.ip = ip(14),
         .cert = testing::MakeCert({.cn = "www.example.test", .dns = {"www.example.test"}}, &ca)},
        {.ip = ip(15), .cert = signed_for(15, -day, 365 * day)},
        {.ip = ip(17), .cert = signed_for(17, -day, 365 * day), .max_version = TLS1_1_VERSION},
    });
    ASSERT_TRUE(peer.Ok());
    const auto yesterday = dayOf(std::chrono::system_clock::now() - 24h);
    int silent = testing::ListenTcp(ip(16).c_str(), 443);
    int own = testing::ListenTcp(ip(18).c_str(), 443);
    ASSERT_GE(silent, 0);
    ASSERT_GE(own, 0);
    std::vector<sockaddr_in> targets;
    for (int i = 11; i <= 17; ++i) targets.push_back(testing::Inet4(ip(i).c_str(), 443));
    pid_t holder = testing::HoldConnections("kbrowse", targets);
    ASSERT_GT(holder, 0);
    testing::ChildGuard holding(holder);
    int mine = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto to = testing::Inet4(ip(18).c_str(), 443);
    ASSERT_EQ(::connect(mine, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);

    Clock::duration offset{};
    WebSecurityCollector::Options o;
    o.tls.handshake_timeout = 300ms;
    o.now = [&] { return Clock::now() + offset; };
    WebSecurityCollector c(5s, o);
    auto ev = c.RunInspection({});
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->severity, ucef::Severity::kHigh);
    EXPECT_EQ(ev->summary, "TLS: 1 certificat(s) expiré(s) sur connexion active + 1 mismatch(es)");
    EXPECT_EQ(ev->event_type, ucef::EventType::kNetwork);
    auto d = testing::Details(ev);
    EXPECT_EQ(d["checked_hosts"], 7);
    EXPECT_EQ(d["valid_certs"], 2);
    EXPECT_EQ(d["invalid_certs"], 5);
    EXPECT_EQ(d["expired_certs"], 1);
    EXPECT_EQ(d["self_signed_certs"], 1);
    EXPECT_EQ(d["weak_ciphers"], 0);
    std::map<std::string, nlohmann::json> by_ip;
    for (const auto& r : d["cert_results"]) by_ip[r["ip"]] = r;
    ASSERT_EQ(by_ip.size(), 7u) << d.dump();  // not the test process's own connection
    EXPECT_FALSE(by_ip.contains(ip(18)));

    const auto& expired = by_ip[ip(11)];
    EXPECT_EQ(expired["expired"], true);
    EXPECT_LE(expired["expires_in_days"], 0);
    EXPECT_EQ(expired["anomalies"], nlohmann::json::array({"certificate expired on " + yesterday}));
    EXPECT_EQ(expired["issuer"], "Kesti Test CA");
    EXPECT_EQ(expired["subject"], ip(11));
    EXPECT_EQ(expired["valid"], false);

    const auto& soon = by_ip[ip(12)];
    EXPECT_EQ(soon["expires_in_days"], 10);
    EXPECT_EQ(soon["anomalies"], nlohmann::json::array({"certificate expires in 10 day(s)"}));
    EXPECT_EQ(soon["valid"], true);

    const auto& self = by_ip[ip(13)];
    EXPECT_EQ(self["self_signed"], true);
    EXPECT_EQ(self["anomalies"],
              nlohmann::json::array({"certificate is self-signed (no CA chain)"}));

    const auto& named = by_ip[ip(14)];
    EXPECT_EQ(named["domain_mismatch"], true);
    EXPECT_EQ(named["sans"], nlohmann::json::array({"www.example.test"}));
    EXPECT_EQ(named["anomalies"],
              nlohmann::json::array({"domain mismatch: x509: cannot validate certificate for " +
                                     ip(14) + " because it doesn't contain any IP SANs"}));

    const auto& clean = by_ip[ip(15)];
    EXPECT_EQ(clean["valid"], true);
    EXPECT_EQ(clean["host"], ip(15));
    EXPECT_EQ(clean["tls_version"], "TLS 1.3");
    EXPECT_TRUE(clean["cipher_suite"].get<std::string>().starts_with("TLS_")) << clean;
    EXPECT_FALSE(clean.contains("anomalies"));

    EXPECT_EQ(by_ip[ip(16)]["anomalies"],
              nlohmann::json::array({"TLS dial failed: tls: handshake timeout"}));
    EXPECT_EQ(by_ip[ip(16)]["valid"], false);
    // The library here offers no TLS 1.1: a failed handshake.
    const auto old = by_ip[ip(17)]["anomalies"][0].get<std::string>();
    EXPECT_TRUE(old.starts_with("TLS dial failed: tls: ")) << old;

    // Inspected again only once five minutes have passed since.
    EXPECT_FALSE(c.RunInspection({}));
    offset = 60s;
    EXPECT_FALSE(c.RunInspection({}));
    offset = 301s;
    ev = c.RunInspection({});
    ASSERT_TRUE(ev);
    EXPECT_EQ(testing::Details(ev)["checked_hosts"], 7);

    ::close(mine);
    ::close(silent);
    ::close(own);
  }).join();
}

// Twenty-five peers: twenty in one inspection, the other five in the next.
TEST(WebSecurity, AtMostTwentyPeersPerInspection) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  testing::LogCapture log;
  std::thread([] {
    std::vector<std::string> cidrs, ips;
    for (int i = 100; i < 125; ++i) {
      ips.push_back("203.0.113." + std::to_string(i));
      cidrs.push_back(ips.back() + "/32");
    }
    ASSERT_TRUE(testing::EnterPrivateNetwork(cidrs));
    auto cert = testing::MakeCert({.cn = "peers", .ips = ips});
    std::vector<testing::TlsPeer::Site> sites;
    std::vector<sockaddr_in> targets;
    for (const auto& i : ips) {
      sites.push_back({.ip = i, .cert = cert});
      targets.push_back(testing::Inet4(i.c_str(), 443));
    }
    testing::TlsPeer peer(sites);
    ASSERT_TRUE(peer.Ok());
    pid_t holder = testing::HoldConnections("kbrowse", targets);
    ASSERT_GT(holder, 0);
    testing::ChildGuard holding(holder);
    WebSecurityCollector c(5s);
    auto first = c.RunInspection({});
    ASSERT_TRUE(first);
    EXPECT_EQ(testing::Details(first)["checked_hosts"], 20);
    auto second = c.RunInspection({});
    ASSERT_TRUE(second);
    EXPECT_EQ(testing::Details(second)["checked_hosts"], 5);
    EXPECT_FALSE(c.RunInspection({}));
  }).join();
}

// The stop ends an inspection waiting on a handshake that never comes, long before its deadline,
// and gives no result for it.
TEST(WebSecurity, TheStopCancelsAnInspectionInProgress) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  testing::LogCapture log;
  std::thread([] {
    ASSERT_TRUE(testing::EnterPrivateNetwork({"203.0.113.16/32"}));
    int silent = testing::ListenTcp("203.0.113.16", 443);
    ASSERT_GE(silent, 0);
    pid_t holder = testing::HoldConnections("kbrowse", {testing::Inet4("203.0.113.16", 443)});
    ASSERT_GT(holder, 0);
    testing::ChildGuard holding(holder);
    int first = ::accept4(silent, nullptr, nullptr, SOCK_CLOEXEC);  // the holder's
    ASSERT_GE(first, 0);
    WebSecurityCollector::Options o;
    o.tls.handshake_timeout = 60s;
    auto c = std::make_shared<WebSecurityCollector>(10ms, o);
    collector::EventQueue q(4);
    std::stop_source stop;
    std::thread run([&] { c->Collect(stop.get_token(), {}, collector::EventSink(q)); });
    int inspection = ::accept4(silent, nullptr, nullptr, SOCK_CLOEXEC);  // the collector's
    ASSERT_GE(inspection, 0);
    std::this_thread::sleep_for(50ms);  // its handshake has begun
    const auto start = Clock::now();
    stop.request_stop();
    run.join();
    EXPECT_LT(Clock::now() - start, 5s);
    // What the stop cut short was not inspected: no result.
    EXPECT_TRUE(testing::DrainNow(q).empty());
    ::close(inspection);
    ::close(first);
    ::close(silent);
  }).join();
}

}  // namespace
}  // namespace kesti::collectors
