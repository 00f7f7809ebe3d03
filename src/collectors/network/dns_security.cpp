#include "collectors/network/dns_security.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>
#include <unordered_set>

#include "base/loss.h"
#include "base/text.h"
#include "cmdutil/cmdutil.h"
#include "logger/logger.h"

namespace kesti::collectors {

namespace {

using namespace std::chrono_literals;

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

double ShannonEntropy(std::string_view s) {
  if (s.empty()) return 0;
  std::map<uint32_t, int> counts;
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (std::isalnum(c)) ++counts[c];
      ++i;
      continue;
    }
    // A code point beyond ASCII: in a name, a letter of another script.
    size_t len = (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 1;
    uint32_t cp = c;
    for (size_t k = 1; k < len && i + k < s.size(); ++k) {
      cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
    }
    ++counts[cp | 0x80000000u];
    i += len;
  }
  double h = 0;
  const double n = static_cast<double>(s.size());
  for (const auto& [c, k] : counts) {
    double p = k / n;
    h -= p * std::log2(p);
  }
  return h;
}

bool IsBase32Like(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c == '0' || c == '1' || c == '8' || c == '9') return false;
  }
  return true;
}

ucef::Json DNSQuery::ToJson() const {
  auto j = ucef::Json::MakeRecord();
  j.Add("domain", domain)
      .Add("entropy", entropy)
      .Add("subdomain_length", subdomain_length)
      .Add("suspicious", Suspicious());
  if (!reasons.empty()) j.Add("reason", fmt::format("{}", fmt::join(reasons, "; ")));
  if (is_new) j.Add("is_new", true);
  return j;
}

DNSQuery AnalyzeDomain(std::string_view name) {
  DNSQuery q;
  q.domain = std::string(name);
  const std::string lower = base::ToLower(name);
  const std::vector<std::string_view> labels = base::SplitKeepingEmpty(lower, '.');
  std::string sub;
  if (labels.size() > 2) {
    for (size_t i = 0; i + 2 < labels.size(); ++i) {
      if (i > 0) sub += '.';
      sub += labels[i];
    }
  } else {
    sub = std::string(labels[0]);
  }
  if (!sub.empty()) {
    q.entropy = ShannonEntropy(sub);
    q.subdomain_length = static_cast<int>(sub.size());
  } else {
    q.entropy = ShannonEntropy(name);
    q.subdomain_length = static_cast<int>(name.size());
  }
  if (q.entropy > 3.5) {
    q.reasons.push_back(
        fmt::format("high entropy ({:.2f} > 3.5, possible encoded data)", q.entropy));
  }
  if (q.subdomain_length > 40) {
    q.reasons.push_back(fmt::format("very long subdomain ({} chars > 40)", q.subdomain_length));
  }
  if (!sub.empty() && std::all_of(sub.begin(), sub.end(), isHex)) {
    q.reasons.push_back("subdomain is pure hex (possible base16-encoded data)");
  }
  if (!sub.empty() && IsBase32Like(sub) && q.entropy > 3.0) {
    q.reasons.push_back("subdomain matches base32 character set with high entropy");
  }
  return q;
}

std::string DnsmasqQueryName(std::string_view line) {
  if (base::ToLower(line).find("dnsmasq") == std::string::npos) return "";
  size_t at = line.find("query[");
  if (at == std::string_view::npos) return "";
  auto rest = line.substr(at);
  size_t sp = rest.find_first_of(" \t");
  if (sp == std::string_view::npos) return "";
  rest = rest.substr(sp);
  size_t b = rest.find_first_not_of(" \t");
  if (b == std::string_view::npos) return "";
  rest = rest.substr(b);
  return std::string(rest.substr(0, rest.find_first_of(" \t\r")));
}

std::vector<std::string> ParseSsResolvers(std::string_view out) {
  std::vector<std::string> names;
  for (const auto& line : base::SplitTrimmed(out, '\n')) {
    auto f = base::Fields(line);
    // State, Recv-Q, Send-Q, local and peer address; a Netid column first when ss prints one.
    size_t at = !f.empty() && (f[0] == "udp" || f[0] == "tcp") ? 5 : 4;
    if (f.size() <= at || !f[at].ends_with(":53")) continue;
    std::string_view peer = f[at].substr(0, f[at].size() - 3);
    while (!peer.empty() && (peer.front() == '[' || peer.front() == ']')) peer.remove_prefix(1);
    while (!peer.empty() && (peer.back() == '[' || peer.back() == ']')) peer.remove_suffix(1);
    if (!peer.empty()) names.emplace_back(peer);
  }
  return names;
}

DNSSecurityCollector::DNSSecurityCollector(base::Duration interval,
                                           std::shared_ptr<profile::Profile> prof)
    : DNSSecurityCollector(interval, std::move(prof), Options{}) {}

DNSSecurityCollector::DNSSecurityCollector(base::Duration interval,
                                           std::shared_ptr<profile::Profile> prof, Options options)
    : TickCollector(interval),
      prof_(std::move(prof)),
      opt_(std::move(options)),
      dnsmasq_(opt_.syslog) {}

DNSSecurityCollector::~DNSSecurityCollector() = default;

void DNSSecurityCollector::Begin(const ucef::HostInfo&, collector::EventSink&) {
  std::lock_guard lock(mu_);
  open();
}

