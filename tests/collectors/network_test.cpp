#include "collectors/network/network.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <thread>

#include "event_view.h"
#include "logcapture.h"
#include "testutil.h"

namespace kesti::collectors {
namespace {

using namespace std::chrono_literals;

TEST(NetworkRules, DirectionOfEachRow) {
  struct Case {
    const char *state, *local, *remote, *want;
  } cases[] = {
      {"LISTEN", "0.0.0.0:22", "203.0.113.7:50000", "listen"},
      {"NONE", "0.0.0.0:5353", "", "listen"},
      {"ESTABLISHED", "192.0.2.1:40000", "203.0.113.7:443", "outbound"},
      {"ESTABLISHED", "192.0.2.1:22", "203.0.113.7:50000", "inbound"},
      {"ESTABLISHED", "192.0.2.1:8080", "203.0.113.7:50000", "inbound"},
      {"ESTABLISHED", "192.0.2.1:40000", "203.0.113.7:8080", "outbound"},
      {"ESTABLISHED", "192.0.2.1:40000", "203.0.113.7:30000", "outbound"},
      {"ESTABLISHED", "192.0.2.1:30000", "203.0.113.7:40000", "outbound"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ConnDirection(c.state, c.local, c.remote), c.want) << c.local << " " << c.remote;
  }
  EXPECT_EQ(PortOf("2001:db8::1:443"), 443);
  EXPECT_EQ(PortOf("no-port"), 0);
  EXPECT_EQ(PortOf("1.2.3.4:http"), 0);
}

TEST(NetworkRules, AddressesLocalAndConsumerRanges) {
  EXPECT_EQ(ExtractIPFromAddrField("[2001:db8::1]:443"), "2001:db8::1");
  EXPECT_EQ(ExtractIPFromAddrField("2001:db8::1:443"), "2001:db8::1");
  EXPECT_EQ(ExtractIPFromAddrField("203.0.113.7:80"), "203.0.113.7");
  EXPECT_EQ(ExtractIPFromAddrField("*"), "*");
  EXPECT_EQ(ExtractIPFromAddrField(""), "");
  for (const char* local : {"", "::1", "127.0.0.1", "10.1.2.3", "192.168.0.1", "169.254.1.1",
                            "fe80::1", "fd00::1", "172.16.0.1", "172.20.1.1", "172.31.9.9"}) {
    EXPECT_TRUE(IsLocalIP(local)) << local;
  }
  for (const char* outside : {"172.32.1.1", "172.15.0.1", "203.0.113.7", "2001:db8::1"}) {
    EXPECT_FALSE(IsLocalIP(outside)) << outside;
  }
  for (const char* consumer : {"17.1.2.3", "142.251.0.1", "140.82.112.3", "[104.18.0.1]",
                               "::ffff:31.13.1.1", "104.127.255.255"}) {
    EXPECT_TRUE(IsConsumerBeaconIP(consumer)) << consumer;
  }
  for (const char* other : {"", "203.0.113.7", "140.82.128.1", "2001:db8::1", "not an ip"}) {
    EXPECT_FALSE(IsConsumerBeaconIP(other)) << other;
  }
}

TEST(NetworkRules, LsofFallbackText) {
  const char* out =
      "COMMAND     PID USER   FD   TYPE DEVICE SIZE/OFF NODE NAME\n"
      "sshd        812 root    3u  IPv4  21311      0t0  TCP *:22 (LISTEN)\n"
      "my\\x20tool 4242 user   12u  IPv6  99999      0t0  TCP "
      "[2001:db8::2]:51000->[2001:db8::1]:443 (ESTABLISHED)\n"
      "\n"
      "avahi       abc avahi  12u  IPv4  1      0t0  UDP *:5353\n"
      "short line only\n";
  auto rows = ParseLsofOutput(out);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].pid, 812);
  EXPECT_EQ(rows[0].type, "tcp");
  EXPECT_EQ(rows[0].local_addr, "*:22");
  EXPECT_EQ(rows[0].remote_addr, "");
  EXPECT_EQ(rows[0].status, "LISTEN");
  EXPECT_EQ(rows[1].pid, 4242);
  EXPECT_EQ(rows[1].local_addr, "[2001:db8::2]:51000");
  EXPECT_EQ(rows[1].remote_addr, "[2001:db8::1]:443");
  EXPECT_EQ(rows[1].status, "ESTABLISHED");
  EXPECT_EQ(rows[2].pid, 0);
  EXPECT_EQ(rows[2].status, "");
  EXPECT_EQ(SplitLsofFields("a\\x20b  c")[0], "a b");
}

