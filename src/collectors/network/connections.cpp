#include "collectors/network/connections.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>

#include "base/text.h"

namespace kesti::collectors {

namespace {

// Large consumer cloud, content-delivery, messaging and code-hosting services.
constexpr const char* kConsumerBeaconNets[] = {
    "17.0.0.0/8",      "142.250.0.0/15",   "172.217.0.0/16",  "216.58.192.0/19", "108.177.0.0/17",
    "209.85.128.0/17", "35.190.0.0/16",    "35.191.0.0/16",   "34.96.0.0/14",    "13.107.0.0/16",
    "40.96.0.0/12",    "52.96.0.0/14",     "104.40.0.0/13",   "20.20.0.0/14",    "23.96.0.0/13",
    "131.107.0.0/16",  "104.16.0.0/13",    "172.64.0.0/13",   "162.158.0.0/15",  "131.0.72.0/22",
    "23.0.0.0/12",     "104.64.0.0/10",    "52.84.0.0/15",    "162.159.0.0/16",  "162.125.0.0/16",
    "35.186.224.0/20", "194.140.0.0/16",   "31.13.0.0/16",    "157.240.0.0/16",  "179.60.192.0/22",
    "140.82.112.0/20", "185.199.108.0/22", "160.79.104.0/22", "104.18.0.0/16",
};

std::string trimChars(std::string_view s, std::string_view chars) {
  size_t b = s.find_first_not_of(chars);
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(chars);
  return std::string(s.substr(b, e - b + 1));
}

double round(double v, int digits) {
  double scale = std::pow(10.0, digits);
  return std::round(v * scale) / scale;  // halves away from zero
}

}  // namespace

ucef::Json NetworkConnection::ToJson() const {
  auto j = ucef::Json::MakeRecord();
  j.Add("pid", pid);
  if (!process.empty()) j.Add("process", process);
  j.Add("local_addr", local_addr).Add("remote_addr", remote_addr).Add("status", status);
  j.Add("type", type);
  if (!direction.empty()) j.Add("direction", direction);
  if (remote_is_new) j.Add("remote_is_new", true);
  return j;
}

ucef::Json BeaconInfo::ToJson() const {
  auto j = ucef::Json::MakeRecord();
  j.Add("remote_ip", remote_ip)
      .Add("contacts", contacts)
      .Add("mean_interval_sec", mean_interval_sec)
      .Add("jitter", jitter);
  return j;
}

std::string HostPort(std::string_view ip, int port) {
  std::string out(ip);
  out += ':';
  out += std::to_string(port);
  return out;
}

int PortOf(std::string_view addr) {
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return 0;
  auto tail = addr.substr(colon + 1);
  int port = 0;
  auto r = std::from_chars(tail.data(), tail.data() + tail.size(), port);
  return r.ec == std::errc() && r.ptr == tail.data() + tail.size() ? port : 0;
}

std::string ConnDirection(std::string_view state, std::string_view local, std::string_view remote) {
  if (state == "LISTEN" || remote.empty()) return "listen";
  int lport = PortOf(local), rport = PortOf(remote);
  if (lport < 1024) return "inbound";
  if (rport < 1024 || rport == 8080 || rport < lport) return "outbound";
  if (lport == 8080) return "inbound";
  return "outbound";
}

std::string ExtractIPFromAddrField(std::string_view addr) {
  if (addr.empty()) return "";
  if (addr.front() == '[') {
    size_t close = addr.find(']');
    if (close != std::string_view::npos && close > 0) return std::string(addr.substr(1, close - 1));
  }
  size_t colon = addr.rfind(':');
  if (colon != std::string_view::npos && colon > 0) return std::string(addr.substr(0, colon));
  return std::string(addr);
}

bool IsLocalIP(std::string_view ip) {
  if (ip.empty() || ip == "::1") return true;
  for (std::string_view p : {"127.", "10.", "192.168.", "169.254.", "fe80", "fc", "fd"}) {
    if (ip.starts_with(p)) return true;
  }
  if (ip.starts_with("172.")) {
    auto rest = ip.substr(4);
    int second = -1;
    auto r = std::from_chars(rest.data(), rest.data() + rest.size(), second);
    if (r.ec == std::errc() && second >= 16 && second <= 31) return true;
  }
  return false;
}

Ipv4Nets::Ipv4Nets(std::span<const char* const> cidrs) {
  for (const char* text : cidrs) {
    std::string_view s(text);
    size_t slash = s.find('/');
    if (slash == std::string_view::npos) continue;
    in_addr a;
    int bits = -1;
    auto len = s.substr(slash + 1);
    auto r = std::from_chars(len.data(), len.data() + len.size(), bits);
    if (r.ec != std::errc() || r.ptr != len.data() + len.size() || bits < 0 || bits > 32) continue;
    if (::inet_pton(AF_INET, std::string(s.substr(0, slash)).c_str(), &a) != 1) continue;
    uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
    nets_.push_back({ntohl(a.s_addr) & mask, mask});
  }
}

bool Ipv4Nets::Contains(std::string_view ip) const {
  if (ip.empty()) return false;
  std::string bare = trimChars(ip, "[]");
  in_addr a;
  in6_addr a6;
  uint32_t v4 = 0;
  if (::inet_pton(AF_INET, bare.c_str(), &a) == 1) {
    v4 = ntohl(a.s_addr);
  } else if (::inet_pton(AF_INET6, bare.c_str(), &a6) == 1 && IN6_IS_ADDR_V4MAPPED(&a6)) {
    std::memcpy(&v4, &a6.s6_addr[12], 4);
    v4 = ntohl(v4);
  } else {
    return false;  // not an address, or an IPv6 one: every range is IPv4
  }
  for (const auto& n : nets_) {
    if ((v4 & n.mask) == n.base) return true;
  }
  return false;
}

bool IsConsumerBeaconIP(std::string_view ip) {
  static const Ipv4Nets nets(kConsumerBeaconNets);
  return nets.Contains(ip);
}

LsofName ParseLsofName(std::string_view name) {
  LsofName out;
  std::string_view addresses = name;
  if (size_t open = name.rfind('('); open != std::string_view::npos) {
    out.state = trimChars(name.substr(open), "() ");
    addresses = name.substr(0, open);
  }
  addresses = base::TrimSpace(addresses);
  if (size_t arrow = addresses.find("->"); arrow != std::string_view::npos) {
    out.local = std::string(base::TrimSpace(addresses.substr(0, arrow)));
    out.remote = std::string(base::TrimSpace(addresses.substr(arrow + 2)));
  } else {
    out.local = std::string(addresses);
  }
  return out;
}

std::vector<std::string> SplitLsofFields(std::string_view line) {
  std::vector<std::string> out;
  for (std::string_view raw : base::Fields(line)) {
    // lsof writes a space inside a field as the four characters \x20.
    std::string f;
    f.reserve(raw.size());
    for (size_t k = 0; k < raw.size(); ++k) {
      if (raw.substr(k, 4) == "\\x20") {
        f += ' ';
        k += 3;
      } else {
        f += raw[k];
      }
    }
    out.push_back(std::move(f));
  }
  return out;
}

std::vector<NetworkConnection> ParseLsofOutput(std::string_view out) {
  std::vector<NetworkConnection> rows;
  bool header = true;
  while (!out.empty()) {
    size_t nl = out.find('\n');
    std::string_view line = out.substr(0, nl);
    out.remove_prefix(nl == std::string_view::npos ? out.size() : nl + 1);
    if (header) {
      header = false;
      continue;
    }
    if (line.empty()) continue;
    auto f = SplitLsofFields(line);
    if (f.size() <= 8) continue;
    NetworkConnection c;
    auto r = std::from_chars(f[1].data(), f[1].data() + f[1].size(), c.pid);
    if (r.ec != std::errc() || r.ptr != f[1].data() + f[1].size()) c.pid = 0;
    c.type = base::ToLower(f[7]);
    std::string name = f[8];
    for (size_t i = 9; i < f.size(); ++i) {
      name += ' ';
      name += f[i];
    }
    auto n = ParseLsofName(name);
    c.local_addr = std::move(n.local);
    c.remote_addr = std::move(n.remote);
    c.status = std::move(n.state);
    rows.push_back(std::move(c));
  }
  return rows;
}

std::pair<ucef::Severity, std::string> NetworkVerdict(size_t suspects, int connections,
                                                      int established) {
  if (suspects >= 3) {
    return {ucef::Severity::kHigh,
            fmt::format("Network HIGH: {} beacon(s) C2 suspecté(s) — connexions régulières vers "
                        "IP externe(s)",
                        suspects)};
  }
  auto ordinary = fmt::format("Network: {} connections ({} established)", connections, established);
  if (suspects > 0) return {ucef::Severity::kMedium, std::move(ordinary)};
  if (established > kHighConnectionVolume) {
    return {ucef::Severity::kMedium,
            fmt::format("Network: volume élevé de connexions établies ({})", established)};
  }
  return {ucef::Severity::kInfo, std::move(ordinary)};
}

void BeaconTracker::Update(const std::map<std::string, base::Time>& present) {
  for (const auto& [ip, at] : present) {
    if (prev_present_.contains(ip)) continue;  // the same episode goes on
    State& s = beacons_[ip];
    if (s.episodes > 0) {
      s.intervals.push_back(std::chrono::duration<double>(at - s.last_episode).count());
      if (s.intervals.size() > kMaxIntervals) s.intervals.pop_front();
    }
    s.last_episode = at;
    ++s.episodes;
  }
  prev_present_.clear();
  for (const auto& [ip, at] : present) prev_present_.insert(ip);
}

std::vector<BeaconInfo> BeaconTracker::Evaluate(base::Time now) {
  std::vector<BeaconInfo> out;
  for (auto it = beacons_.begin(); it != beacons_.end();) {
    const State& s = it->second;
    if (now - s.last_episode > kExpiry) {
      it = beacons_.erase(it);
      continue;
    }
    if (s.episodes >= kMinEpisodes && s.intervals.size() >= kMinIntervals &&
        !IsConsumerBeaconIP(it->first)) {
      double sum = 0;
      for (double v : s.intervals) sum += v;
      double mean = sum / static_cast<double>(s.intervals.size());
      double cv = 0;
      if (mean != 0) {
        double var = 0;
        for (double v : s.intervals) var += (v - mean) * (v - mean);
        cv = std::sqrt(var / static_cast<double>(s.intervals.size())) / mean;
      }
      if (mean >= kMinMean && mean <= kMaxMean && cv <= kMaxCV) {
        out.push_back({it->first, s.episodes, round(mean, 2), round(cv, 3)});
      }
    }
    ++it;
  }
  return out;
}

}  // namespace kesti::collectors