void DNSSecurityCollector::open() {
  if (opened_) return;
  opened_ = true;
  SetSource("ss polling, dnsmasq log");
  if (!opt_.capture) {
    logger::Printf("[dnssecurity] names from ss and the dnsmasq log");
    return;
  }
  // Each name is judged as it is heard: a flood of harmless names never pushes out a suspicious
  // one.
  if (auto c = kernel::DnsCapture::Start(
          [](std::string_view name) { return AnalyzeDomain(name).Suspicious(); })) {
    capture_ = std::move(*c);
    SetSource("packet socket, dnsmasq log");
    logger::Printf("[dnssecurity] names from the DNS capture (packet socket) and the dnsmasq log");
  } else {
    logger::Warnf("[dnssecurity] names from ss and the dnsmasq log (DNS capture: {})",
                  c.error().Message());
  }
}

collector::result DNSSecurityCollector::CollectOnce(const ucef::HostInfo& host,
                                                    std::stop_token token) {
  std::lock_guard lock(mu_);
  open();
  std::vector<std::string> names;
  std::unordered_set<std::string> taken;
  auto add = [&](std::string name) {
    if (!name.empty() && taken.insert(name).second) names.push_back(std::move(name));
  };
  kernel::DnsCapture::Taken t;
  if (capture_) {
    t = capture_->Take();
    for (auto& n : t.names) add(std::move(n));
    base::Losses().Add("kernel_overflow", "dnssecurity", t.socket_drops);
    base::Losses().Add("list_cut", "dnssecurity", t.suspicious_dropped, t.suspicious_dropped);
    if (t.socket_drops > 0 || t.suspicious_dropped > 0) {
      logger::Printf(
          "[dnssecurity] requêtes non analysées : {} perdue(s) par le socket de "
          "capture, {} nom(s) suspect(s) au-delà de la limite de {}",
          t.socket_drops, t.suspicious_dropped, kernel::DnsCapture::kMaxSuspicious);
    }
  } else {
    cmdutil::Options o;
    o.timeout = 3s;
    o.search_path = std::string(cmdutil::kSystemPath);
    auto out = cmdutil::CommandContext(token, {opt_.ss, "-u", "-n", "dst", ":53"}, o);
    if (out) {
      for (auto& n : ParseSsResolvers(out->out)) add(std::move(n));
    }
  }
  dnsmasq_.Read([&](std::string_view line) {
    if (line.find("query[") != std::string_view::npos) add(DnsmasqQueryName(line));
  });

  int suspicious = 0, high_entropy = 0, long_sub = 0, fresh = 0, max_len = 0;
  double sum_entropy = 0, max_entropy = 0, sum_len = 0;
  auto list = ucef::Json::MakeArray();
  std::vector<std::string> flagged;
  for (const auto& name : names) {
    DNSQuery q = AnalyzeDomain(name);
    if (prof_ && prof_->Observe("domain", base::ToLower(name)).IsNew) {
      q.is_new = true;
      ++fresh;
    }
    max_entropy = std::max(max_entropy, q.entropy);
    max_len = std::max(max_len, q.subdomain_length);
    sum_entropy += q.entropy;
    sum_len += q.subdomain_length;
    if (!q.Suspicious()) continue;
    ++suspicious;
    high_entropy += q.entropy > 3.5;
    long_sub += q.subdomain_length > 40;
    flagged.push_back(base::ToLower(name));
    list.Push(q.ToJson());
  }
  const auto count = static_cast<int>(names.size());
  const double avg_entropy = count ? sum_entropy / count : 0;
  auto m = ucef::Json::MakeRecord();
  m.Add("analyzed_domains", count)
      .Add("unique_domains", count)
      .Add("avg_entropy", avg_entropy)
      .Add("max_entropy", max_entropy)
      .Add("avg_subdomain_length", count ? sum_len / count : 0.0)
      .Add("max_subdomain_length", max_len)
      .Add("suspicious_count", suspicious)
      .Add("high_entropy_count", high_entropy)
      .Add("long_subdomain_count", long_sub)
      .Add("new_domain_count", fresh);
  if (suspicious > 0) m.Add("suspicious_domains", std::move(list));
  auto count_if = [&m](const char* key, uint64_t n) {
    if (n > 0) m.Add(key, static_cast<unsigned long long>(n));
  };
  count_if("dropped_names", t.dropped);
  count_if("dropped_suspicious_names", t.suspicious_dropped);
  count_if("socket_dropped_packets", t.socket_drops);
  count_if("malformed_queries", t.malformed);
  count_if("received_queries", t.received);

  auto ev = ucef::NewEvent(
      ucef::EventType::kNetwork, suspicious > 0 ? ucef::Severity::kHigh : ucef::Severity::kInfo,
      suspicious > 0
          ? fmt::format("DNS exfiltration: {} domaine(s) suspect(s) (entropie élevée: {}, "
                        "sous-domaine long: {})",
                        suspicious, high_entropy, long_sub)
          : fmt::format("DNS: {} domaine(s) analysé(s), entropie moy {:.2f} / max {:.2f} — RAS",
                        count, avg_entropy, max_entropy),
      host);
  ev->anomaly_category = ucef::AnomalyCategory::kBehavioral;
  ev->details = std::move(m);
  ev->subjects = std::move(flagged);
  return {ev, std::nullopt};
}

}  // namespace kesti::collectors