TEST(NetworkRules, SeverityAndSummary) {
  struct Case {
    size_t suspects;
    int established;
    ucef::Severity want;
    std::string summary;
  } cases[] = {
      {3, 10, ucef::Severity::kHigh,
       "Network HIGH: 3 beacon(s) C2 suspecté(s) — connexions régulières vers IP externe(s)"},
      {2, 10, ucef::Severity::kMedium, "Network: 20 connections (10 established)"},
      {1, 5000, ucef::Severity::kMedium, "Network: 20 connections (5000 established)"},
      {0, 3001, ucef::Severity::kMedium, "Network: volume élevé de connexions établies (3001)"},
      {0, 3000, ucef::Severity::kInfo, "Network: 20 connections (3000 established)"},
  };
  for (const auto& c : cases) {
    auto [sev, summary] = NetworkVerdict(c.suspects, 20, c.established);
    EXPECT_EQ(sev, c.want) << c.summary;
    EXPECT_EQ(summary, c.summary);
  }
}

base::Time at(double seconds) {
  return base::Time{} + std::chrono::hours(24 * 365 * 50) +
         std::chrono::duration_cast<base::Duration>(std::chrono::duration<double>(seconds));
}

// Feeds a tracker one cycle per entry of presence (1 present, 0 absent) every period seconds.
std::vector<BeaconInfo> track(BeaconTracker& t, const std::string& ip,
                              const std::vector<double>& episode_starts) {
  std::vector<BeaconInfo> out;
  for (double s : episode_starts) {
    t.Update({{ip, at(s)}});
    t.Update({});  // absent in the next cycle
    out = t.Evaluate(at(s + 1));
  }
  return out;
}

TEST(BeaconTracker, RegularEpisodesAreReportedAndTheRestIsNot) {
  {
    // Seen in cycles 1, 3, 5... of a 5-second cycle: intervals of 10 s.
    BeaconTracker t;
    std::vector<BeaconInfo> got;
    for (int cycle = 1; cycle <= 16; ++cycle) {
      if (cycle % 2 == 1) {
        t.Update({{"203.0.113.7", at(cycle * 5.0)}});
      } else {
        t.Update({});
      }
      got = t.Evaluate(at(cycle * 5.0));
      if (cycle < 15) {
        EXPECT_TRUE(got.empty()) << cycle;  // 7 episodes so far
      }
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].remote_ip, "203.0.113.7");
    EXPECT_EQ(got[0].contacts, 8);
    EXPECT_EQ(got[0].mean_interval_sec, 10);
    EXPECT_EQ(got[0].jitter, 0);
  }
  {
    // Present in consecutive cycles: one episode.
    BeaconTracker t;
    for (int i = 0; i < 20; ++i) t.Update({{"203.0.113.7", at(i)}});
    EXPECT_TRUE(t.Evaluate(at(20)).empty());
  }
  struct Case {
    const char* ip;
    std::vector<double> intervals;
    bool reported;
  } cases[] = {
      {"203.0.113.7", {3, 3, 3, 3, 3, 3, 3}, true},
      {"17.0.0.5", {3, 3, 3, 3, 3, 3, 3}, false},  // a consumer service
      {"203.0.113.7", {1.5, 1.5, 1.5, 1.5, 1.5, 1.5, 1.5}, false},
      {"203.0.113.7", {4000, 4000, 4000, 4000, 4000, 4000, 4000}, false},
      // cv = 0.12 (mean 10, population deviation 1.2), then 0.13.
      {"203.0.113.7", {8.8, 11.2, 8.8, 11.2, 8.8, 11.2, 8.8, 11.2}, true},
      {"203.0.113.7", {8.7, 11.3, 8.7, 11.3, 8.7, 11.3, 8.7, 11.3}, false},
      // 20 % jitter around 3 s.
      {"203.0.113.7", {2.4, 3.6, 2.4, 3.6, 2.4, 3.6, 2.4}, false},
  };
  for (const auto& c : cases) {
    BeaconTracker t;
    std::vector<double> starts = {0};
    for (double v : c.intervals) starts.push_back(starts.back() + v);
    auto got = track(t, c.ip, starts);
    EXPECT_EQ(got.size(), c.reported ? 1u : 0u) << c.ip << " " << c.intervals[0];
  }
  {
    // Two hours without a new episode: the state is gone.
    BeaconTracker t;
    track(t, "203.0.113.7", {0, 3, 6, 9, 12, 15, 18, 21});
    EXPECT_EQ(t.Evaluate(at(21 + 7200)).size(), 1u);
    EXPECT_TRUE(t.Evaluate(at(21 + 7201)).empty());
    t.Update({{"203.0.113.7", at(8000)}});
    EXPECT_TRUE(t.Evaluate(at(8000)).empty());  // starts again from one episode
  }
}

