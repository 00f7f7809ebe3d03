// The rules of the connection table: the rows as the network event lists them, how a row's
// direction is decided, which addresses are local, the `lsof` fallback's text, and the beacon
// tracker that finds addresses contacted at regular intervals.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/time.h"
#include "ucef/event.h"
#include "ucef/json.h"

namespace kesti::collectors {

struct NetworkConnection {
  int32_t pid = 0;
  std::string process;
  std::string local_addr, remote_addr;  // "%s:%d"; remote empty when the socket has no peer
  std::string status;                   // "LISTEN", "ESTABLISHED"...; "NONE" for UDP
  std::string type;                     // "TCP", "UDP"; the protocol column of `lsof` (fallback)
  std::string direction;                // "listen", "inbound", "outbound"
  bool remote_is_new = false;

  ucef::Json ToJson() const;
};

// "%s:%d": an IPv6 address is written without brackets.
std::string HostPort(std::string_view ip, int port);
// The number after the last ':'; 0 when there is none or it is not a number.
int PortOf(std::string_view addr);
// "listen", "inbound" or "outbound" from the state and the two ports.
std::string ConnDirection(std::string_view state, std::string_view local, std::string_view remote);
// The address of an address with port ("[2001:db8::1]:443", "2001:db8::1:443", "1.2.3.4:80").
std::string ExtractIPFromAddrField(std::string_view addr);
// Loopback, private, link-local and unique-local addresses by their text (and the empty one).
bool IsLocalIP(std::string_view ip);
// IPv4 ranges ("13.64.0.0/11"; an entry that does not parse is left out), matched against an
// IPv4 address or an IPv4-mapped IPv6 one.
class Ipv4Nets {
 public:
  explicit Ipv4Nets(std::span<const char* const> cidrs);
  bool Contains(std::string_view ip) const;

 private:
  struct Net {
    uint32_t base = 0, mask = 0;
  };
  std::vector<Net> nets_;
};

// Whether ip lies in one of the consumer services' ranges, whose clients poll at regular
// intervals and are never reported as beacons.
bool IsConsumerBeaconIP(std::string_view ip);

// The `lsof -i -n -P +c0` fallback.
struct LsofName {
  std::string local, remote, state;
};
LsofName ParseLsofName(std::string_view name);
std::vector<std::string> SplitLsofFields(std::string_view line);
std::vector<NetworkConnection> ParseLsofOutput(std::string_view out);

struct BeaconInfo {
  std::string remote_ip;
  int contacts = 0;
  double mean_interval_sec = 0;  // rounded to 2 decimals
  double jitter = 0;             // coefficient of variation, rounded to 3 decimals

  ucef::Json ToJson() const;
};

// The network event's severity and summary: beacons first, then a high volume of established
// connections.
inline constexpr int kHighConnectionVolume = 3000;
std::pair<ucef::Severity, std::string> NetworkVerdict(size_t suspects, int connections,
                                                      int established);

// Contact episodes per remote address: an address present in a cycle after an absence starts an
// episode; the intervals between episode starts say whether the contact is regular. Not safe for
// concurrent use.
class BeaconTracker {
 public:
  static constexpr size_t kMaxIntervals = 20;
  static constexpr int kMinEpisodes = 8;
  static constexpr size_t kMinIntervals = 7;
  static constexpr double kMinMean = 2, kMaxMean = 3600, kMaxCV = 0.12;
  static constexpr auto kExpiry = std::chrono::hours(2);

  // present: every non-local address of this cycle, with when its contact began (the first
  // connect the kernel announced, or the cycle's time when only the table showed it).
  void Update(const std::map<std::string, base::Time>& present);
  // The regular ones; states whose last episode is older than kExpiry are dropped.
  std::vector<BeaconInfo> Evaluate(base::Time now);

 private:
  struct State {
    base::Time last_episode{};
    std::deque<double> intervals;
    int episodes = 0;
  };
  std::unordered_map<std::string, State> beacons_;
  std::set<std::string> prev_present_;
};

}  // namespace kesti::collectors
