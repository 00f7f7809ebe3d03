#include "collectors/network/websecurity.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <memory>
#include <unordered_set>

#include "base/text.h"
#include "base/thread.h"
#include "cmdutil/cmdutil.h"
#include "logger/logger.h"
#include "sysinfo/socket_owners.h"
#include "sysinfo/sysinfo.h"

namespace kesti::collectors {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kWeakCipherMarkers[] = {"RC4", "DES", "3DES", "NULL", "EXPORT", "ANON"};
// What one certificate may put into the event: the names a server sends are its own choice.
constexpr size_t kMaxSans = 32;
constexpr size_t kMaxNameBytes = 256;
constexpr auto kNetstatTimeout = 10s;

struct Metrics {
  int checked = 0, valid = 0, invalid = 0, expired = 0, self_signed = 0, weak = 0, mismatch = 0;
  bool expiring = false;  // a result not expired within 30 days of its end (failures included)
};

Metrics metricsOf(const std::vector<CertInfo>& results) {
  Metrics m;
  for (const auto& r : results) {
    ++m.checked;
    if (!r.valid || r.self_signed || r.expired || r.domain_mismatch || r.weak_cipher) {
      ++m.invalid;
    } else {
      ++m.valid;
    }
    m.expired += r.expired ? 1 : 0;
    m.self_signed += r.self_signed ? 1 : 0;
    m.weak += r.weak_cipher ? 1 : 0;
    m.mismatch += r.domain_mismatch ? 1 : 0;
    if (!r.expired && r.expires_in_days < 30) m.expiring = true;
  }
  return m;
}

std::string bounded(const unsigned char* data, int len) {
  if (!data || len <= 0) return "";
  return std::string(reinterpret_cast<const char*>(data),
                     std::min(static_cast<size_t>(len), kMaxNameBytes));
}

std::string commonName(const X509_NAME* name) {
  int i = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (i < 0) return "";
  const ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
  unsigned char* utf8 = nullptr;
  int len = ASN1_STRING_to_UTF8(&utf8, s);
  std::string out = bounded(utf8, len);
  OPENSSL_free(utf8);
  return out;
}

// The certificate's DNS and IP names.
void altNames(X509* cert, std::vector<std::string>& dns, std::vector<std::string>& ips) {
  auto* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (!names) return;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
    if (n->type == GEN_DNS) {
      dns.push_back(bounded(ASN1_STRING_get0_data(n->d.dNSName), ASN1_STRING_length(n->d.dNSName)));
    } else if (n->type == GEN_IPADD) {
      const int len = ASN1_STRING_length(n->d.iPAddress);
      char text[INET6_ADDRSTRLEN] = {};
      const unsigned char* raw = ASN1_STRING_get0_data(n->d.iPAddress);
      if ((len == 4 && ::inet_ntop(AF_INET, raw, text, sizeof text)) ||
          (len == 16 && ::inet_ntop(AF_INET6, raw, text, sizeof text))) {
        ips.emplace_back(text);
      }
    }
  }
  GENERAL_NAMES_free(names);
}

// Why cert does not name host, or empty when it does.
std::string mismatch(X509* cert, const std::string& host, const std::vector<std::string>& dns,
                     const std::vector<std::string>& ips) {
  if (base::IsIPAddress(host)) {
    if (X509_check_ip_asc(cert, host.c_str(), 0) == 1) return "";
    if (ips.empty()) {
      return "x509: cannot validate certificate for " + host +
             " because it doesn't contain any IP SANs";
    }
    return fmt::format("x509: certificate is valid for {}, not {}", fmt::join(ips, ", "), host);
  }
  if (X509_check_host(cert, host.data(), host.size(), 0, nullptr) == 1) return "";
  if (dns.empty()) {
    return "x509: certificate relies on legacy Common Name field, use SANs instead";
  }
  return fmt::format("x509: certificate is valid for {}, not {}", fmt::join(dns, ", "), host);
}

