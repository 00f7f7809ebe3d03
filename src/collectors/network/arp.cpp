#include "collectors/network/arp.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstring>

#include "base/thread.h"
#include "kernel/neigh_watch.h"
#include "logger/logger.h"

namespace kesti::collectors {

namespace {

// The first IPv4 address of a list, also in its IPv4-mapped IPv6 form, in dotted notation.
std::string firstIPv4(const std::vector<sysinfo::InterfaceAddress>& addresses) {
  for (const auto& a : addresses) {
    in_addr v4;
    in6_addr v6;
    if (::inet_pton(AF_INET, a.ip.c_str(), &v4) == 1) return a.ip;
    if (::inet_pton(AF_INET6, a.ip.c_str(), &v6) == 1 && IN6_IS_ADDR_V4MAPPED(&v6)) {
      std::memcpy(&v4, &v6.s6_addr[12], 4);
      char buf[INET_ADDRSTRLEN];
      ::inet_ntop(AF_INET, &v4, buf, sizeof buf);
      return buf;
    }
  }
  return "";
}

std::string macOf(const std::vector<sysinfo::ArpEntry>& arp, const std::string& ip) {
  for (const auto& e : arp) {
    if (e.ip == ip) return e.mac;
  }
  return "";
}

}  // namespace

ARPSpoofingCollector::ARPSpoofingCollector(base::Duration interval)
    : ARPSpoofingCollector(interval, Options{}) {}

ARPSpoofingCollector::ARPSpoofingCollector(base::Duration interval, Options options)
    : interval_(interval), opt_(std::move(options)) {}

std::map<std::string, std::string> ARPSpoofingCollector::interfaceAddresses() const {
  std::map<std::string, std::string> out;
  auto list = opt_.interfaces();
  if (!list) return out;
  for (const auto& i : *list) {
    if (i.Loopback()) continue;
    if (std::string ip = firstIPv4(i.addresses); !ip.empty()) out[i.name] = ip;
  }
  return out;
}

void ARPSpoofingCollector::InitBaseline() {
  auto arp = sysinfo::ReadArp(opt_.root);
  auto addresses = interfaceAddresses();
  std::lock_guard lock(mu_);
  gateway_ip_ = sysinfo::ReadDefaultRoute(opt_.root).gateway;
  gateway_mac_ = gateway_ip_.empty() ? "" : macOf(arp, gateway_ip_);
  local_ips_ = std::move(addresses);
}

bool ARPSpoofingCollector::checkGateway(const std::vector<sysinfo::ArpEntry>& arp, Findings& f) {
  if (gateway_ip_.empty()) return false;
  if (gateway_mac_.empty()) {
    gateway_mac_ = macOf(arp, gateway_ip_);  // the first one seen is the reference
    return false;
  }
  for (const auto& e : arp) {
    if (e.ip == gateway_ip_ && e.mac != gateway_mac_) {
      f.previous_mac = gateway_mac_;
      f.current_mac = e.mac;
      gateway_mac_ = e.mac;  // reported once
      return true;
    }
  }
  return false;
}

ucef::EventPtr ARPSpoofingCollector::event(const ucef::HostInfo& host,
                                           const std::vector<sysinfo::ArpEntry>& arp,
                                           const Findings& f) const {
  ucef::Severity sev;
  std::string summary;
  if (!f.current_mac.empty()) {
    sev = ucef::Severity::kCritical;
    summary = fmt::format("ARP MITM: gateway MAC changed {} → {} (IP {})", f.previous_mac,
                          f.current_mac, gateway_ip_);
  } else if (!f.duplicates.empty()) {
    sev = ucef::Severity::kHigh;
    summary = fmt::format("ARP spoofing: {} MAC(s) respond to multiple IPs", f.duplicates.size());
  } else if (!f.ip_changed.empty()) {
    sev = ucef::Severity::kMedium;
    summary = fmt::format("Local interface IP changed: {}", fmt::join(f.ip_changed, "; "));
  } else {
    return nullptr;
  }
  auto m = ucef::Json::MakeRecord();
  m.Add("gateway_ip", gateway_ip_).Add("gateway_mac_changed", !f.current_mac.empty());
  if (!f.previous_mac.empty()) m.Add("previous_gateway_mac", f.previous_mac);
  if (!f.current_mac.empty()) m.Add("current_gateway_mac", f.current_mac);
  if (!f.duplicates.empty()) m.Add("duplicate_macs", f.duplicates);
  if (!f.ip_changed.empty()) m.Add("ip_changed", f.ip_changed);
  auto rows = ucef::Json::MakeArray();
  for (const auto& e : arp) {
    auto r = ucef::Json::MakeRecord();
    r.Add("ip", e.ip).Add("mac", e.mac).Add("dev", e.dev);
    rows.Push(std::move(r));
  }
  m.Add("current_arp", std::move(rows));
  auto ev = ucef::NewEvent(ucef::EventType::kNetwork, sev, std::move(summary), host);
  ev->anomaly_category = ucef::AnomalyCategory::kBehavioral;
  ev->details = std::move(m);
  if (!f.current_mac.empty()) ev->subjects.push_back("gateway\x1f" + f.current_mac);
  for (const auto& d : f.duplicates) ev->subjects.push_back("duplicate\x1f" + d);
  for (const auto& c : f.ip_changed) ev->subjects.push_back("ip\x1f" + c);
  return ev;
}

ucef::EventPtr ARPSpoofingCollector::CollectCycle(const ucef::HostInfo& host) {
  auto arp = sysinfo::ReadArp(opt_.root);
  std::vector<std::pair<std::string, std::vector<std::string>>> by_mac;  // in table order
  for (const auto& e : arp) {
    auto it =
        std::find_if(by_mac.begin(), by_mac.end(), [&](const auto& g) { return g.first == e.mac; });
    if (it == by_mac.end()) {
      by_mac.push_back({e.mac, {e.ip}});
    } else {
      it->second.push_back(e.ip);
    }
  }
  auto addresses = interfaceAddresses();
  std::string gateway = sysinfo::ReadDefaultRoute(opt_.root).gateway;

  std::lock_guard lock(mu_);
  if (gateway != gateway_ip_) {
    // Another network: its gateway's first hardware address is the new reference.
    logger::Printf("[arpspoofing] default gateway {} (was {})", gateway.empty() ? "none" : gateway,
                   gateway_ip_.empty() ? "none" : gateway_ip_);
    gateway_ip_ = gateway;
    gateway_mac_ = gateway.empty() ? "" : macOf(arp, gateway);
  }
  Findings f;
  checkGateway(arp, f);
  for (const auto& [mac, ips] : by_mac) {
    if (static_cast<int>(ips.size()) > kMaxIPsPerMAC) {
      f.duplicates.push_back(
          fmt::format("MAC {} serves {} IPs: {}", mac, ips.size(), fmt::join(ips, ", ")));
    }
  }
  for (const auto& [name, ip] : local_ips_) {
    auto it = addresses.find(name);
    if (it != addresses.end() && it->second != ip) {
      f.ip_changed.push_back(fmt::format("{}: {} → {}", name, ip, it->second));
    }
  }
  local_ips_ = std::move(addresses);
  return event(host, arp, f);
}

ucef::EventPtr ARPSpoofingCollector::CheckGateway(const ucef::HostInfo& host) {
  auto arp = sysinfo::ReadArp(opt_.root);
  std::lock_guard lock(mu_);
  Findings f;
  if (!checkGateway(arp, f)) return nullptr;
  return event(host, arp, f);
}

void ARPSpoofingCollector::Collect(std::stop_token token, ucef::HostInfo host,
                                   collector::EventSink out) {
  InitBaseline();
  std::unique_ptr<kernel::NeighbourWatch> watch;
  if (opt_.neighbour_updates) {
    if (auto w = kernel::NeighbourWatch::Open()) {
      watch = std::move(*w);
      logger::Printf("[arpspoofing] ARP table every {}, neighbour updates from rtnetlink",
                     base::FormatDuration(interval_));
    } else {
      logger::Warnf("[arpspoofing] ARP table every {} only ({})", base::FormatDuration(interval_),
                    w.error().Message());
    }
  }
  if (!base::WithStopFd(token, [&](int stop_fd) { run(token, host, out, watch.get(), stop_fd); })) {
    logger::Warnf("[arpspoofing] eventfd: {}", std::strerror(errno));
  }
}

void ARPSpoofingCollector::run(std::stop_token token, const ucef::HostInfo& host,
                               collector::EventSink& out, kernel::NeighbourWatch* watch,
                               int stop_fd) {
  auto send = [&](ucef::EventPtr ev) {
    if (ev && out.TrySend(std::move(ev)) != base::SendStatus::kOk) {
      logger::Warnf("[arpspoofing] output channel full, dropping event");
    }
  };
  // The first table at once: the baseline every later change is held against.
  base::EveryIntervalOrReadable(
      token, stop_fd, interval_, std::chrono::steady_clock::now(), watch ? watch->Fd() : -1,
      [&] { send(CollectCycle(host)); },
      [&] {
        bool overflowed = false;
        auto changes = watch->Read(overflowed);
        bool gateway_touched = overflowed;
        {
          std::lock_guard lock(mu_);
          for (const auto& c : changes) gateway_touched |= !c.deleted && c.ip == gateway_ip_;
        }
        if (gateway_touched) send(CheckGateway(host));
        return true;
      });
}

}  // namespace kesti::collectors
