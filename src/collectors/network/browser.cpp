#include "collectors/network/browser.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "base/text.h"
#include "base/thread.h"
#include "collectors/network/connections.h"
#include "collectors/network/connectivity.h"
#include "collectors/network/dns_client.h"
#include "collectors/network/dns_security.h"
#include "kernel/dns_capture.h"
#include "logger/logger.h"

namespace kesti::collectors {

namespace {

using namespace std::chrono_literals;

struct BrowserName {
  const char* fragment;
  const char* display;
};
constexpr BrowserName kBrowserNames[] = {
    {"chrome", "Google Chrome"},  {"chromium", "Chromium"},   {"firefox", "Mozilla Firefox"},
    {"msedge", "Microsoft Edge"}, {"safari", "Apple Safari"}, {"brave", "Brave Browser"},
    {"opera", "Opera"},           {"vivaldi", "Vivaldi"},     {"tor", "Tor Browser"},
};

constexpr const char* kHighRiskTLDs[] = {
    ".tk", ".ml",   ".ga",    ".cf",   ".gq",   ".xyz",      ".top",    ".pw",     ".cc",
    ".su", ".buzz", ".click", ".loan", ".date", ".download", ".racing", ".review", ".stream",
};

// Names of well-known services, one table: how each entry is matched is its kind.
enum class NameKind {
  kInfraSuffix,  // the name ends with it, or is it without its leading dot
  kRevocation,   // a certificate revocation or authority host: contained in the name
  kContentHost,  // a content-delivery host: contained in the name
};
struct KnownName {
  NameKind kind;
  const char* text;
};
constexpr KnownName kKnownNames[] = {
    // Search, office suites and operating-system vendors.
    {NameKind::kInfraSuffix, ".google.com"},
    {NameKind::kInfraSuffix, ".googleapis.com"},
    {NameKind::kInfraSuffix, ".gstatic.com"},
    {NameKind::kInfraSuffix, ".googleusercontent.com"},
    {NameKind::kInfraSuffix, ".googlevideo.com"},
    {NameKind::kInfraSuffix, ".youtube.com"},
    {NameKind::kInfraSuffix, ".ytimg.com"},
    {NameKind::kInfraSuffix, ".bing.com"},
    {NameKind::kInfraSuffix, ".microsoft.com"},
    {NameKind::kInfraSuffix, ".microsoftonline.com"},
    {NameKind::kInfraSuffix, ".office.com"},
    {NameKind::kInfraSuffix, ".office.net"},
    {NameKind::kInfraSuffix, ".office365.com"},
    {NameKind::kInfraSuffix, ".live.com"},
    {NameKind::kInfraSuffix, ".windows.com"},
    {NameKind::kInfraSuffix, ".windowsupdate.com"},
    {NameKind::kInfraSuffix, ".msftconnecttest.com"},
    {NameKind::kInfraSuffix, ".apple.com"},
    {NameKind::kInfraSuffix, ".icloud.com"},
    {NameKind::kInfraSuffix, ".mzstatic.com"},
    {NameKind::kInfraSuffix, ".ubuntu.com"},
    {NameKind::kInfraSuffix, ".canonical.com"},
    {NameKind::kInfraSuffix, ".debian.org"},
    {NameKind::kInfraSuffix, ".fedoraproject.org"},
    {NameKind::kInfraSuffix, ".redhat.com"},
    {NameKind::kInfraSuffix, ".mozilla.org"},
    {NameKind::kInfraSuffix, ".mozilla.net"},
    {NameKind::kInfraSuffix, ".firefox.com"},
    // Content delivery and cloud storage.
    {NameKind::kInfraSuffix, ".akamai.net"},
    {NameKind::kInfraSuffix, ".akamaiedge.net"},
    {NameKind::kInfraSuffix, ".akamaihd.net"},
    {NameKind::kInfraSuffix, ".akamaitechnologies.com"},
    {NameKind::kInfraSuffix, ".cloudflare.com"},
    {NameKind::kInfraSuffix, ".cloudfront.net"},
    {NameKind::kInfraSuffix, ".fastly.net"},
    {NameKind::kInfraSuffix, ".edgecastcdn.net"},
    {NameKind::kInfraSuffix, ".azureedge.net"},
    {NameKind::kInfraSuffix, ".amazonaws.com"},
    {NameKind::kInfraSuffix, ".dropbox.com"},
    {NameKind::kInfraSuffix, ".dropboxusercontent.com"},
    {NameKind::kInfraSuffix, ".onedrive.com"},
    // Code hosting and package registries.
    {NameKind::kInfraSuffix, ".github.com"},
    {NameKind::kInfraSuffix, ".githubusercontent.com"},
    {NameKind::kInfraSuffix, ".gitlab.com"},
    {NameKind::kInfraSuffix, ".npmjs.org"},
    {NameKind::kInfraSuffix, ".pypi.org"},
    {NameKind::kInfraSuffix, ".docker.io"},
    // Revocation and authority hosts: the generic parts, then large certificate authorities.
    {NameKind::kRevocation, "ocsp."},
    {NameKind::kRevocation, "crl."},
    {NameKind::kRevocation, "crl3."},
    {NameKind::kRevocation, "crl4."},
    {NameKind::kRevocation, "pki."},
    {NameKind::kRevocation, ".ocsp."},
    {NameKind::kRevocation, ".crl."},
    {NameKind::kRevocation, ".pki."},
    {NameKind::kRevocation, "digicert.com"},
    {NameKind::kRevocation, "letsencrypt.org"},
    {NameKind::kRevocation, "lencr.org"},
    {NameKind::kRevocation, "sectigo.com"},
    {NameKind::kRevocation, "globalsign.com"},
    {NameKind::kRevocation, "godaddy.com"},
    {NameKind::kRevocation, "entrust.net"},
    {NameKind::kRevocation, "identrust.com"},
    {NameKind::kRevocation, "usertrust.com"},
    // Content-delivery hosts: the generic parts, then large platforms as their host names show.
    {NameKind::kContentHost, "s3-"},
    {NameKind::kContentHost, "s3."},
    {NameKind::kContentHost, "cdn-"},
    {NameKind::kContentHost, "cdn."},
    {NameKind::kContentHost, "static-"},
    {NameKind::kContentHost, "static."},
    {NameKind::kContentHost, "assets-"},
    {NameKind::kContentHost, "assets."},
    {NameKind::kContentHost, "media-"},
    {NameKind::kContentHost, "media."},
    {NameKind::kContentHost, "akamai"},
    {NameKind::kContentHost, "cloudfront"},
    {NameKind::kContentHost, "fastly"},
    {NameKind::kContentHost, "cloudflare"},
    {NameKind::kContentHost, "azureedge"},
    {NameKind::kContentHost, "googleusercontent"},
    {NameKind::kContentHost, "amazonaws"},
};

constexpr size_t countOf(NameKind kind) {
  size_t n = 0;
  for (const auto& k : kKnownNames) n += k.kind == kind ? 1 : 0;
  return n;
}
static_assert(countOf(NameKind::kInfraSuffix) == 47);
static_assert(countOf(NameKind::kRevocation) == 17);
static_assert(countOf(NameKind::kContentHost) == 17);

constexpr const char* kCloudProviderNets[] = {
    "13.64.0.0/11",    "13.96.0.0/13",   "13.104.0.0/14",  "20.0.0.0/6",     "23.96.0.0/13",
    "23.103.0.0/16",   "40.64.0.0/10",   "52.96.0.0/12",   "52.108.0.0/14",  "52.112.0.0/14",
    "52.120.0.0/14",   "52.123.0.0/16",  "52.224.0.0/11",  "131.107.0.0/16", "134.170.0.0/16",
    "135.171.0.0/16",  "137.116.0.0/15", "138.91.0.0/16",  "140.245.0.0/16", "140.248.0.0/14",
    "150.171.0.0/16",  "150.172.0.0/15", "168.61.0.0/16",  "168.62.0.0/15",  "172.202.0.0/16",
    "204.79.0.0/16",   "204.152.0.0/16", "217.64.96.0/19", "3.0.0.0/9",      "13.32.0.0/15",
    "13.224.0.0/14",   "52.84.0.0/15",   "54.182.0.0/16",  "54.192.0.0/16",  "99.84.0.0/16",
    "34.64.0.0/10",    "35.184.0.0/13",  "35.190.0.0/15",  "34.96.0.0/15",   "35.224.0.0/12",
    "104.196.0.0/14",  "142.250.0.0/15", "142.251.0.0/16", "172.217.0.0/16", "216.58.0.0/16",
    "216.239.32.0/19", "104.16.0.0/12",  "172.64.0.0/13",  "131.0.72.0/22",  "162.158.0.0/15",
    "23.32.0.0/11",    "23.192.0.0/11",  "104.64.0.0/10",  "184.24.0.0/13",  "184.50.0.0/15",
    "184.84.0.0/14",   "146.75.0.0/16",  "151.101.0.0/16", "199.232.0.0/16", "143.244.0.0/16",
    "159.65.0.0/16",   "165.227.0.0/16", "167.99.0.0/16",  "174.138.0.0/17", "51.68.0.0/14",
    "51.75.0.0/16",    "54.36.0.0/14",
};
static_assert(std::size(kCloudProviderNets) == 67);

bool isLetter(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }

bool matches(NameKind kind, std::string_view name) {
  const std::string lower = base::ToLower(name);
  for (const auto& k : kKnownNames) {
    if (k.kind != kind) continue;
    std::string_view text(k.text);
    if (kind != NameKind::kInfraSuffix) {
      if (lower.find(text) != std::string::npos) return true;
    } else if (lower.ends_with(text) || lower == text.substr(1)) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::string BrowserOf(std::string_view process_name) {
  std::string name(process_name);
  if (name.size() > 3 && base::ToLower(name).ends_with(".exe")) name.resize(name.size() - 4);
  name = base::ToLower(name);
  for (const auto& b : kBrowserNames) {
    std::string_view frag(b.fragment);
    for (size_t at = name.find(frag); at != std::string::npos; at = name.find(frag, at + 1)) {
      const size_t end = at + frag.size();
      if ((at == 0 || !isLetter(name[at - 1])) && (end == name.size() || !isLetter(name[end]))) {
        return b.display;
      }
    }
  }
  return "";
}

bool IsCloudProviderIP(std::string_view ip) {
  static const Ipv4Nets nets(kCloudProviderNets);
  return nets.Contains(ip);
}
bool IsKnownInfraDomain(std::string_view name) { return matches(NameKind::kInfraSuffix, name); }
bool IsOCSPOrCRLDomain(std::string_view name) { return matches(NameKind::kRevocation, name); }
bool IsCDNLikeSubdomain(std::string_view name) { return matches(NameKind::kContentHost, name); }

std::vector<std::string> AnalyzeWebConnection(std::string_view domain, std::string_view remote_ip,
                                              std::string_view protocol) {
  std::vector<std::string> reasons;
  if (IsKnownInfraDomain(domain)) return reasons;
  if (protocol == "http" && !IsOCSPOrCRLDomain(domain)) {
    reasons.emplace_back("unencrypted HTTP (MITM risk)");
  }
  if (base::IsIPAddress(domain)) {
    if (!IsCloudProviderIP(remote_ip)) {
      reasons.push_back(fmt::format("browser connecting to raw IP {} (possible C2)", remote_ip));
    }
    return reasons;
  }
  const std::string lower = base::ToLower(domain);
  const std::vector<std::string_view> labels = base::SplitKeepingEmpty(lower, '.');
  const size_t n = labels.size();
  if (n > 1) {
    std::string tld = ".";
    tld += labels.back();
    if (std::find(std::begin(kHighRiskTLDs), std::end(kHighRiskTLDs), tld) !=
        std::end(kHighRiskTLDs)) {
      reasons.push_back("high-risk TLD: " + tld);
    }
  }
  if (n > 5) {
    reasons.push_back(
        fmt::format("deep subdomain structure ({} labels, possible DNS tunneling)", n));
  }
  if (domain.size() > 100) reasons.emplace_back("unusually long domain (DNS tunneling indicator)");
  std::string_view second = n >= 2 ? labels[n - 2] : std::string_view{};
  if (second.size() > 10 && ShannonEntropy(second) > 4.0 && !IsCDNLikeSubdomain(domain)) {
    reasons.push_back(fmt::format("high-entropy domain label '{}' (possible DGA)", second));
  }
  return reasons;
}

// --- Reverse lookups --------------------------------------------------------------------------

ReverseResolver::ReverseResolver(Lookup lookup)
    : lookup_(std::move(lookup)), wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  worker_ = std::jthread([this](std::stop_token token) {
    base::NameThread("kesti-rdns");
    run(token);
  });
}

ReverseResolver::~ReverseResolver() {
  worker_.request_stop();
  if (wake_fd_ >= 0) {
    uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
  }
  worker_.join();
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void ReverseResolver::run(std::stop_token token) {
  std::unique_lock lock(mu_);
  while (!token.stop_requested()) {
    if (!cv_.wait(lock, token, [&] { return !queue_.empty(); })) return;
    std::string ip = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    auto name = lookup_(ip, Clock::now() + kTimeout, wake_fd_);
    lock.lock();
    // Only a host name stands for the address; anything else leaves the address itself.
    std::string domain = name && kernel::IsHostName(*name) ? *name : ip;
    if (domain.ends_with('.')) domain.pop_back();
    cache_[ip] = {domain.empty() ? ip : std::move(domain), Clock::now() + kTTL};
    pending_.erase(ip);
    cv_.notify_all();
  }
}

void ReverseResolver::Evict(Clock::time_point now) {
  std::lock_guard lock(mu_);
  std::erase_if(cache_, [&](const auto& e) { return e.second.expires < now; });
}

std::optional<std::string> ReverseResolver::Find(const std::string& ip) {
  std::lock_guard lock(mu_);
  auto it = cache_.find(ip);
  if (it == cache_.end()) return std::nullopt;
  return it->second.domain;
}

bool ReverseResolver::Queue(const std::string& ip) {
  std::lock_guard lock(mu_);
  if (cache_.contains(ip) || !pending_.insert(ip).second) return false;
  queue_.push_back(ip);
  cv_.notify_all();
  return true;
}

bool ReverseResolver::Idle(Clock::time_point deadline) {
  std::unique_lock lock(mu_);
  return cv_.wait_until(lock, deadline, [&] { return pending_.empty(); });
}

std::optional<std::string> ReverseLookup(const std::string& ip, const std::string& resolv_conf,
                                         ReverseResolver::Clock::time_point deadline, int wake_fd) {
  const std::string reverse = kernel::ReverseLookupName(ip);
  if (reverse.empty()) return std::nullopt;
  const auto servers = ReadResolvConf(resolv_conf);
  auto answer = AskNameServers(reverse, 12, servers, deadline, wake_fd);
  if (!answer) return std::nullopt;
  // Whoever answers for the address's reverse zone chooses its name: it is taken only when it is
  // a host name that leads back to the address.
  auto name = kernel::DecodeDnsPtrAnswer(*answer);
  if (!name || !kernel::IsHostName(*name)) return std::nullopt;
  if (name->ends_with('.')) name->pop_back();
  in6_addr want{}, got{};
  const int family = ::inet_pton(AF_INET, ip.c_str(), &want) == 1 ? AF_INET : AF_INET6;
  if (family == AF_INET6 && ::inet_pton(AF_INET6, ip.c_str(), &want) != 1) return std::nullopt;
  auto forward = AskNameServers(*name, family == AF_INET ? 1 : 28, servers, deadline, wake_fd);
  if (!forward) return std::nullopt;
  for (const auto& address : kernel::DecodeDnsAddressAnswer(*forward)) {
    got = {};
    if (::inet_pton(family, address.c_str(), &got) == 1 &&
        std::memcmp(&got, &want, family == AF_INET ? 4 : 16) == 0) {
      return name;
    }
  }
  return std::nullopt;
}

// --- The collector ----------------------------------------------------------------------------

BrowserCollector::BrowserCollector(base::Duration interval)
    : BrowserCollector(interval, Options{}) {}

BrowserCollector::BrowserCollector(base::Duration interval, Options options)
    : TickCollector(interval),
      opt_(std::move(options)),
      owners_(opt_.root),
      resolver_(opt_.lookup
                    ? opt_.lookup
                    : [conf = opt_.resolv_conf](
                          const std::string& ip, ReverseResolver::Clock::time_point deadline,
                          int wake_fd) { return ReverseLookup(ip, conf, deadline, wake_fd); }) {}

std::map<pid_t, std::string> BrowserCollector::findBrowserPIDs() const {
  std::map<pid_t, std::string> out;
  auto pids = sysinfo::ListPids(opt_.root);
  if (!pids) return out;
  for (pid_t pid : *pids) {
    auto p = sysinfo::ReadProcessStat(opt_.root, pid);
    if (!p) continue;
    if (std::string display = BrowserOf(p->name); !display.empty()) out[pid] = display;
  }
  return out;
}

base::Result<std::vector<sysinfo::Socket>> BrowserCollector::readTable() {
  if (!diag_tried_) {
    diag_tried_ = true;
    if (auto d = kernel::SockDiag::Open()) {
      diag_ = std::move(*d);
    } else {
      logger::Warnf("[browser] socket diagnostics unavailable ({}), reading /proc/net",
                    d.error().Message());
    }
  }
  if (diag_) {
    if (auto r = diag_->Read()) return r;
  }
  std::vector<sysinfo::Socket> rows;
  for (const char* proto : {"tcp", "tcp6"}) {
    auto r = sysinfo::ReadSockets(opt_.root, proto);
    if (!r) return r.error();
    rows.insert(rows.end(), r->begin(), r->end());
  }
  return rows;
}

collector::result BrowserCollector::CollectOnce(const ucef::HostInfo& host, std::stop_token) {
  std::lock_guard lock(mu_);
  resolver_.Evict();
  const auto browsers = findBrowserPIDs();
  auto m = ucef::Json::MakeRecord();
  auto event = [&](std::string summary) {
    auto ev =
        ucef::NewEvent(ucef::EventType::kNetwork, ucef::Severity::kInfo, std::move(summary), host);
    ev->anomaly_category = ucef::AnomalyCategory::kBehavioral;
    ev->details = std::move(m);
    return collector::result{ev, std::nullopt};
  };
  if (browsers.empty()) {
    m.Add("active_browsers", nullptr)
        .Add("connection_count", 0)
        .Add("http_count", 0)
        .Add("https_count", 0)
        .Add("suspicious_count", 0)
        .Add("connections", nullptr);
    return event("Browser: no browser process running");
  }
  std::vector<std::string> active;
  for (const auto& [pid, display] : browsers) {
    if (std::find(active.begin(), active.end(), display) == active.end()) active.push_back(display);
  }
  auto table = readTable();
  if (!table) return {nullptr, base::Error::Wrap("list connections", table.error())};
  std::vector<sysinfo::Socket> established;
  for (auto& s : *table) {
    if (s.protocol.starts_with("tcp") && s.state == 1 && s.remote_port != 0) {
      established.push_back(std::move(s));
    }
  }
  owners_.Refresh(established);

  auto connections = ucef::Json::MakeArray();
  int http = 0, https = 0, suspicious = 0, count = 0;
  size_t queued = 0;
  for (const auto& s : established) {
    auto b = browsers.find(owners_.Owner(s.inode));
    if (b == browsers.end()) continue;
    std::string protocol;
    if (s.remote_port == 80 || s.remote_port == 8080) {
      protocol = "http";
      ++http;
    } else if (s.remote_port == 443 || s.remote_port == 8443) {
      protocol = "https";
      ++https;
    } else {
      continue;
    }
    auto known = resolver_.Find(s.remote_ip);
    if (!known && queued < kMaxNewLookups && resolver_.Queue(s.remote_ip)) ++queued;
    const std::string domain = known ? *known : s.remote_ip;
    auto reasons = AnalyzeWebConnection(domain, s.remote_ip, protocol);
    auto c = ucef::Json::MakeRecord();
    c.Add("browser", b->second)
        .Add("browser_pid", static_cast<int32_t>(b->first))
        .Add("remote_ip", s.remote_ip)
        .Add("remote_port", static_cast<uint32_t>(s.remote_port))
        .Add("domain", domain)
        .Add("protocol", protocol)
        .Add("timestamp", base::FormatRFC3339Nano(base::Time::clock::now()));
    if (!reasons.empty()) {
      c.Add("suspicious", true).Add("suspicious_reasons", reasons);
      ++suspicious;
    }
    connections.Push(std::move(c));
    ++count;
  }
  m.Add("active_browsers", active)
      .Add("connection_count", count)
      .Add("http_count", http)
      .Add("https_count", https)
      .Add("suspicious_count", suspicious)
      .Add("connections", std::move(connections));
  if (suspicious >= 1) {
    return event(fmt::format("Browser: {} connections, {} à examiner", count, suspicious));
  }
  return event(fmt::format("Browser: {} connections ({} HTTPS, {} HTTP)", count, https, http));
}

}  // namespace kesti::collectors