// Waits for events on fd until deadline; 1 ready, 0 timed out, -1 woken by wake_fd.
int waitFor(int fd, short events, Clock::time_point deadline, int wake_fd) {
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return 0;
    pollfd p[2] = {{fd, events, 0}, {wake_fd, POLLIN, 0}};
    int n = ::poll(p, wake_fd >= 0 ? 2 : 1, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;
    if (wake_fd >= 0 && p[1].revents != 0) return -1;
    return 1;
  }
}

SSL_CTX* clientContext() {
  static SSL_CTX* ctx = [] {
    SSL_CTX* c = SSL_CTX_new(TLS_client_method());
    // The checks made on the certificate replace the library's verification.
    if (c) SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
    return c;
  }();
  return ctx;
}

std::string tlsError(SSL* ssl, int rc) {
  int err = SSL_get_error(ssl, rc);
  if (unsigned long e = ERR_peek_last_error(); e != 0) {
    const char* reason = ERR_reason_error_string(e);
    return std::string("tls: ") + (reason ? reason : "handshake failure");
  }
  if (err == SSL_ERROR_SYSCALL && errno != 0) return std::string("tls: ") + std::strerror(errno);
  return "tls: connection closed during the handshake";
}

// Fills c from an established session.
void examine(SSL* ssl, CertInfo& c) {
  X509* leaf = SSL_get0_peer_certificate(ssl);
  if (!leaf) {
    c.anomalies.emplace_back("no peer certificates presented");
    return;
  }
  c.subject = commonName(X509_get_subject_name(leaf));
  c.issuer = commonName(X509_get_issuer_name(leaf));
  std::vector<std::string> dns, ips;
  altNames(leaf, dns, ips);
  c.sans.assign(dns.begin(), dns.begin() + static_cast<long>(std::min(dns.size(), kMaxSans)));

  std::tm end{};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(leaf), &end) == 1) {
    const auto not_after = std::chrono::system_clock::from_time_t(::timegm(&end));
    const auto left = not_after - std::chrono::system_clock::now();
    c.expires_in_days =
        static_cast<int>(std::trunc(std::chrono::duration<double>(left).count() / (24.0 * 3600.0)));
    c.expired = left < std::chrono::seconds(0);
    if (c.expired) {
      char date[16];
      std::strftime(date, sizeof date, "%Y-%m-%d", &end);
      c.anomalies.push_back(std::string("certificate expired on ") + date);
    } else if (c.expires_in_days < 30) {
      c.anomalies.push_back(fmt::format("certificate expires in {} day(s)", c.expires_in_days));
    }
  }
  STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl);
  if (chain && sk_X509_num(chain) == 1 && X509_verify(leaf, X509_get0_pubkey(leaf)) == 1) {
    c.self_signed = true;
    c.anomalies.emplace_back("certificate is self-signed (no CA chain)");
  }
  if (std::string why = mismatch(leaf, c.host, dns, ips); !why.empty()) {
    c.domain_mismatch = true;
    c.anomalies.push_back("domain mismatch: " + why);
  }
  const int version = SSL_version(ssl);
  c.tls_version = WebSecTLSVersionString(version);
  if (version <= 0x0302) {
    c.weak_cipher = true;
    c.anomalies.push_back("outdated TLS version: " + c.tls_version);
  }
  if (const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl)) {
    const char* name = SSL_CIPHER_standard_name(cipher);
    c.cipher_suite = name ? name : SSL_CIPHER_get_name(cipher);
  }
  if (WebSecIsWeakCipher(c.cipher_suite)) {
    c.weak_cipher = true;
    c.anomalies.push_back("weak cipher suite: " + c.cipher_suite);
  }
  c.valid = !c.expired && !c.self_signed && !c.domain_mismatch && !c.weak_cipher;
}

}  // namespace

