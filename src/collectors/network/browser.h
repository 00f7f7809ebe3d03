// "browser": the web connections of running browsers. Each cycle lists the established TCP
// connections of browser processes to the web ports, names each remote address by a reverse
// lookup and flags plain HTTP, bare addresses, high-risk top-level domains, deep or very long
// names and random-looking labels. One informational event per cycle.
//
// Reverse lookups never hold up a cycle: a worker asks the name servers, one address at a time,
// each within two seconds, and keeps every answer (failures too) for five minutes. An address not
// named yet is reported under its address, as an unresolved one is, and so is one whose name is
// not a host name leading back to it: a name never clears the bare-address flag by itself.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "collector/collector.h"
#include "kernel/sock_diag.h"
#include "sysinfo/socket_owners.h"

namespace kesti::collectors {

// The display name of the browser a process name belongs to ("Mozilla Firefox" for "firefox",
// "Firefox.exe" or "firefox-esr"), or empty. A fragment counts only as a whole word of the name:
// "tor" names "tor" or "tor-browser", never "monitor".
std::string BrowserOf(std::string_view process_name);

bool IsCloudProviderIP(std::string_view ip);
bool IsKnownInfraDomain(std::string_view name);
bool IsOCSPOrCRLDomain(std::string_view name);
bool IsCDNLikeSubdomain(std::string_view name);

// The reasons a connection to domain (the remote address itself when unnamed) over protocol
// ("http", "https") is worth a look, in the order of the tests; empty when none.
std::vector<std::string> AnalyzeWebConnection(std::string_view domain, std::string_view remote_ip,
                                              std::string_view protocol);

// Reverse lookups with a worker of their own and a cache.
class ReverseResolver {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kTimeout = std::chrono::seconds(2);
  static constexpr auto kTTL = std::chrono::seconds(300);
  // The name of ip, or nullopt; must give up by deadline or when wake_fd becomes readable.
  using Lookup = std::function<std::optional<std::string>(const std::string& ip,
                                                          Clock::time_point deadline, int wake_fd)>;

  explicit ReverseResolver(Lookup lookup);
  // Stops the worker, a lookup in progress included.
  ~ReverseResolver();
  ReverseResolver(const ReverseResolver&) = delete;
  ReverseResolver& operator=(const ReverseResolver&) = delete;

  // Forgets the answers older than kTTL at now.
  void Evict(Clock::time_point now = Clock::now());
  // The name known for ip (the address itself when its lookup failed); nullopt while unknown.
  std::optional<std::string> Find(const std::string& ip);
  // Asks for ip's name unless it is known or already asked for; true when it was queued.
  bool Queue(const std::string& ip);
  // Waits until nothing is queued or being looked up, or until deadline (tests).
  bool Idle(Clock::time_point deadline);

 private:
  struct Entry {
    std::string domain;
    Clock::time_point expires;
  };
  void run(std::stop_token token);

  const Lookup lookup_;
  const int wake_fd_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::map<std::string, Entry> cache_;
  std::deque<std::string> queue_;
  std::set<std::string> pending_;  // queued or being looked up
  std::jthread worker_;
};

// The name of ip from the name servers of resolv_conf, by deadline: the name its reverse lookup
// gives, when it is a host name whose forward lookup returns ip again.
std::optional<std::string> ReverseLookup(const std::string& ip, const std::string& resolv_conf,
                                         ReverseResolver::Clock::time_point deadline, int wake_fd);

class BrowserCollector : public collector::TickCollector {
 public:
  static constexpr size_t kMaxNewLookups = 50;  // per cycle

  struct Options {
    std::string root = "/";  // where the processes are listed
    std::string resolv_conf = "/etc/resolv.conf";
    // The reverse lookup (the name servers of resolv_conf by default).
    ReverseResolver::Lookup lookup = {};
  };

  explicit BrowserCollector(base::Duration interval);
  BrowserCollector(base::Duration interval, Options options);
  std::string_view Name() const override { return "browser"; }
  collector::result CollectOnce(const ucef::HostInfo& host, std::stop_token token = {}) override;

  // The names known by now (tests).
  ReverseResolver& Resolver() { return resolver_; }

 private:
  // PID -> display name of every browser process.
  std::map<pid_t, std::string> findBrowserPIDs() const;
  base::Result<std::vector<sysinfo::Socket>> readTable();

  const Options opt_;
  std::mutex mu_;  // the whole cycle: an abandoned one may still be running
  std::unique_ptr<kernel::SockDiag> diag_;
  bool diag_tried_ = false;
  sysinfo::SocketOwners owners_;
  ReverseResolver resolver_;
};

}  // namespace kesti::collectors
