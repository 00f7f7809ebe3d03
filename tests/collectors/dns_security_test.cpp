#include "collectors/network/dns_security.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "event_view.h"
#include "logcapture.h"
#include "testutil.h"

namespace kesti::collectors {
namespace {

using namespace std::chrono_literals;

TEST(DNSSecurity, NamesAreScoredAsTheRulesSay) {
  const std::string hex48(48, 'a');
  struct Case {
    std::string name;
    std::vector<std::string> reasons;  // prefixes, in order
  } cases[] = {
      {"www.example.test", {}},
      {"0123456789abcdef0123456789abcdef0123456789abcdef.example.test",
       {"high entropy (4.00 > 3.5", "very long subdomain (48 chars > 40)",
        "subdomain is pure hex"}},
      {hex48 + ".example.test", {"very long subdomain (48 chars > 40)", "subdomain is pure hex"}},
      {"cafe.test", {"subdomain is pure hex"}},  // two labels: the second-level one counts
      {"12345.example.test", {"subdomain is pure hex"}},
      {"a.b.example.test", {}},  // a dot inside the subdomain part: not pure hex
      {"mzxw6ytboi.example.test", {"subdomain matches base32 character set"}},
      {"mzxw6ytb0i.example.test", {}},
  };
  for (const auto& c : cases) {
    auto q = AnalyzeDomain(c.name);
    ASSERT_EQ(q.reasons.size(), c.reasons.size()) << c.name << " " << q.entropy;
    for (size_t i = 0; i < c.reasons.size(); ++i) {
      EXPECT_TRUE(q.reasons[i].starts_with(c.reasons[i])) << c.name << ": " << q.reasons[i];
    }
  }
  EXPECT_NEAR(AnalyzeDomain("mzxw6ytboi.example.test").entropy, 3.32, 0.01);  // ten letters
  EXPECT_EQ(AnalyzeDomain("Example").subdomain_length, 7);
  EXPECT_EQ(ShannonEntropy(""), 0);
  EXPECT_DOUBLE_EQ(ShannonEntropy("ab-"), 2 * -(1.0 / 3) * std::log2(1.0 / 3));
  EXPECT_FALSE(IsBase32Like(""));
}

TEST(DNSSecurity, TheDnsmasqLogIsReadOnceAndFollowedThroughARotation) {
  testing::TempDir dir;
  const std::string log = dir / "syslog";
  auto line = [](const std::string& name) {
    return "Dec 16 10:00:00 vm dnsmasq[812]: query[A] " + name + " from 127.0.0.1\n";
  };
  {
    std::ofstream f(log);
    f << line("one.test") << "Dec 16 10:00:01 vm sshd[9]: query[A] not.resolver\n"
      << std::string(9000, 'x') << " dnsmasq query[A] toolong.test\n";
  }
  DnsmasqLog reader(log);
  std::vector<std::string> got;
  auto take = [&] {
    got.clear();
    reader.Read([&](std::string_view l) {
      if (auto n = DnsmasqQueryName(l); !n.empty()) got.push_back(n);
    });
    return got;
  };
  EXPECT_EQ(take(), (std::vector<std::string>{"one.test"}));
  EXPECT_TRUE(take().empty()) << "read once";
  { std::ofstream(log, std::ios::app) << line("two.test") << "Dec 16 10:00:02 vm dnsmasq"; }
  EXPECT_EQ(take(), (std::vector<std::string>{"two.test"}));
  // The half-written line is finished, then the file is rotated and a new one begun.
  { std::ofstream(log, std::ios::app) << "[812]: query[A] three.test from x\n"; }
  std::filesystem::rename(log, log + ".1");
  { std::ofstream(log) << line("four.test"); }
  EXPECT_EQ(take(), (std::vector<std::string>{"three.test", "four.test"}));
  EXPECT_EQ(DnsmasqQueryName("dnsmasq[1]: reply example.test is 1.2.3.4"), "");
}

TEST(DNSSecurity, TheSsFallbackTakesThePeersOfPort53) {
  const char* out =
      "State  Recv-Q Send-Q Local Address:Port Peer Address:Port Process\n"
      "ESTAB  0      0      192.0.2.1:40000    203.0.113.53:53\n"
      "ESTAB  0      0      [2001:db8::1]:40001 [2001:db8::53]:53\n"
      "ESTAB  0      0      192.0.2.1:40002    203.0.113.54:5353\n"
      "udp    ESTAB  0      0      192.0.2.1:40003    203.0.113.55:53\n";
  EXPECT_EQ(ParseSsResolvers(out),
            (std::vector<std::string>{"203.0.113.53", "2001:db8::53", "203.0.113.55"}));
}

std::string query(const std::string& name) { return kernel::EncodeDnsQuery(name, 0x1234); }

// A client sends queries for hex, base32 and long subdomains through the namespace's resolver:
// exactly those names are analysed, each once, and the event is HIGH with the Part's counts.
TEST(DNSSecurity, QueriesHeardOnTheWireAreScored) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  testing::LogCapture log;
  std::thread([] {
    ASSERT_TRUE(testing::EnterPrivateNetwork({"203.0.113.53/32"}));
    testing::TempDir dir;
    auto prof = std::make_shared<profile::Profile>(base::Duration{});
    DNSSecurityCollector c(30s, prof, {.syslog = dir / "none"});
    auto first = testing::Details(c.CollectOnce({}));
    EXPECT_EQ(first["analyzed_domains"], 0);
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    auto dns = testing::Inet4("203.0.113.53", 53);
    const std::vector<std::string> names = {"www.example.test", "deadbeefcafe0123.exfil.test",
                                            "mzxw6ytboi.exfil.test",
                                            std::string(45, 'q') + ".exfil.test"};
    for (int round = 0; round < 2; ++round) {
      for (const auto& n : names) {
        auto m = query(n);
        ::sendto(fd, m.data(), m.size(), 0, reinterpret_cast<const sockaddr*>(&dns), sizeof dns);
      }
    }
    ::close(fd);
    std::this_thread::sleep_for(200ms);
    auto r = c.CollectOnce({});
    auto d = testing::Details(r);
    EXPECT_EQ(d["analyzed_domains"], 4);
    EXPECT_EQ(d["suspicious_count"], 3);
    EXPECT_EQ(d["long_subdomain_count"], 1);
    EXPECT_EQ(d["new_domain_count"], 4);
    EXPECT_EQ(r.ev->severity, ucef::Severity::kHigh);
    EXPECT_EQ(r.ev->summary, "DNS exfiltration: 3 domaine(s) suspect(s) (entropie élevée: " +
                                 std::to_string(d["high_entropy_count"].get<int>()) +
                                 ", sous-domaine long: 1)");
    ASSERT_EQ(d["suspicious_domains"].size(), 3u);
    EXPECT_EQ(d["suspicious_domains"][0]["domain"], "deadbeefcafe0123.exfil.test");
    EXPECT_EQ(d["suspicious_domains"][0]["is_new"], true);
    EXPECT_FALSE(d.contains("dropped_names"));
    // Nothing asked since: nothing analysed.
    auto quiet = c.CollectOnce({});
    EXPECT_EQ(quiet.ev->summary,
              "DNS: 0 domaine(s) analysé(s), entropie moy 0.00 / max 0.00 — RAS");
  }).join();
  EXPECT_EQ(log.Count("[dnssecurity] names from the DNS capture (packet socket)"), 1u);
}

}  // namespace
}  // namespace kesti::collectors
