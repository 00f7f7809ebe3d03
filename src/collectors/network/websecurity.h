// "websecurity": the TLS posture of the HTTPS servers the host talks to. On its own timer it finds
// the IPv4 peers of established TCP connections to port 443 (the kernel's socket diagnostics
// filter them, so that a host with many sockets costs no more per socket), and opens a TLS
// connection of its own to each one not inspected in the last five minutes (at most 20 per
// inspection, the rest wait for the next one): the server's certificate (expiry, self-signature,
// whether it names the address), the protocol version and the cipher suite. Only the handshake is
// made, never application data; the connect and the handshake each have a deadline and the stop
// cancels either. The agent's own connections (its broker's among them) are never inspected.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "collector/collector.h"
#include "kernel/sock_diag.h"

namespace kesti::collectors {

struct CertInfo {
  std::string host, ip;
  bool valid = false;
  bool self_signed = false;
  bool expired = false;
  int expires_in_days = 0;
  std::string issuer, subject;
  std::vector<std::string> sans;
  std::string tls_version, cipher_suite;
  bool domain_mismatch = false;
  bool weak_cipher = false;
  std::vector<std::string> anomalies;

  ucef::Json ToJson() const;
};

// "TLS 1.2", "TLS 1.0 (old)", "unknown (0x0300)"...
std::string WebSecTLSVersionString(int version);
bool WebSecIsWeakCipher(std::string_view name);
// The peers of `netstat -an` output on port 443.
std::vector<std::string> WebSecParseNetstatOutput(std::string_view out);

struct TLSCheckOptions {
  int port = 443;
  std::chrono::milliseconds connect_timeout{5000};
  std::chrono::milliseconds handshake_timeout{5000};  // after the connect's
  int wake_fd = -1;                                   // readable: give up at once
};
// One TLS client handshake with ip, server name host, without certificate verification: what the
// certificate and the session show.
CertInfo CheckTLS(const std::string& host, const std::string& ip, const TLSCheckOptions& options);

// Severity and summary of one inspection's results.
std::pair<ucef::Severity, std::string> ClassifyWebSecurity(const std::vector<CertInfo>& results);

class WebSecurityCollector : public collector::Collector {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t kMaxPerInspection = 20;
  static constexpr auto kReinspectAfter = std::chrono::seconds(300);

  struct Options {
    std::string root = "/";   // where /proc/net/tcp is read when not this host's own
    pid_t self = ::getpid();  // whose connections are never inspected (-1: none)
    TLSCheckOptions tls = {};
    std::string netstat = "netstat";
    std::function<Clock::time_point()> now = Clock::now;
  };

  explicit WebSecurityCollector(base::Duration interval);
  WebSecurityCollector(base::Duration interval, Options options);
  std::string_view Name() const override { return "websecurity"; }
  // An inspection every interval, the first one interval after the start.
  void Collect(std::stop_token token, ucef::HostInfo host, collector::EventSink out) override;

  // One inspection: its event, or none when no peer is due. wake_fd (when >= 0) cancels it.
  ucef::EventPtr RunInspection(const ucef::HostInfo& host, std::stop_token token = {},
                               int wake_fd = -1);
  // The distinct peers now, first seen first, without the agent's own connections.
  std::vector<std::string> DiscoverHTTPSHosts(std::stop_token token = {});

 private:
  const base::Duration interval_;
  const Options opt_;
  std::mutex mu_;  // guards checked_
  std::map<std::string, Clock::time_point> checked_;
  std::unique_ptr<kernel::SockDiag> diag_;  // opened at the first search, on this host's root
  bool diag_tried_ = false;
};

}  // namespace kesti::collectors