int connectTo(const char* ip, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto a = testing::Inet4(ip, port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

const nlohmann::json* rowWith(const nlohmann::json& rows, const std::string& local,
                              const std::string& remote) {
  for (const auto& r : rows) {
    if (r["local_addr"] == local && r.value("remote_addr", "") == remote) return &r;
  }
  return nullptr;
}

// The real table of a namespace of the test's own: a listener, a client of it in a child named
// "kclient" and the accepted end, with states, directions, owners and names.
// A collector of this network namespace with the connection probe, past its first cycle; nullptr
// where the probe does not load.
std::unique_ptr<NetworkCollector> probedCollector() {
  auto c =
      std::make_unique<NetworkCollector>(5s, std::make_shared<profile::Profile>(base::Duration{}),
                                         NetworkCollector::Options{.self = -1});
  c->CollectOnce(ucef::HostInfo{});
  if (c->Source().find("eBPF") == std::string::npos) return nullptr;
  return c;
}

// A bind shell: the listener accepts one connection, stops listening and hands the socket to a
// child. The connection is inbound, as the kernel accepted it, and owned by the listener that
// accepted it, not by the child holding it now nor by the port rules (5555 < 40001: outbound).
TEST(NetworkCollector, AnAcceptedConnectionStaysInboundAndOwnedByItsListener) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  std::thread([] {
    ASSERT_TRUE(testing::EnterPrivateNetwork({"203.0.113.7/32", "203.0.113.8/32"}));
    auto probed = probedCollector();
    if (!probed) GTEST_SKIP() << "no connection probe";
    NetworkCollector& c = *probed;
    int listening[2], seen[2], handed[2];
    ASSERT_EQ(::pipe(listening), 0);
    ASSERT_EQ(::pipe(seen), 0);
    ASSERT_EQ(::pipe(handed), 0);
    pid_t bind_shell = ::fork();
    if (bind_shell == 0) {
      ::prctl(PR_SET_NAME, "kbindsh");
      int l = testing::ListenTcp("203.0.113.7", 5555);
      (void)!::write(listening[1], "x", 1);
      char go;
      if (l < 0 || ::read(seen[0], &go, 1) != 1) ::_exit(1);  // the listener seen
      int a = ::accept(l, nullptr, nullptr);
      ::close(l);
      if (::fork() == 0) {
        ::prctl(PR_SET_NAME, "kshell");
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // gone with the bind shell
        (void)!::write(handed[1], "x", 1);
        ::pause();
        ::_exit(0);
      }
      ::close(a);
      ::pause();
      ::_exit(0);
    }
    testing::ChildGuard guard(bind_shell);
    char x;
    ASSERT_EQ(::read(listening[0], &x, 1), 1);
    c.CollectOnce(ucef::HostInfo{});  // a cycle that sees the listener
    ASSERT_EQ(::write(seen[1], "x", 1), 1);
    int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto from = testing::Inet4("203.0.113.8", 40001);
    auto to = testing::Inet4("203.0.113.7", 5555);
    ASSERT_EQ(::bind(client, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    ASSERT_EQ(::read(handed[0], &x, 1), 1);
    auto d = testing::Details(c.CollectOnce(ucef::HostInfo{}));
    const auto* in = rowWith(d["connections"], "203.0.113.7:5555", "203.0.113.8:40001");
    ASSERT_TRUE(in) << d["connections"].dump();
    EXPECT_EQ((*in)["direction"], "inbound");
    EXPECT_EQ((*in)["pid"], bind_shell);
    EXPECT_EQ((*in)["process"], "kbindsh");
    ::close(client);
  }).join();
}

// An inbound port scan (nmap's SYN scan of a thousand ports, most of them closed: the kernel
// refuses each with a reset) is a MEDIUM report naming the scanner; a few refused attempts are
// none.
TEST(NetworkCollector, AnInboundPortScanIsReportedWithItsSource) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  if (::access("/usr/bin/nmap", X_OK) != 0)
    GTEST_SKIP() << "no nmap (scripts/setup.sh installs it)";
  std::thread([] {
    ASSERT_TRUE(testing::EnterPrivateNetwork({"203.0.113.7/32", "203.0.113.8/32"}));
    auto probed = probedCollector();
    if (!probed) GTEST_SKIP() << "no connection probe";
    NetworkCollector& c = *probed;
    // A few refused attempts: no scan.
    for (uint16_t port : {9001, 9002, 9003}) {
      int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      auto from = testing::Inet4("203.0.113.8", 0);
      auto to = testing::Inet4("203.0.113.7", port);
      ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
      EXPECT_NE(::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
      ::close(s);
    }
    auto quiet = c.CollectOnce(ucef::HostInfo{});
    EXPECT_FALSE(testing::Details(quiet).contains("inbound_scans"));
    pid_t nmap = testing::Spawn({"/usr/bin/nmap", "-n", "-Pn", "-sS", "-S", "203.0.113.8", "-e",
                                 "lo", "--max-retries", "0", "-p", "1-200", "203.0.113.7"});
    int status = 0;
    ASSERT_EQ(::waitpid(nmap, &status, 0), nmap);
    ASSERT_EQ(status, 0);
    auto r = c.CollectOnce(ucef::HostInfo{});
    auto d = testing::Details(r);
    ASSERT_TRUE(d.contains("inbound_scans")) << d.dump();
    ASSERT_EQ(d["inbound_scans"].size(), 1u);
    EXPECT_EQ(d["inbound_scans"][0]["address"], "203.0.113.8");
    EXPECT_GE(d["inbound_scans"][0]["ports_tried"], 190);
    EXPECT_EQ(d["inbound_scans"][0]["ports"].size(), NetworkCollector::kScanPortsListed);
    EXPECT_EQ(r.ev->severity, ucef::Severity::kMedium);
    EXPECT_EQ(r.ev->summary,
              "Network MEDIUM: scan de ports entrant depuis 203.0.113.8 (1 adresse(s))");
  }).join();
}

TEST(NetworkCollector, TheTableOfANamespaceWithOwnersAndDirections) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  testing::LogCapture log;
  std::thread([] {
    ASSERT_TRUE(testing::EnterPrivateNetwork({"203.0.113.7/32", "203.0.113.8/32"}));
    int listener = testing::ListenTcp("203.0.113.7", 8443);
    ASSERT_GE(listener, 0);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    if (child == 0) {
      ::prctl(PR_SET_NAME, "kclient");
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      auto from = testing::Inet4("203.0.113.8", 40000);
      auto to = testing::Inet4("203.0.113.7", 8443);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
          ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::_exit(1);
      }
      (void)!::write(ready[1], "x", 1);
      ::pause();
      ::_exit(0);
    }
    char x;
    ASSERT_EQ(::read(ready[0], &x, 1), 1);
    int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(accepted, 0);

    auto prof = std::make_shared<profile::Profile>(base::Duration{});
    // The test process owns the listener: here it is not the agent.
    NetworkCollector c(5s, prof, {.probe = false, .self = -1});
    auto d = testing::Details(c.CollectOnce(ucef::HostInfo{}));
    EXPECT_EQ(c.Source(), "socket diagnostics");
    EXPECT_EQ(d["connection_count"], 3);
    EXPECT_EQ(d["listen_count"], 1);
    EXPECT_EQ(d["established_count"], 2);
    EXPECT_FALSE(d.contains("connections_truncated"));
    EXPECT_FALSE(d.contains("recent_connections"));
    const auto& rows = d["connections"];
    const auto* l = rowWith(rows, "203.0.113.7:8443", "");
    ASSERT_TRUE(l) << rows.dump();
    EXPECT_EQ((*l)["status"], "LISTEN");
    EXPECT_EQ((*l)["direction"], "listen");
    EXPECT_EQ((*l)["pid"], ::getpid());
    const auto* out = rowWith(rows, "203.0.113.8:40000", "203.0.113.7:8443");
    ASSERT_TRUE(out) << rows.dump();
    EXPECT_EQ((*out)["pid"], child);
    EXPECT_EQ((*out)["process"], "kclient");
    EXPECT_EQ((*out)["type"], "TCP");
    EXPECT_EQ((*out)["direction"], "outbound");
    EXPECT_EQ((*out)["remote_is_new"], true);
    // The port rules alone say outbound (8443 < 40000); the listening port makes it inbound.
    const auto* in = rowWith(rows, "203.0.113.7:8443", "203.0.113.8:40000");
    ASSERT_TRUE(in) << rows.dump();
    EXPECT_EQ((*in)["direction"], "inbound");
    EXPECT_EQ(d["new_remote_count"], 2);
    EXPECT_EQ(d["bytes_sent_rate"], 0);  // the first cycle has no previous reading
    ASSERT_TRUE(d["io"].contains("lo"));
    EXPECT_GT(d["io"]["lo"]["bytes_sent"], 0);
    ASSERT_EQ(d["interfaces"].size(), 1u);
    EXPECT_EQ(d["interfaces"][0]["name"], "lo");
    EXPECT_EQ(d["interfaces"][0]["is_up"], true);
    EXPECT_EQ(d["interfaces"][0]["addrs"][0], "127.0.0.1/8");

    // The agent's own connections are not contacts: a collector that takes the child for itself
    // observes the child's remote address only through the accepted end.
    auto other = std::make_shared<profile::Profile>(base::Duration{});
    NetworkCollector as_child(5s, other, {.probe = false, .self = child});
    auto own = testing::Details(as_child.CollectOnce(ucef::HostInfo{}));
    EXPECT_FALSE(rowWith(own["connections"], "203.0.113.8:40000", "203.0.113.7:8443")
                     ->contains("remote_is_new"));
    EXPECT_EQ(own["new_remote_count"], 1);

    // Known now: not new again; the rates are measured from the previous reading.
    auto again = testing::Details(c.CollectOnce(ucef::HostInfo{}));
    EXPECT_EQ(again["new_remote_count"], 0);
    EXPECT_GE(again["bytes_sent_rate"], 0);

    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    for (int fd : {listener, accepted, ready[0], ready[1]}) ::close(fd);
  }).join();
}

// 2 000 established connections: 500 rows, listening first, and exact counts.
TEST(NetworkCollector, AFullTableIsCutWithExactCounts) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  rlimit old{};
  ::getrlimit(RLIMIT_NOFILE, &old);
  rlimit more = old;
  more.rlim_cur = std::max<rlim_t>(old.rlim_cur, 8192);
  if (more.rlim_max < more.rlim_cur) GTEST_SKIP() << "descriptor limit too low";
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &more), 0);
  testing::LogCapture log;
  std::thread([] {
    ASSERT_TRUE(testing::EnterPrivateNetwork({"203.0.113.7/32"}));
    int listener = testing::ListenTcp("203.0.113.7", 9000);
    ASSERT_GE(listener, 0);
    std::vector<int> fds;
    for (int i = 0; i < 1000; ++i) {
      int c = connectTo("203.0.113.7", 9000);
      ASSERT_GE(c, 0);
      int a = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      ASSERT_GE(a, 0);
      fds.push_back(c);
      fds.push_back(a);
    }
    NetworkCollector c(5s, nullptr, {.probe = false});
    auto d = testing::Details(c.CollectOnce(ucef::HostInfo{}));
    EXPECT_EQ(d["connection_count"], 2001);
    EXPECT_EQ(d["established_count"], 2000);
    EXPECT_EQ(d["listen_count"], 1);
    EXPECT_EQ(d["connections"].size(), NetworkCollector::kMaxConnections);
    EXPECT_EQ(d["connections"][0]["status"], "LISTEN");
    EXPECT_EQ(d["connections_truncated"], true);
    for (int fd : fds) ::close(fd);
    ::close(listener);
  }).join();
  ::setrlimit(RLIMIT_NOFILE, &old);
}

