// "connectivity": whether the host is online and how - default gateway and interface, link type,
// the gateway's reachability and latency, name resolution, the Internet connectivity check, VPN
// interfaces, a configured proxy, the name servers. It remembers the previous cycle so as to say
// when the host went offline and when failures repeat. The gateway port, the two test names and
// the check URL are settings (`network.*`); every probe has a deadline.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "collector/collector.h"
#include "sysinfo/sysinfo.h"

namespace kesti::collectors {

// The name servers of a resolv.conf file.
std::vector<std::string> ReadResolvConf(const std::string& path);
// "wired", "wifi", "cellular", "vpn" or "unknown" for an interface name.
std::string ClassifyLink(const std::string& iface, const std::string& root);
// A proxy setting without its user name and password ("http://u:p@proxy:3128" and
// "u:p@proxy:3128" give "http://proxy:3128" and "proxy:3128").
std::string WithoutCredentials(std::string_view proxy);

// Whether one of the name servers answers an address query for name (NOERROR with an answer)
// before deadline.
bool ResolvesBy(const std::string& name, const std::vector<std::string>& servers,
                std::chrono::steady_clock::time_point deadline);
// The time a TCP connection to ip:port took to open, or nullopt when it did not within timeout.
std::optional<std::chrono::milliseconds> ConnectTime(const std::string& ip, int port,
                                                     std::chrono::milliseconds timeout);
// The status of a plain-HTTP GET of url within timeout (the body is not read); 0 on failure.
long HttpStatus(const std::string& url, std::chrono::milliseconds timeout);

class ConnectivityCollector : public collector::TickCollector {
 public:
  static constexpr int kStreak = 6;
  static constexpr auto kGatewayTimeout = std::chrono::seconds(2);
  static constexpr auto kDnsTimeout = std::chrono::seconds(3);
  static constexpr auto kHttpTimeout = std::chrono::seconds(3);

  struct Options {
    std::string root = "/";  // where /proc/net/route and /sys/class/net are read
    std::string resolv_conf = "/etc/resolv.conf";
    std::string url = "http://connectivitycheck.gstatic.com/generate_204";
    std::vector<std::string> dns_test_names = {"dns.google", "cloudflare.com"};
    int gateway_port = 80;
    std::function<base::Result<std::vector<sysinfo::Interface>>()> interfaces =
        sysinfo::ReadInterfaces;
    std::function<std::string(const char*)> env = [](const char* name) {
      const char* v = std::getenv(name);
      return std::string(v ? v : "");
    };
  };

  ConnectivityCollector(base::Duration interval, Options options);
  std::string_view Name() const override { return "connectivity"; }
  collector::result CollectOnce(const ucef::HostInfo& host, std::stop_token token = {}) override;

 private:
  const Options opt_;
  std::mutex mu_;
  bool last_online_ = true;
  std::string last_gateway_;
  int dns_fail_streak_ = 0, gw_fail_streak_ = 0;
};

}  // namespace kesti::collectors