ucef::Json CertInfo::ToJson() const {
  auto j = ucef::Json::MakeRecord();
  j.Add("host", host)
      .Add("ip", ip)
      .Add("valid", valid)
      .Add("self_signed", self_signed)
      .Add("expired", expired)
      .Add("expires_in_days", expires_in_days)
      .Add("issuer", issuer)
      .Add("subject", subject)
      .Add("sans", sans)
      .Add("tls_version", tls_version)
      .Add("cipher_suite", cipher_suite)
      .Add("domain_mismatch", domain_mismatch)
      .Add("weak_cipher", weak_cipher);
  if (!anomalies.empty()) j.Add("anomalies", anomalies);
  return j;
}

std::string WebSecTLSVersionString(int version) {
  switch (version) {
    case 0x0301:
      return "TLS 1.0 (old)";
    case 0x0302:
      return "TLS 1.1 (old)";
    case 0x0303:
      return "TLS 1.2";
    case 0x0304:
      return "TLS 1.3";
    default:
      return fmt::format("unknown (0x{:04X})", version);
  }
}

bool WebSecIsWeakCipher(std::string_view name) {
  const std::string upper = base::ToUpper(name);
  return std::any_of(std::begin(kWeakCipherMarkers), std::end(kWeakCipherMarkers),
                     [&](const char* m) { return upper.find(m) != std::string::npos; });
}

std::vector<std::string> WebSecParseNetstatOutput(std::string_view out) {
  std::vector<std::string> peers;
  for (std::string_view line : base::SplitTrimmed(out, '\n')) {
    if (base::ToUpper(line).find("ESTABLISHED") == std::string::npos) continue;
    if (line.find(".443 ") == std::string_view::npos &&
        line.find(":443 ") == std::string_view::npos && !line.ends_with(".443") &&
        !line.ends_with(":443")) {
      continue;
    }
    for (std::string_view f : base::Fields(line)) {
      if (f.find(".443") == std::string_view::npos && f.find(":443") == std::string_view::npos) {
        continue;
      }
      std::string_view addr =
          f.ends_with(".443") ? f.substr(0, f.rfind('.')) : f.substr(0, f.rfind(':'));
      while (addr.starts_with('[')) addr.remove_prefix(1);
      while (addr.ends_with(']')) addr.remove_suffix(1);
      if (!addr.empty() && addr != "0.0.0.0" && addr != "*" && addr != "::") {
        peers.emplace_back(addr);
      }
      break;
    }
  }
  return peers;
}

CertInfo CheckTLS(const std::string& host, const std::string& ip, const TLSCheckOptions& o) {
  CertInfo c;
  c.host = host;
  c.ip = ip;
  const std::string target = ip.find(':') != std::string::npos ? fmt::format("[{}]:{}", ip, o.port)
                                                               : fmt::format("{}:{}", ip, o.port);
  auto failed = [&](const std::string& why) {
    c.anomalies.push_back("TLS dial failed: " + why);
    return c;
  };
  sockaddr_storage ss{};
  socklen_t len = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (::inet_pton(AF_INET, ip.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(o.port));
    len = sizeof *v4;
  } else if (::inet_pton(AF_INET6, ip.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(o.port));
    len = sizeof *v6;
  } else {
    return failed("dial tcp " + target + ": not an address");
  }
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return failed("dial tcp " + target + ": " + std::strerror(errno));
  std::unique_ptr<int, void (*)(int*)> closer(&fd, [](int* f) { ::close(*f); });

  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    if (errno != EINPROGRESS) return failed("dial tcp " + target + ": " + std::strerror(errno));
    int w = waitFor(fd, POLLOUT, Clock::now() + o.connect_timeout, o.wake_fd);
    if (w < 0) return failed("dial tcp " + target + ": operation was canceled");
    if (w == 0) return failed("dial tcp " + target + ": i/o timeout");
    int err = 0;
    socklen_t elen = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen);
    if (err != 0) return failed("dial tcp " + target + ": " + std::strerror(err));
  }

  SSL_CTX* ctx = clientContext();
  if (!ctx) return failed("tls: no client context");
  // A server that closes its end makes the library's next write raise SIGPIPE.
  base::SigpipeGuard no_sigpipe;
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx), SSL_free);
  if (!ssl || SSL_set_fd(ssl.get(), fd) != 1) return failed("tls: no session");
  // A server name is sent only when it is a name, never an address.
  if (!base::IsIPAddress(host)) SSL_set_tlsext_host_name(ssl.get(), host.c_str());
  ERR_clear_error();
  const auto deadline = Clock::now() + o.handshake_timeout;
  for (;;) {
    errno = 0;
    int rc = SSL_connect(ssl.get());
    if (rc == 1) break;
    int err = SSL_get_error(ssl.get(), rc);
    short want = err == SSL_ERROR_WANT_READ ? POLLIN : err == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
    if (want == 0) {
      std::string why = tlsError(ssl.get(), rc);
      ERR_clear_error();
      return failed(why);
    }
    int w = waitFor(fd, want, deadline, o.wake_fd);
    if (w < 0) return failed("tls: handshake canceled");
    if (w == 0) return failed("tls: handshake timeout");
  }
  examine(ssl.get(), c);
  SSL_shutdown(ssl.get());  // one close alert, not waited for
  ERR_clear_error();
  return c;
}

