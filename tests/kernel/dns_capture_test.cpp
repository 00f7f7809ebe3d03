#include "kernel/dns_capture.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "testutil.h"

namespace kesti::kernel {
namespace {

using namespace std::chrono_literals;

// A query message for name, with other flags when given.
std::string query(const std::string& name, uint16_t flags = 0x0100) {
  std::string m = EncodeDnsQuery(name, 0x1234);
  m[2] = static_cast<char>(flags >> 8);
  m[3] = static_cast<char>(flags & 0xff);
  return m;
}

TEST(DecodeDnsQuestion, StrictQuestions) {
  EXPECT_EQ(DecodeDnsQuestion(query("Www.Example.test")), "Www.Example.test");
  EXPECT_FALSE(DecodeDnsQuestion(query("example.test", 0x8180)));  // an answer
  std::string label63(63, 'a'), label64(64, 'a');
  EXPECT_EQ(DecodeDnsQuestion(query(label63 + ".test")), label63 + ".test");
  std::string too_long = query(label63 + ".test");
  too_long[12] = 64;  // a 64-byte first label
  too_long.insert(13, "a");
  EXPECT_FALSE(DecodeDnsQuestion(too_long));
  EXPECT_EQ(EncodeDnsQuery(label64 + ".test", 1), "");
  std::string long_name;
  for (int i = 0; i < 5; ++i) long_name += label63 + ".";
  EXPECT_FALSE(DecodeDnsQuestion(query(long_name + "test")));  // past 255 bytes
  std::string pointer = query("example.test").substr(0, 12) + std::string("\xc0\x0c\0\1\0\1", 6);
  EXPECT_FALSE(DecodeDnsQuestion(pointer));
  const std::string whole = query("a.example.test");
  for (size_t cut = 0; cut < whole.size(); ++cut) {
    EXPECT_FALSE(DecodeDnsQuestion(whole.substr(0, cut))) << cut;
  }
}

// An answer to a name query: the question, a CNAME whose name is compressed against the question,
// then the PTR record, its name written in full.
std::string ptrAnswer() {
  std::string m = EncodeDnsQuery("7.113.0.203.in-addr.arpa", 0x4242, 12);
  m[2] = static_cast<char>(0x81);
  m[3] = static_cast<char>(0x80);
  m[7] = 2;
  // "x" and a pointer to "113.0.203.in-addr.arpa" (offset 14).
  m += std::string("\xc0\x0c\0\x05\0\x01\0\0\0\x3c\0\x04\x01x\xc0\x0e", 16);
  m += std::string("\xc0\x0c\0\x0c\0\x01\0\0\0\x3c\0\x13", 12);
  m += std::string(
      "\x04host\x07"
      "example\x04test\0",
      19);
  return m;
}

TEST(DecodeDnsPtrAnswer, FollowsCompressionAndRefusesLoopsAndCuts) {
  const std::string m = ptrAnswer();
  EXPECT_EQ(DecodeDnsPtrAnswer(m), "host.example.test");
  const std::string head = m.substr(0, m.size() - 21);  // up to the PTR's data length
  // The PTR's name as a pointer to the CNAME's data: "x.113.0.203.in-addr.arpa".
  std::string ptr = head + std::string("\0\x02\xc0", 3) + static_cast<char>(m.find("\x01x"));
  EXPECT_EQ(DecodeDnsPtrAnswer(ptr), "x.113.0.203.in-addr.arpa");
  std::string loop = head + std::string("\0\x02\xc0", 3) + static_cast<char>(head.size() + 2);
  EXPECT_FALSE(DecodeDnsPtrAnswer(loop));
  std::string nxdomain = m;
  nxdomain[3] = static_cast<char>(0x83);
  EXPECT_FALSE(DecodeDnsPtrAnswer(nxdomain));
  EXPECT_FALSE(DecodeDnsPtrAnswer(EncodeDnsQuery("7.113.0.203.in-addr.arpa", 1, 12)));
  for (size_t cut = 0; cut < m.size(); ++cut) {
    EXPECT_FALSE(DecodeDnsPtrAnswer(m.substr(0, cut))) << cut;
  }
  EXPECT_EQ(ReverseLookupName("203.0.113.7"), "7.113.0.203.in-addr.arpa");
  EXPECT_EQ(ReverseLookupName("2001:db8::1"),
            "1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6.arpa");
  EXPECT_EQ(ReverseLookupName("host.test"), "");
}

// Waits until the capture has read n packets (at most 20 s).
bool heard(const DnsCapture& cap, uint64_t n) {
  for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;) {
    if (cap.Heard() >= n) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// In a namespace of the test's own, queries sent to a documentation address on port 53 are heard
// once each (loopback shows every packet twice), a malformed packet is counted, an answer-shaped
// one is not, and other traffic is not seen.
TEST(DnsCapture, HearsEachQueryOnceAndCountsWhatDoesNotDecode) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  std::thread([] {
    ASSERT_TRUE(testing::EnterPrivateNetwork({"203.0.113.53/32"}));
    auto cap = DnsCapture::Start();
    ASSERT_TRUE(cap) << cap.error().Message();
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    auto dns = testing::Inet4("203.0.113.53", 53);
    auto other = testing::Inet4("203.0.113.53", 5353);
    auto send = [&](const std::string& m, const sockaddr_in& to) {
      ::sendto(fd, m.data(), m.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    };
    send(query("elsewhere.test"), other);
    for (int i = 0; i < 3; ++i) send(query("a.example.test"), dns);
    send(query("b.example.test"), dns);
    send("\x12\x34\x01\x00\x00\x01garbage", dns);
    std::string answer = query("c.example.test");
    answer[2] = static_cast<char>(0x81);
    send(answer, dns);
    ASSERT_TRUE(heard(**cap, 6));
    auto t = (*cap)->Take();
    EXPECT_EQ(t.names, (std::vector<std::string>{"a.example.test", "b.example.test"}));
    EXPECT_EQ(t.malformed, 1u);
    EXPECT_EQ(t.dropped, 0u);
    EXPECT_EQ(t.received, 0u);
    EXPECT_EQ(t.socket_drops, 0u);
    // Taken: the next take starts afresh.
    send(query("a.example.test"), dns);
    ASSERT_TRUE(heard(**cap, 7));
    EXPECT_EQ((*cap)->Take().names, (std::vector<std::string>{"a.example.test"}));
    ::close(fd);
    (*cap)->Stop();
  }).join();
}

// A flood of harmless names past the bound: the suspicious name heard after them is kept, the
// others are counted, and the sets hold no more than their bounds.
TEST(DnsCapture, AFloodOfHarmlessNamesNeverPushesOutASuspiciousOne) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  std::thread([] {
    ASSERT_TRUE(testing::EnterPrivateNetwork({"203.0.113.53/32"}));
    auto cap = DnsCapture::Start([](std::string_view n) { return n.starts_with("exfil-"); });
    ASSERT_TRUE(cap) << cap.error().Message();
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    auto dns = testing::Inet4("203.0.113.53", 53);
    auto send = [&](const std::string& name) {
      auto m = query(name);
      ::sendto(fd, m.data(), m.size(), 0, reinterpret_cast<const sockaddr*>(&dns), sizeof dns);
    };
    constexpr int kFlood = 7000;
    uint64_t sent = 0;
    for (int i = 0; i < kFlood; ++i) {
      send("n" + std::to_string(i) + ".example.test");
      // Paced a little, so that the socket's queue is not what this test measures.
      if (++sent % 500 == 0) {
        ASSERT_TRUE(heard(**cap, sent));
      }
    }
    send("exfil-mzxw6ytboi.example.test");
    send("n1.example.test");     // held already: not counted again
    send("n6999.example.test");  // past the bound again: counted again
    ASSERT_TRUE(heard(**cap, sent + 3));
    auto t = (*cap)->Take();
    ASSERT_EQ(t.names.size(), DnsCapture::kMaxNames + 1);
    EXPECT_EQ(t.names.front(), "exfil-mzxw6ytboi.example.test");
    EXPECT_EQ(t.names[1], "n0.example.test");
    EXPECT_EQ(t.dropped, kFlood - DnsCapture::kMaxNames + 1);
    EXPECT_EQ(t.suspicious_dropped, 0u);
    EXPECT_EQ(t.socket_drops, 0u);
    ::close(fd);
    (*cap)->Stop();
  }).join();
}

// Queries another host sends to this one are counted apart, never taken as the host's own.
TEST(DnsCapture, QueriesFromAnotherHostAreCountedApart) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  std::thread([] {
    ASSERT_TRUE(testing::EnterPrivateNetwork());
    ASSERT_EQ(std::system("ip link add kv0 type veth peer name kv1 && "
                          "ip addr add 198.51.100.1/24 dev kv0 && ip link set kv0 up"),
              0);
    auto cap = DnsCapture::Start();
    ASSERT_TRUE(cap) << cap.error().Message();
    // The other host: a child in a namespace of its own holding the veth's other end.
    int ready[2], go[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(go), 0);
    constexpr int kQueries = 20;
    pid_t peer = ::fork();
    if (peer == 0) {
      char c = 0;
      if (::unshare(CLONE_NEWNET) != 0 || ::write(ready[1], &c, 1) != 1 ||
          ::read(go[0], &c, 1) != 1 ||
          std::system("ip link set kv1 up && ip addr add 198.51.100.2/24 dev kv1") != 0) {
        ::_exit(1);
      }
      int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      auto to = testing::Inet4("198.51.100.1", 53);
      for (int i = 0; i < kQueries; ++i) {
        auto m = query("from-peer-" + std::to_string(i) + ".example.test");
        ::sendto(fd, m.data(), m.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
      }
      ::_exit(0);
    }
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ASSERT_EQ(std::system(("ip link set kv1 netns " + std::to_string(peer)).c_str()), 0);
    ASSERT_EQ(::write(go[1], &c, 1), 1);
    int status = 0;
    ASSERT_EQ(::waitpid(peer, &status, 0), peer);
    ASSERT_EQ(status, 0);
    ASSERT_TRUE(heard(**cap, kQueries));
    auto t = (*cap)->Take();
    EXPECT_TRUE(t.names.empty()) << t.names.front();
    EXPECT_EQ(t.received, static_cast<uint64_t>(kQueries));
    for (int fd : {ready[0], ready[1], go[0], go[1]}) ::close(fd);
    (*cap)->Stop();
  }).join();
}

}  // namespace
}  // namespace kesti::kernel
