// The network: interfaces and their addresses, sockets, counters, neighbours and the default
// route, from the kernel and <root>/proc/net.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netpacket/packet.h>

#include <cstring>

#include "sysinfo/read_util.h"
#include "sysinfo/sysinfo.h"

namespace kesti::sysinfo {

using namespace detail;

bool Interface::Up() const { return (flags & IFF_UP) != 0; }
bool Interface::Loopback() const { return (flags & IFF_LOOPBACK) != 0; }

base::Result<std::vector<Interface>> ReadInterfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return base::ErrnoError("getifaddrs", errno);
  std::map<int, Interface> by_index;
  for (ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
    if (!ifa->ifa_name) continue;
    int index = static_cast<int>(::if_nametoindex(ifa->ifa_name));
    Interface& iface = by_index[index];
    iface.index = index;
    iface.name = ifa->ifa_name;
    iface.flags = ifa->ifa_flags;
    if (!ifa->ifa_addr) continue;
    int family = ifa->ifa_addr->sa_family;
    if (family == AF_PACKET) {
      auto* ll = reinterpret_cast<sockaddr_ll*>(ifa->ifa_addr);
      std::string mac;
      static constexpr char kHex[] = "0123456789abcdef";
      for (int i = 0; i < ll->sll_halen; ++i) {
        if (i > 0) mac += ':';
        mac += kHex[ll->sll_addr[i] >> 4];
        mac += kHex[ll->sll_addr[i] & 0xf];
      }
      iface.hardware = mac;
    } else if (family == AF_INET || family == AF_INET6) {
      char buf[INET6_ADDRSTRLEN] = {};
      const void* src =
          family == AF_INET
              ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(ifa->ifa_addr)->sin_addr)
              : static_cast<const void*>(
                    &reinterpret_cast<sockaddr_in6*>(ifa->ifa_addr)->sin6_addr);
      if (!::inet_ntop(family, src, buf, sizeof buf)) continue;
      InterfaceAddress a{buf, family};
      if (ifa->ifa_netmask && ifa->ifa_netmask->sa_family == family) {
        const auto* mask = family == AF_INET
                               ? reinterpret_cast<const uint8_t*>(
                                     &reinterpret_cast<sockaddr_in*>(ifa->ifa_netmask)->sin_addr)
                               : reinterpret_cast<const uint8_t*>(
                                     &reinterpret_cast<sockaddr_in6*>(ifa->ifa_netmask)->sin6_addr);
        a.prefix = 0;
        for (int i = 0; i < (family == AF_INET ? 4 : 16); ++i) a.prefix += std::popcount(mask[i]);
      }
      iface.addresses.push_back(std::move(a));
    }
  }
  ::freeifaddrs(list);
  std::vector<Interface> out;
  for (auto& [index, iface] : by_index) out.push_back(std::move(iface));
  return out;
}

std::string InterfaceAddress::WithPrefix() const {
  if (prefix < 0) return ip;
  std::string out = ip;
  out += '/';
  out += std::to_string(prefix);
  return out;
}

PrimaryAddress SelectPrimaryAddress(const std::vector<Interface>& interfaces) {
  for (const auto& iface : interfaces) {
    if (iface.Loopback() || !iface.Up()) continue;
    for (const auto& a : iface.addresses) {
      std::string ip = a.ip;
      if (size_t slash = ip.find('/'); slash != std::string::npos) ip.erase(slash);
      in_addr v4;
      in6_addr v6;
      if (::inet_pton(AF_INET6, ip.c_str(), &v6) == 1) {
        // An IPv4 address in its IPv4-mapped IPv6 form counts as IPv4.
        if (!IN6_IS_ADDR_V4MAPPED(&v6)) continue;
        std::memcpy(&v4, &v6.s6_addr[12], 4);
      } else if (::inet_pton(AF_INET, ip.c_str(), &v4) != 1) {
        continue;
      }
      if ((ntohl(v4.s_addr) >> 24) == 127) continue;
      char buf[INET_ADDRSTRLEN];
      ::inet_ntop(AF_INET, &v4, buf, sizeof buf);
      return {buf, iface.hardware};
    }
  }
  return {};
}