std::pair<ucef::Severity, std::string> ClassifyWebSecurity(const std::vector<CertInfo>& results) {
  const Metrics m = metricsOf(results);
  if (m.expired > 0) {
    std::string s = fmt::format("TLS: {} certificat(s) expiré(s) sur connexion active", m.expired);
    if (m.mismatch >= 1) s += fmt::format(" + {} mismatch(es)", m.mismatch);
    return {ucef::Severity::kHigh, s};
  }
  if (m.mismatch >= 1 || m.self_signed >= 1 || m.weak >= 1) {
    std::vector<std::string> parts;
    if (m.mismatch >= 1) parts.push_back(fmt::format("{} mismatch(es) de domaine", m.mismatch));
    if (m.self_signed >= 1) {
      parts.push_back(fmt::format("{} cert(s) auto-signé(s)", m.self_signed));
    }
    if (m.weak >= 1) parts.push_back(fmt::format("{} chiffrement(s) faible(s)", m.weak));
    return {ucef::Severity::kMedium, fmt::format("TLS à examiner : {}", fmt::join(parts, ", "))};
  }
  if (m.expiring || m.invalid > 2) {
    return {ucef::Severity::kMedium,
            fmt::format("TLS MEDIUM: {} invalid cert(s), some expiring soon", m.invalid)};
  }
  return {ucef::Severity::kInfo, fmt::format("TLS OK: {}/{} certs valid", m.valid, m.checked)};
}

WebSecurityCollector::WebSecurityCollector(base::Duration interval)
    : WebSecurityCollector(interval, Options{}) {}

WebSecurityCollector::WebSecurityCollector(base::Duration interval, Options options)
    : interval_(interval), opt_(std::move(options)) {}

