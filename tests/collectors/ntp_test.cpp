#include "collectors/network/ntp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "base/files.h"
#include "event_view.h"
#include "logcapture.h"
#include "sntp_peer.h"
#include "testutil.h"

namespace kesti::collectors {
namespace {

using namespace std::chrono_literals;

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
    testing::SntpPeer peer(c.offset);
    testing::TempDir state;
    NTPMonitorCollector ntp(
        5min,
        {.server = peer.Address(), .state = {{state.path()}}, .service_check = running(true)});
    const auto started = std::chrono::steady_clock::now();
    auto r = ntp.CollectOnce({});
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ASSERT_TRUE(r.ev);
    EXPECT_EQ(r.ev->severity, c.want) << c.offset;
    EXPECT_TRUE(r.ev->summary.starts_with(c.summary_start)) << r.ev->summary;
    auto d = testing::Details(r);
    // The offset is the peer's to within half the exchange's round trip: microseconds on
    // loopback, more on a loaded machine, never more than the whole cycle took.
    EXPECT_NEAR(d["offset_seconds"].get<double>(), c.offset, std::max(0.01, took / 2));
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
  using F = testing::SntpPeer::Fault;
  struct Case {
    F fault;
    std::string error;
  } cases[] = {
      {F::kZeroTransmit, "NTP: zero transmit timestamp"},
      // Not the answer to this request: passed over until the deadline.
      {F::kWrongOriginate, "NTP read: i/o timeout (1 packet(s) that were not the answer ignored)"},
      {F::kClientMode, "NTP read: i/o timeout (1 packet(s) that were not the answer ignored)"},
      {F::kStratum0, "NTP read: answer with stratum 0 (kiss of death)"},
      {F::kOtherPort, "NTP read: i/o timeout"},  // the socket takes the server's port only
  };
  for (const auto& c : cases) {
    testing::SntpPeer peer(90, c.fault);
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

TEST(NTPMonitor, JunkBeforeTheAnswerIsCountedAndPassedOver) {
  testing::SntpPeer peer(90, testing::SntpPeer::Fault::kJunkFirst);
  int ignored = -1;
  auto got = QueryNTPOffset(peer.Address(), 5s, {}, &ignored);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_NEAR(*got, 90, 1);
  EXPECT_EQ(ignored, 3);
  testing::TempDir state;
  NTPMonitorCollector ntp(5min, {.server = peer.Address(),
                                 .state = {{state.path()}},
                                 .timeout = 5s,
                                 .service_check = running(true)});
  auto r = ntp.CollectOnce({});
  ASSERT_TRUE(r.ev);
  EXPECT_EQ(r.ev->severity, ucef::Severity::kCritical);
  EXPECT_EQ(testing::Details(r)["ignored_packets"], 3);
}

}  // namespace
}  // namespace kesti::collectors