namespace {

// "0100007F:0035" (little-endian words as the kernel prints them) to an address and a port.
bool parseSocketAddress(std::string_view s, bool v6, std::string& ip, uint16_t& port) {
  size_t colon = s.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view hex = s.substr(0, colon);
  if (!parseNum(s.substr(colon + 1), port, 16)) return false;
  unsigned char bytes[16];
  size_t words = v6 ? 4 : 1;
  if (hex.size() != words * 8) return false;
  for (size_t w = 0; w < words; ++w) {
    uint32_t word;
    if (!parseNum(hex.substr(w * 8, 8), word, 16)) return false;
    std::memcpy(&bytes[w * 4], &word, 4);  // the kernel wrote the word in host order
  }
  char buf[INET6_ADDRSTRLEN];
  if (!::inet_ntop(v6 ? AF_INET6 : AF_INET, bytes, buf, sizeof buf)) return false;
  ip = buf;
  return true;
}

std::vector<Socket> parseSockets(std::string_view text, const std::string& protocol) {
  bool v6 = protocol.ends_with('6');
  std::vector<Socket> out;
  forEachRow(text, [&](std::string_view line) {
    // sl local rem st tx:rx tr:when retrnsmt uid timeout inode
    auto f = fields(line);
    if (f.size() < 10) return;
    Socket s;
    s.protocol = protocol;
    if (!parseSocketAddress(f[1], v6, s.local_ip, s.local_port) ||
        !parseSocketAddress(f[2], v6, s.remote_ip, s.remote_port)) {
      return;
    }
    parseNum(f[3], s.state, 16);
    parseNum(f[7], s.uid);
    s.inode = num(f[9]);
    out.push_back(std::move(s));
  });
  return out;
}

}  // namespace

base::Result<std::vector<Socket>> ReadSockets(const std::string& root,
                                              const std::string& protocol) {
  auto text = readNet(root, protocol);
  if (!text) return text.error();
  return parseSockets(*text, protocol);
}

base::Result<std::vector<Socket>> ReadSocketsOf(const std::string& root, pid_t pid,
                                                const std::string& protocol) {
  auto text = base::ReadFile(at(root, "/proc/" + std::to_string(pid) + "/net/" + protocol));
  if (!text) return text.error();
  return parseSockets(*text, protocol);
}

base::Result<std::map<std::string, NetIOCounters>> ReadNetIO(const std::string& root) {
  auto text = readNet(root, "dev");
  if (!text) return text.error();
  std::map<std::string, NetIOCounters> out;
  forEachLine(*text, [&](std::string_view line) {
    // "  eth0: rbytes rpackets rerrs rdrop fifo frame compressed multicast tbytes tpackets terrs
    // tdrop ..."; the two header lines have no colon before their fields.
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    auto name = base::TrimSpace(line.substr(0, colon));
    auto f = fields(line.substr(colon + 1));
    if (name.empty() || f.size() < 12) return;
    NetIOCounters c;
    c.bytes_recv = num(f[0]);
    c.packets_recv = num(f[1]);
    c.errin = num(f[2]);
    c.dropin = num(f[3]);
    c.bytes_sent = num(f[8]);
    c.packets_sent = num(f[9]);
    c.errout = num(f[10]);
    c.dropout = num(f[11]);
    out[std::string(name)] = c;
  });
  return out;
}

std::vector<ArpEntry> ReadArp(const std::string& root) {
  std::vector<ArpEntry> out;
  auto text = readNet(root, "arp");
  if (!text) return out;
  forEachRow(*text, [&](std::string_view line) {
    // IP address, HW type, Flags, HW address, Mask, Device
    auto f = fields(line);
    if (f.size() < 6 || f[3] == "00:00:00:00:00:00") return;
    out.push_back({std::string(f[0]), std::string(f[3]), std::string(f[5])});
  });
  return out;
}

std::string HexToIP(std::string_view hex) {
  if (hex.size() != 8) return "";
  uint8_t b[4];
  for (int i = 0; i < 4; ++i) {
    if (!parseNum(hex.substr(static_cast<size_t>(i) * 2, 2), b[i], 16)) return "";
  }
  return std::to_string(b[3]) + "." + std::to_string(b[2]) + "." + std::to_string(b[1]) + "." +
         std::to_string(b[0]);
}

DefaultRoute ReadDefaultRoute(const std::string& root) {
  DefaultRoute out;
  auto text = readNet(root, "route");
  if (!text) return out;
  // Iface Destination Gateway Flags ...
  forEachRow(*text, [&](std::string_view line) {
    auto f = fields(line);
    if (f.size() < 2 || f[0] == "lo" || f[1] != "00000000") return;
    if (out.iface.empty()) out.iface = std::string(f[0]);
    if (out.gateway.empty() && f.size() >= 3) out.gateway = HexToIP(f[2]);
  });
  return out;
}

}  // namespace kesti::sysinfo