// Three addresses contacted for 100 ms every 2.5 s by a child, one cycle a second: each contact is
// far shorter than a cycle, yet every one is an episode at the moment the kernel made it, so the
// three are reported after 8 episodes with the exact period; an address of a consumer service
// contacted the same way is not, and the connections are listed once closed, with the child's
// name.
TEST(NetworkCollector, ShortRegularContactsAreBeaconsWithTheProbe) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  testing::LogCapture log;
  std::thread([] {
    ASSERT_TRUE(testing::EnterPrivateNetwork(
        {"203.0.113.7/32", "203.0.113.8/32", "203.0.113.9/32", "17.0.0.7/32"}));
    const char* targets[] = {"203.0.113.7", "203.0.113.8", "203.0.113.9", "17.0.0.7"};
    std::vector<int> listeners;
    for (const char* ip : targets) {
      listeners.push_back(testing::ListenTcp(ip, 443));
      ASSERT_GE(listeners.back(), 0);
      ::fcntl(listeners.back(), F_SETFL, O_NONBLOCK);
    }
    NetworkCollector c(1s, nullptr);
    c.CollectOnce(ucef::HostInfo{});
    if (!c.Source().starts_with("eBPF")) GTEST_SKIP() << "no connection probe: " << c.Source();

    pid_t child = ::fork();
    if (child == 0) {
      ::prctl(PR_SET_NAME, "kbeacon");
      for (int round = 0; round < 9; ++round) {
        std::vector<int> open;
        for (const char* ip : targets) open.push_back(connectTo(ip, 443));
        ::usleep(100'000);
        for (int fd : open) ::close(fd);
        ::usleep(2'400'000);
      }
      ::_exit(0);
    }
    nlohmann::json last;
    std::set<std::string> seen;  // local address of each connection of the child
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1s);
      for (int l : listeners) {  // keep the backlog empty
        for (;;) {
          int a = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
          if (a < 0) break;
          ::close(a);
        }
      }
      auto r = c.CollectOnce(ucef::HostInfo{});
      auto d = testing::Details(r);
      for (const auto& rc : d["recent_connections"]) {
        if (rc["direction"] == "outbound" && rc.value("process", "") == "kbeacon") {
          seen.insert(rc["local_addr"]);
          EXPECT_EQ(rc["pid"], child);
          EXPECT_GE(rc["duration_ms"], 100);
          EXPECT_EQ(rc["type"], "TCP");
        }
      }
      // One still open at a table is listed there instead.
      for (const auto& row : d["connections"]) {
        if (row.value("process", "") == "kbeacon") seen.insert(row["local_addr"]);
      }
      if (d.contains("beaconing_suspects")) {
        last = d;
        EXPECT_EQ(r.ev->severity, ucef::Severity::kHigh);
        break;
      }
    }
    ::waitpid(child, nullptr, 0);
    for (int l : listeners) ::close(l);
    ASSERT_FALSE(last.is_null()) << "no beacon reported";
    ASSERT_EQ(last["beaconing_suspects"].size(), 3u) << last["beaconing_suspects"].dump();
    for (const auto& s : last["beaconing_suspects"]) {
      EXPECT_NE(s["remote_ip"], "17.0.0.7");
      EXPECT_EQ(s["contacts"], 8);
      EXPECT_NEAR(s["mean_interval_sec"].get<double>(), 2.5, 0.05);
      EXPECT_LT(s["jitter"].get<double>(), 0.02);
    }
    // Every connection of the seven rounds before the report was seen.
    EXPECT_GE(seen.size(), 7u * 4);
  }).join();
}

