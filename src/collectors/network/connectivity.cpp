#include "collectors/network/connectivity.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <filesystem>

#include "base/files.h"
#include "base/text.h"
#include "collectors/network/dns_client.h"

namespace kesti::collectors {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kVpnMarkers[] = {"tun", "tap", "vpn", "wg", "utun", "ipsec", "ppp", "l2tp"};
constexpr const char* kProxyVars[] = {"HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy"};

std::string at(const std::string& root, std::string_view path) {
  if (root.empty() || root == "/") return std::string(path);
  return base::JoinPath(root, std::string(path));
}

bool vpnName(const std::string& name) {
  std::string lower = base::ToLower(name);
  for (const char* m : kVpnMarkers) {
    if (lower.find(m) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

std::vector<std::string> ReadResolvConf(const std::string& path) {
  std::vector<std::string> out;
  auto text = base::ReadFileLimited(path, 64 * 1024);
  if (!text) return out;
  for (const auto& line : base::SplitTrimmed(*text, '\n')) {
    if (!line.starts_with("nameserver")) continue;
    auto f = base::Fields(line);
    if (f.size() >= 2) out.push_back(std::string(f[1]));
  }
  return out;
}

std::string ClassifyLink(const std::string& iface, const std::string& root) {
  if (iface.empty()) return "unknown";
  if (vpnName(iface)) return "vpn";
  std::string lower = base::ToLower(iface);
  std::error_code ec;
  std::string sys = at(root, "/sys/class/net/" + iface);
  if (std::filesystem::exists(sys + "/wireless", ec) ||
      std::filesystem::exists(sys + "/phy80211", ec) || lower.starts_with("wl")) {
    return "wifi";
  }
  if (lower.starts_with("ww")) return "cellular";
  if (lower.starts_with("en") || lower.starts_with("eth")) return "wired";
  return "unknown";
}

std::string WithoutCredentials(std::string_view proxy) {
  size_t scheme = proxy.find("://");
  size_t host_start = scheme == std::string_view::npos ? 0 : scheme + 3;
  size_t host_end = proxy.find('/', host_start);
  std::string_view authority = proxy.substr(host_start, host_end - host_start);
  size_t at_sign = authority.rfind('@');
  if (at_sign == std::string_view::npos) return std::string(proxy);
  std::string out(proxy.substr(0, host_start));
  out += authority.substr(at_sign + 1);
  if (host_end != std::string_view::npos) out += proxy.substr(host_end);
  return out;
}

bool ResolvesBy(const std::string& name, const std::vector<std::string>& servers,
                Clock::time_point deadline) {
  // An answer without an address sends the question to the next server.
  for (const auto& server : servers) {
    auto answer = AskNameServers(name, 1, {server}, deadline);
    if (answer && (static_cast<uint8_t>((*answer)[3]) & 0x0f) == 0 &&
        ((static_cast<uint8_t>((*answer)[6]) << 8) | static_cast<uint8_t>((*answer)[7])) > 0) {
      return true;
    }
    if (Clock::now() >= deadline) return false;
  }
  return false;
}

std::optional<std::chrono::milliseconds> ConnectTime(const std::string& ip, int port,
                                                     std::chrono::milliseconds timeout) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, ip.c_str(), &a.sin_addr) != 1) return std::nullopt;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::nullopt;
  const auto start = Clock::now();
  std::optional<std::chrono::milliseconds> took;
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  if (rc != 0 && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    if (::poll(&p, 1, static_cast<int>(timeout.count())) == 1 &&
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) {
      rc = 0;
    }
  }
  if (rc == 0) took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  ::close(fd);
  return took;
}

long HttpStatus(const std::string& url, std::chrono::milliseconds timeout) {
  static const bool curl_ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  if (!curl_ready) return 0;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return 0;
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // The body is not wanted: the transfer ends at the first byte of it.
  curl_easy_setopt(
      c, CURLOPT_WRITEFUNCTION, +[](char*, size_t, size_t, void*) -> size_t { return 0; });
  CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  return rc == CURLE_OK || rc == CURLE_WRITE_ERROR ? status : 0;
}

ConnectivityCollector::ConnectivityCollector(base::Duration interval, Options options)
    : TickCollector(interval), opt_(std::move(options)) {}

collector::result ConnectivityCollector::CollectOnce(const ucef::HostInfo& host, std::stop_token) {
  std::vector<std::string> vpn;
  if (auto list = opt_.interfaces()) {
    for (const auto& i : *list) {
      if (vpnName(i.name)) vpn.push_back(i.name);
    }
  }
  std::string proxy;
  for (const char* var : kProxyVars) {
    if (std::string v = opt_.env(var); !v.empty()) {
      proxy = WithoutCredentials(v);
      break;
    }
  }
  const auto [gateway, iface] = sysinfo::ReadDefaultRoute(opt_.root);
  const std::string link = ClassifyLink(iface, opt_.root);

  std::optional<std::chrono::milliseconds> latency;
  if (!gateway.empty()) latency = ConnectTime(gateway, opt_.gateway_port, kGatewayTimeout);
  const auto servers = ReadResolvConf(opt_.resolv_conf);
  bool dns = false;
  const auto dns_deadline = Clock::now() + kDnsTimeout;
  for (size_t i = 0; i < opt_.dns_test_names.size() && !dns; ++i) {
    dns = ResolvesBy(opt_.dns_test_names[i], servers, dns_deadline);
  }
  const bool internet = !opt_.url.empty() && HttpStatus(opt_.url, kHttpTimeout) == 204;
  const bool gw_ok = latency.has_value();
  const bool online = gw_ok || dns || internet;

  std::lock_guard lock(mu_);
  const bool was_online = last_online_;
  last_online_ = online;
  if (!gateway.empty() && !last_gateway_.empty() && gateway != last_gateway_) {
    dns_fail_streak_ = gw_fail_streak_ = 0;
  }
  last_gateway_ = gateway;
  dns_fail_streak_ = dns ? 0 : dns_fail_streak_ + 1;
  gw_fail_streak_ = gw_ok ? 0 : gw_fail_streak_ + 1;

  auto m = ucef::Json::MakeRecord();
  m.Add("is_online", online)
      .Add("gateway_reachable", gw_ok)
      .Add("dns_working", dns)
      .Add("internet_reachable", internet)
      .Add("vpn_detected", !vpn.empty());
  if (!vpn.empty()) m.Add("vpn_interfaces", vpn);
  m.Add("proxy_detected", !proxy.empty());
  if (!proxy.empty()) m.Add("proxy_addr", proxy);
  if (!gateway.empty()) m.Add("default_gateway", gateway);
  if (!iface.empty()) m.Add("default_iface", iface);
  if (!link.empty()) m.Add("link_type", link);
  if (!servers.empty()) m.Add("dns_servers", servers);
  if (latency && latency->count() != 0) {
    m.Add("gateway_latency_ms", static_cast<long long>(latency->count()));
  }

  ucef::Severity sev = ucef::Severity::kInfo;
  std::string summary;
  const std::string vpn_list = fmt::format("{}", fmt::join(vpn, ", "));
  if (!online && was_online) {
    summary = "Connectivity: host went offline — collecte locale continue";
  } else if (!online) {
    summary = "Connectivity: host is offline (collecte locale active)";
  } else if (!dns && dns_fail_streak_ >= kStreak) {
    sev = ucef::Severity::kMedium;
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(Interval()).count();
    summary = fmt::format("Connectivity: DNS resolution failing for {} consecutive checks (~{}s)",
                          dns_fail_streak_, secs * dns_fail_streak_);
  } else if (gw_ok || gw_fail_streak_ < kStreak) {
    if (vpn.empty()) {
      summary =
          fmt::format("Connectivity: online, gateway latency {}ms", latency ? latency->count() : 0);
    } else if (!was_online) {
      sev = ucef::Severity::kMedium;
      summary = "Connectivity MEDIUM: VPN detected (" + vpn_list + ")";
    } else {
      summary = "Connectivity: online via VPN (" + vpn_list + ")";
    }
  } else {
    sev = ucef::Severity::kMedium;
    summary = fmt::format("Connectivity: gateway {} unreachable for {} consecutive checks",
                          base::Quote(gateway), gw_fail_streak_);
  }
  auto ev = ucef::NewEvent(ucef::EventType::kNetwork, sev, std::move(summary), host);
  ev->anomaly_category = ucef::AnomalyCategory::kBehavioral;
  ev->details = std::move(m);
  return {ev, std::nullopt};
}

}  // namespace kesti::collectors