std::vector<std::string> WebSecurityCollector::DiscoverHTTPSHosts(std::stop_token token) {
  std::vector<std::string> found;
  if (!diag_tried_ && (opt_.root.empty() || opt_.root == "/")) {
    diag_tried_ = true;
    if (auto d = kernel::SockDiag::Open()) diag_ = std::move(*d);
  }
  constexpr uint32_t kEstablished = 1U << 1;
  // The kernel's table, else the text one (another root, or no socket diagnostics).
  base::Result<std::vector<sysinfo::Socket>> rows = base::Error("no socket diagnostics");
  if (diag_) rows = diag_->Read(AF_INET, IPPROTO_TCP, kEstablished, 443);
  if (!rows) rows = sysinfo::ReadSockets(opt_.root, "tcp");
  if (rows) {
    std::unordered_set<uint64_t> own;
    if (opt_.self > 0) {
      for (uint64_t inode : sysinfo::SocketInodesOf("/", opt_.self)) own.insert(inode);
    }
    for (const auto& s : *rows) {
      if (s.state == 1 && s.remote_port == 443 && !own.contains(s.inode)) {
        found.push_back(s.remote_ip);
      }
    }
  } else {
    cmdutil::Options o;
    o.timeout = kNetstatTimeout;
    o.search_path = std::string(cmdutil::kSystemPath);
    auto out = cmdutil::CommandContext(token, {opt_.netstat, "-an"}, o);
    if (!out || !out->Success()) out = cmdutil::CommandContext(token, {opt_.netstat, "-ano"}, o);
    if (out) found = WebSecParseNetstatOutput(out->out);
  }
  std::vector<std::string> distinct;
  std::unordered_set<std::string> seen;
  for (auto& ip : found) {
    if (!ip.empty() && seen.insert(ip).second) distinct.push_back(std::move(ip));
  }
  return distinct;
}

ucef::EventPtr WebSecurityCollector::RunInspection(const ucef::HostInfo& host,
                                                   std::stop_token token, int wake_fd) {
  const auto peers = DiscoverHTTPSHosts(token);
  std::vector<std::string> due;
  {
    std::lock_guard lock(mu_);
    const auto now = opt_.now();
    // An address selected longer ago than the delay is due again: it need not be kept.
    std::erase_if(checked_, [&](const auto& e) { return now - e.second > kReinspectAfter; });
    for (const auto& ip : peers) {
      if (due.size() == kMaxPerInspection) break;
      if (checked_.try_emplace(ip, now).second) due.push_back(ip);
    }
  }
  TLSCheckOptions tls = opt_.tls;
  tls.wake_fd = wake_fd;
  std::vector<CertInfo> results;
  for (const auto& ip : due) {
    CertInfo r = CheckTLS(ip, ip, tls);
    if (token.stop_requested()) {
      // Not inspected: the stop cut it short. It is due again at the next start.
      std::lock_guard lock(mu_);
      checked_.erase(ip);
      break;
    }
    results.push_back(std::move(r));
  }
  if (results.empty()) return nullptr;

  const Metrics m = metricsOf(results);
  auto [severity, summary] = ClassifyWebSecurity(results);
  auto list = ucef::Json::MakeArray();
  for (const auto& r : results) list.Push(r.ToJson());
  auto d = ucef::Json::MakeRecord();
  d.Add("checked_hosts", m.checked)
      .Add("valid_certs", m.valid)
      .Add("invalid_certs", m.invalid)
      .Add("expired_certs", m.expired)
      .Add("self_signed_certs", m.self_signed)
      .Add("weak_ciphers", m.weak)
      .Add("cert_results", std::move(list));
  auto ev = ucef::NewEvent(ucef::EventType::kNetwork, severity, std::move(summary), host);
  ev->anomaly_category = ucef::AnomalyCategory::kBehavioral;
  ev->details = std::move(d);
  for (const auto& r : results) {
    if (!r.anomalies.empty()) ev->subjects.push_back(r.ip + "\x1f" + r.host);
  }
  return ev;
}

void WebSecurityCollector::Collect(std::stop_token token, ucef::HostInfo host,
                                   collector::EventSink out) {
  const bool ran = base::WithStopFd(token, [&](int wake_fd) {
    while (!token.stop_requested()) {
      if (waitFor(wake_fd, POLLIN, Clock::now() + interval_, -1) != 0) break;
      auto ev = RunInspection(host, token, wake_fd);
      if (ev && out.TrySend(std::move(ev)) != base::SendStatus::kOk) {
        logger::Warnf("[websecurity] output channel full, dropping event");
      }
    }
  });
  if (!ran) logger::Warnf("[websecurity] eventfd: {}", std::strerror(errno));
}

}  // namespace kesti::collectors