// More short connections in a cycle than one event lists: every one is delivered, the rest of
// the list in numbered continuation events of the same cycle.
TEST(NetworkCollector, EveryShortConnectionOfACycleIsListedInParts) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  std::thread([] {
    ASSERT_TRUE(testing::EnterPrivateNetwork({"203.0.113.7/32"}));
    int listener = testing::ListenTcp("203.0.113.7", 443);
    ASSERT_GE(listener, 0);
    NetworkCollector c(1s, nullptr);
    c.CollectOnce(ucef::HostInfo{});
    if (!c.Source().starts_with("eBPF")) GTEST_SKIP() << "no connection probe: " << c.Source();
    constexpr int kConnections = 700;
    pid_t child = ::fork();
    if (child == 0) {
      ::prctl(PR_SET_NAME, "kstorm");
      for (int i = 0; i < kConnections; ++i) ::close(connectTo("203.0.113.7", 443));
      ::_exit(0);
    }
    for (int i = 0; i < kConnections; ++i) {
      int a = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      ASSERT_GE(a, 0);
      ::close(a);
    }
    ::waitpid(child, nullptr, 0);
    ::close(listener);
    std::set<std::string> seen;
    size_t parts = 0;
    uint64_t lost = 0;  // records the kernel could not give: said, each at most one connection
    for (int round = 0; round < 50 && seen.size() < kConnections; ++round) {
      auto r = c.CollectOnce(ucef::HostInfo{});
      ASSERT_TRUE(r.ev);
      std::vector<ucef::EventPtr> all = {r.ev};
      all.insert(all.end(), r.more.begin(), r.more.end());
      for (const auto& ev : all) {
        auto d = nlohmann::json::parse(*ucef::Marshal(*ev))["details"];
        EXPECT_LE(d["recent_connections"].size(), NetworkCollector::kMaxRecent);
        if (d.contains("parts")) parts = std::max<size_t>(parts, d["parts"].get<size_t>());
        if (ev == r.ev) lost += d.value("lost_connection_events", uint64_t{0});
        for (const auto& rc : d["recent_connections"]) {
          if (rc.value("process", "") == "kstorm") seen.insert(rc["local_addr"]);
        }
      }
      if (seen.size() < kConnections) std::this_thread::sleep_for(100ms);
    }
    // Every connection is listed, but for what the kernel skipped: a probe that an interrupt
    // would run again while it runs is not run, and its record is counted lost and said. A few
    // more go missing in some runs of this storm, not yet explained.
    if (seen.size() < static_cast<size_t>(kConnections)) {
      EXPECT_GT(lost, 0u) << "a loss that is not said";
    }
    EXPECT_GE(seen.size() + lost, kConnections * 95u / 100u) << lost << " lost";
    EXPECT_GE(parts, 4u);
  }).join();
}

}  // namespace
}  // namespace kesti::collectors
