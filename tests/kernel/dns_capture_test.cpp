#include "kernel/dns_capture.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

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

// In a namespace of the test's own, queries sent to a documentation address on port 53 are heard
// once each (loopback shows every packet twice), an answer-shaped or malformed packet is counted,
// and other traffic is not seen.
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
    for (int i = 0; i < 3; ++i) send(query("a.example.test"), dns);
    send(query("b.example.test"), dns);
    send(query("elsewhere.test"), other);
    send("\x12\x34\x01\x00\x00\x01garbage", dns);
    std::this_thread::sleep_for(200ms);
    auto t = (*cap)->Take();
    EXPECT_EQ(t.names, (std::vector<std::string>{"a.example.test", "b.example.test"}));
    EXPECT_EQ(t.malformed, 2u);  // one packet, seen going out and coming in
    EXPECT_EQ(t.dropped, 0u);
    // Taken: the next take starts afresh.
    send(query("a.example.test"), dns);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ((*cap)->Take().names, (std::vector<std::string>{"a.example.test"}));
    ::close(fd);
    (*cap)->Stop();
  }).join();
}

}  // namespace
}  // namespace kesti::kernel
