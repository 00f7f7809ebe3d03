// Certificates made for the tests, and TLS servers on addresses of the test's own namespace that
// present them: each server only handshakes (it never reads or writes data), and a client that
// never starts its handshake just waits.
#pragma once

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/thread.h"
#include "testutil.h"

namespace kesti::testing {

struct TestCert {
  std::shared_ptr<EVP_PKEY> key;
  std::shared_ptr<X509> cert;
};

struct CertRequest {
  std::string cn = {};
  std::vector<std::string> dns = {}, ips = {};  // subject alternative names
  long not_before = -3600;                      // seconds from now
  long not_after = 365L * 86400;
  bool ca = false;
};

// A certificate as req asks, signed by issuer, or by its own key when issuer is null.
inline TestCert MakeCert(const CertRequest& req, const TestCert* issuer = nullptr) {
  TestCert out;
  out.key.reset(EVP_EC_gen("P-256"), EVP_PKEY_free);
  out.cert.reset(X509_new(), X509_free);
  X509* x = out.cert.get();
  X509_set_version(x, 2);
  static long serial = 1;
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
  X509_gmtime_adj(X509_getm_notBefore(x), req.not_before);
  X509_gmtime_adj(X509_getm_notAfter(x), req.not_after);
  X509_set_pubkey(x, out.key.get());
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(req.cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer->cert.get()) : name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer ? issuer->cert.get() : x, x, nullptr, nullptr, 0);
  auto add = [&](int nid, const std::string& value) {
    if (X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str())) {
      X509_add_ext(x, e, -1);
      X509_EXTENSION_free(e);
    }
  };
  add(NID_basic_constraints, req.ca ? "critical,CA:TRUE" : "CA:FALSE");
  std::string sans;
  for (const auto& d : req.dns) sans += (sans.empty() ? "DNS:" : ",DNS:") + d;
  for (const auto& i : req.ips) sans += (sans.empty() ? "IP:" : ",IP:") + i;
  if (!sans.empty()) add(NID_subject_alt_name, sans);
  X509_sign(x, issuer ? issuer->key.get() : out.key.get(), EVP_sha256());
  return out;
}

class TlsPeer {
 public:
  struct Site {
    std::string ip = {};
    uint16_t port = 443;
    TestCert cert = {};
    int max_version = 0;  // e.g. TLS1_1_VERSION; 0: the library's own
  };

  explicit TlsPeer(std::vector<Site> sites) : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    for (auto& s : sites) {
      Listener l;
      l.fd = ListenTcp(s.ip.c_str(), s.port);
      ok_ = ok_ && l.fd >= 0;
      l.ctx.reset(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
      SSL_CTX_use_certificate(l.ctx.get(), s.cert.cert.get());
      SSL_CTX_use_PrivateKey(l.ctx.get(), s.cert.key.get());
      if (s.max_version != 0) {
        SSL_CTX_set_security_level(l.ctx.get(), 0);
        SSL_CTX_set_min_proto_version(l.ctx.get(), s.max_version);
        SSL_CTX_set_max_proto_version(l.ctx.get(), s.max_version);
      }
      listeners_.push_back(std::move(l));
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~TlsPeer() {
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    thread_.join();
    for (auto& c : conns_) {
      SSL_free(c.ssl);
      ::close(c.fd);
    }
    for (auto& l : listeners_) ::close(l.fd);
    ::close(wake_);
  }
  bool Ok() const { return ok_; }

 private:
  struct Listener {
    int fd = -1;
    std::shared_ptr<SSL_CTX> ctx;
  };
  struct Conn {
    int fd = -1;
    SSL* ssl = nullptr;
    short want = POLLIN;  // 0 once the handshake ended
  };

  void serve() {
    // A client that leaves right after its handshake makes the server's last write (its session
    // tickets) raise SIGPIPE.
    base::SigpipeGuard no_sigpipe;
    for (;;) {
      std::vector<pollfd> p{{wake_, POLLIN, 0}};
      for (const auto& l : listeners_) p.push_back({l.fd, POLLIN, 0});
      for (const auto& c : conns_) p.push_back({c.want ? c.fd : -1, c.want, 0});
      if (::poll(p.data(), p.size(), -1) < 0) continue;
      if (p[0].revents) return;
      for (size_t i = 0; i < listeners_.size(); ++i) {
        if (!p[1 + i].revents) continue;
        int fd = ::accept4(listeners_[i].fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) continue;
        Conn c{fd, SSL_new(listeners_[i].ctx.get())};
        SSL_set_fd(c.ssl, fd);
        SSL_set_accept_state(c.ssl);
        conns_.push_back(c);
      }
      for (size_t i = 0; i + 1 + listeners_.size() < p.size(); ++i) {
        if (p[1 + listeners_.size() + i].revents) step(conns_[i]);
      }
    }
  }
  static void step(Conn& c) {
    int rc = SSL_do_handshake(c.ssl);
    int err = SSL_get_error(c.ssl, rc);
    c.want = rc == 1                       ? 0
             : err == SSL_ERROR_WANT_READ  ? POLLIN
             : err == SSL_ERROR_WANT_WRITE ? POLLOUT
                                           : 0;
  }

  const int wake_;
  bool ok_ = true;
  std::vector<Listener> listeners_;
  std::vector<Conn> conns_;
  std::thread thread_;
};

}  // namespace kesti::testing
