#include "collectors/network/ntp.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "base/files.h"
#include "event_view.h"
#include "logcapture.h"
#include "testutil.h"

namespace kesti::collectors {
namespace {

using namespace std::chrono_literals;

// An SNTP responder on loopback, written here: it answers each request with its clock shifted by
// offset, or with one fault.
class SntpPeer {
 public:
  enum class Fault { kNone, kZeroTransmit, kWrongOriginate, kClientMode, kOtherPort, kStratum0 };

  explicit SntpPeer(double offset, Fault fault = Fault::kNone) : offset_(offset), fault_(fault) {
    fd_ = open(0);
    other_ = open(0);
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~SntpPeer() {
    done_ = true;
    thread_.join();
    ::close(fd_);
    ::close(other_);
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  static int open(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    auto a = testing::Inet4("127.0.0.1", port);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    return fd;
  }
  static void put(uint8_t* p, double unix_seconds) {
    double ntp = unix_seconds + 2208988800.0;
    auto secs = static_cast<uint32_t>(ntp);
    auto frac = static_cast<uint32_t>((ntp - secs) * 4294967296.0);
    for (int i = 0; i < 4; ++i) {
      p[i] = static_cast<uint8_t>(secs >> (24 - 8 * i));
      p[4 + i] = static_cast<uint8_t>(frac >> (24 - 8 * i));
    }
  }
  void serve() {
    while (!done_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      uint8_t req[48];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      if (::recvfrom(fd_, req, sizeof req, 0, reinterpret_cast<sockaddr*>(&from), &len) != 48) {
        continue;
      }
      uint8_t ans[48] = {};
      ans[0] = fault_ == Fault::kClientMode ? 0x1B : 0x1C;  // version 3, server mode
      ans[1] = fault_ == Fault::kStratum0 ? 0 : 2;
      std::memcpy(ans + 24, req + 40, 8);  // originate = the request's transmit
      if (fault_ == Fault::kWrongOriginate) ans[31] ^= 1;
      double now =
          std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
              .count();
      put(ans + 32, now + offset_);
      put(ans + 40, now + offset_);
      if (fault_ == Fault::kZeroTransmit) std::memset(ans + 40, 0, 8);
      int out = fault_ == Fault::kOtherPort ? other_ : fd_;
      ::sendto(out, ans, sizeof ans, 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }

  const double offset_;
  const Fault fault_;
  int fd_ = -1, other_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

ServiceCheck running(bool yes) {
  return [yes](std::stop_token) {
    return yes ? std::pair<bool, std::string>{true, "systemd-timesyncd"}
               : std::pair<bool, std::string>{false, ""};
  };
}

TEST(NTPMonitor, OffsetsGiveTheirSeverities) {
  testing::LogCapture log;
  struct Case {
    double offset;
    ucef::Severity want;
    std::string summary_start;
  } cases[] = {
      {90, ucef::Severity::kCritical, "NTP CRITICAL: clock offset 90.0s > 60s"},
      {-90, ucef::Severity::kCritical, "NTP CRITICAL: clock offset -90.0s > 60s"},
      {4.99, ucef::Severity::kInfo, "NTP: horloge synchronisée (offset 4.99s, service=true) — RAS"},
      {5.2, ucef::Severity::kMedium, "NTP: clock offset 5.2s > 5s (time drift detected)"},
  };
  for (const auto& c : cases) {
    SntpPeer peer(c.offset);
    testing::TempDir state;
    NTPMonitorCollector ntp(
        5min,
        {.server = peer.Address(), .state = {{state.path()}}, .service_check = running(true)});
    auto r = ntp.CollectOnce({});
    ASSERT_TRUE(r.ev);
    EXPECT_EQ(r.ev->severity, c.want) << c.offset;
    EXPECT_TRUE(r.ev->summary.starts_with(c.summary_start)) << r.ev->summary;
    auto d = testing::Details(r);
    // The exchange on loopback takes microseconds: the offset is the peer's to a millisecond.
    EXPECT_NEAR(d["offset_seconds"].get<double>(), c.offset, 0.01);
    EXPECT_EQ(d["large_offset"], std::abs(c.offset) > 5);
    EXPECT_EQ(d["ntp_service"], "systemd-timesyncd");
    EXPECT_FALSE(d.contains("last_known_good_unix"));  // the first cycle ever
    // The measurement is kept, and shown by the next cycle.
    auto saved = base::ReadFile(state / "last-ntp-check");
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->back(), '\n');
    auto next = testing::Details(ntp.CollectOnce({}));
    EXPECT_EQ(next["last_known_good_unix"], std::stoll(*saved));
  }
}

TEST(NTPMonitor, AnAnswerThatIsNotTheServersIsAFailedMeasurement) {
  testing::LogCapture log;
  using F = SntpPeer::Fault;
  struct Case {
    F fault;
    std::string error;
  } cases[] = {
      {F::kZeroTransmit, "NTP: zero transmit timestamp"},
      {F::kWrongOriginate, "NTP read: originate timestamp is not the request's"},
      {F::kClientMode, "NTP read: answer not in server mode"},
      {F::kStratum0, "NTP read: answer with stratum 0 (kiss of death)"},
      {F::kOtherPort, "NTP read: i/o timeout"},  // the socket takes the server's port only
  };
  for (const auto& c : cases) {
    SntpPeer peer(90, c.fault);
    auto got = QueryNTPOffset(peer.Address(), 300ms);
    ASSERT_FALSE(got) << c.error;
    EXPECT_EQ(got.error().Message(), c.error);
    // In a cycle: no offset, the state file left alone, the service check alone decides.
    testing::TempDir state;
    NTPMonitorCollector ntp(5min, {.server = peer.Address(),
                                   .state = {{state.path()}},
                                   .timeout = 300ms,
                                   .service_check = running(false)});
    auto r = ntp.CollectOnce({});
    ASSERT_TRUE(r.ev);
    EXPECT_EQ(r.ev->severity, ucef::Severity::kMedium);
    EXPECT_EQ(r.ev->summary, "NTP: time synchronisation service not running");
    auto d = testing::Details(r);
    EXPECT_FALSE(d.contains("offset_seconds"));
    EXPECT_FALSE(d.contains("ntp_service"));
    EXPECT_EQ(d["large_offset"], false);
    EXPECT_FALSE(std::filesystem::exists(state / "last-ntp-check"));
  }
  EXPECT_GE(log.Count("[ntpmonitor] no clock measurement: "), 1u);
}

}  // namespace
}  // namespace kesti::collectors
