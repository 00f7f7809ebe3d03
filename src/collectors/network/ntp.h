// "ntpmonitor": whether a time-synchronisation service runs, and the local clock's offset against
// an NTP server measured with one SNTP exchange (the server is the `network.ntp_server` setting).
// The time of the last good measurement is kept in a state file. One event per interval: a
// large offset is a sign of drift or of a clock set back to replay or hide activity.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <utility>

#include "base/result.h"
#include "base/state.h"
#include "collector/collector.h"

namespace kesti::collectors {

// The time services looked for, in order: (running, the first running one's name).
using ServiceCheck = std::function<std::pair<bool, std::string>(std::stop_token)>;
// `systemctl is-active` for chronyd, ntpd and systemd-timesyncd, 3 s each at most.
std::pair<bool, std::string> CheckNTPService(std::stop_token token);

// The server's clock minus the local one, in seconds, from one SNTP exchange with server ("host",
// "host:port", "[v6]:port"; port 123 by default) within timeout. The request carries a random
// transmit timestamp; only an answer of 48 bytes or more from the server's address and port, in
// server mode, with the request's timestamp as its originate timestamp is the answer (then a
// stratum of 0 or a zero transmit timestamp fails it). Anything else that arrives before the
// deadline is passed over and counted in *ignored.
base::Result<double> QueryNTPOffset(const std::string& server, std::chrono::milliseconds timeout,
                                    std::stop_token token = {}, int* ignored = nullptr);

class NTPMonitorCollector : public collector::TickCollector {
 public:
  struct Options {
    std::string server = "pool.ntp.org";
    base::StateLocations state = base::StateLocations::Default();
    std::chrono::milliseconds timeout{5000};  // the exchange's, after the name is resolved
    ServiceCheck service_check = CheckNTPService;
  };
  NTPMonitorCollector(base::Duration interval, Options options);
  std::string_view Name() const override { return "ntpmonitor"; }
  collector::result CollectOnce(const ucef::HostInfo& host, std::stop_token token = {}) override;

 private:
  const Options opt_;
  std::atomic<bool> failing_{false};  // the last measurement failed (said once per run)
};

}  // namespace kesti::collectors
