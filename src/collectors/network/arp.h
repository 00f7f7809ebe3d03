// "arpspoofing": signs of a man in the middle on the local network in the kernel's ARP table - the
// default gateway's hardware address changing, one hardware address answering for many IP
// addresses, the host's own interface addresses changing. An event only when something was found.
// The table is read every interval; between two readings the kernel's neighbour updates are
// heard as they happen, so that a change of the gateway's hardware address is reported within a
// second. The gateway is read again every cycle: a host that moved to another network checks
// its new gateway, whose first hardware address is taken as the reference without a report.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "collector/collector.h"
#include "sysinfo/sysinfo.h"

namespace kesti::kernel {
class NeighbourWatch;
}

namespace kesti::collectors {

class ARPSpoofingCollector : public collector::Collector {
 public:
  static constexpr int kMaxIPsPerMAC = 3;

  struct Options {
    std::string root = "/";         // where /proc/net/arp and /proc/net/route are read
    bool neighbour_updates = true;  // subscribe to the kernel's neighbour updates
    // The interfaces with their addresses (tests give their own).
    std::function<base::Result<std::vector<sysinfo::Interface>>()> interfaces =
        sysinfo::ReadInterfaces;
  };

  explicit ARPSpoofingCollector(base::Duration interval);
  ARPSpoofingCollector(base::Duration interval, Options options);
  std::string_view Name() const override { return "arpspoofing"; }

  void Collect(std::stop_token token, ucef::HostInfo host, collector::EventSink out) override;

  // The gateway, its hardware address and the interface addresses, as the reference.
  void InitBaseline();
  // One cycle: an event when something was found, else null.
  ucef::EventPtr CollectCycle(const ucef::HostInfo& host);
  // The gateway check alone, after the kernel announced a neighbour change.
  ucef::EventPtr CheckGateway(const ucef::HostInfo& host);

 private:
  struct Findings {
    std::string previous_mac, current_mac;
    std::vector<std::string> duplicates, ip_changed;
  };
  void run(std::stop_token token, const ucef::HostInfo& host, collector::EventSink& out,
           kernel::NeighbourWatch* watch, int stop_fd);
  std::map<std::string, std::string> interfaceAddresses() const;
  // Under mu_: the gateway step; true when its hardware address changed.
  bool checkGateway(const std::vector<sysinfo::ArpEntry>& arp, Findings& f);
  ucef::EventPtr event(const ucef::HostInfo& host, const std::vector<sysinfo::ArpEntry>& arp,
                       const Findings& f) const;

  const base::Duration interval_;
  const Options opt_;
  std::mutex mu_;
  std::string gateway_ip_, gateway_mac_;
  std::map<std::string, std::string> local_ips_;  // interface -> first IPv4 address
};

}  // namespace kesti::collectors
