// "dnssecurity": data smuggled out through DNS names. Each cycle takes the names the host asked
// for since the previous one - heard on the wire by the DNS capture, or (without CAP_NET_RAW) from
// the UDP sockets talking to port 53 - and the queries a local dnsmasq logged, read from the
// system log incrementally. Each name's subdomain part is scored for randomness, length and
// encoding alphabets (the capture scores each name as it is heard and keeps the suspicious ones
// apart), and recorded in the behavioural profile. One event per cycle, with the names that were
// not analysed counted: past the bounds, dropped by the socket's queue, or queries that other
// hosts sent to this one.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "collector/collector.h"
#include "kernel/dns_capture.h"
#include "logsource/followed.h"
#include "profile/profile.h"

namespace kesti::collectors {

// Shannon entropy over the letters and digits of s, each occurrence divided by the byte length.
double ShannonEntropy(std::string_view s);
// No 0, 1, 8 or 9 in s (the letters and digits of base32), and s is not empty.
bool IsBase32Like(std::string_view s);

struct DNSQuery {
  std::string domain;
  double entropy = 0;
  int subdomain_length = 0;
  std::vector<std::string> reasons;
  bool is_new = false;
  bool Suspicious() const { return !reasons.empty(); }
  ucef::Json ToJson() const;
};
DNSQuery AnalyzeDomain(std::string_view name);

// The query lines of a dnsmasq resolver are read from the system log as it grows, a line over
// 8 KiB skipped, the first reading taking the last MiB.
using DnsmasqLog = logsource::FollowedFile;

// The queried name of a dnsmasq log line ("... dnsmasq[812]: query[A] example.test from ..."),
// or empty.
std::string DnsmasqQueryName(std::string_view line);
// The peer addresses of `ss -u -n dst :53` output (with or without its Netid column).
std::vector<std::string> ParseSsResolvers(std::string_view out);

class DNSSecurityCollector : public collector::TickCollector {
 public:
  struct Options {
    bool capture = true;  // hear the queries on the wire (else `ss` as the Part says)
    std::string syslog = "/var/log/syslog";
    std::string ss = "ss";
  };
  DNSSecurityCollector(base::Duration interval, std::shared_ptr<profile::Profile> prof);
  DNSSecurityCollector(base::Duration interval, std::shared_ptr<profile::Profile> prof,
                       Options options);
  ~DNSSecurityCollector() override;
  std::string_view Name() const override { return "dnssecurity"; }

  // Starts the capture and says which source is in use.
  void Begin(const ucef::HostInfo& host, collector::EventSink& out) override;
  collector::result CollectOnce(const ucef::HostInfo& host, std::stop_token token = {}) override;

 private:
  void open();
  const std::shared_ptr<profile::Profile> prof_;
  const Options opt_;
  std::mutex mu_;  // the whole cycle
  bool opened_ = false;
  std::unique_ptr<kernel::DnsCapture> capture_;
  DnsmasqLog dnsmasq_;
};

}  // namespace kesti::collectors
