#include "collectors/network/ntp.h"

#include <fmt/format.h>
#include <netdb.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstring>

#include "base/files.h"
#include "base/text.h"
#include "cmdutil/cmdutil.h"
#include "logger/logger.h"

namespace kesti::collectors {

namespace {

using namespace std::chrono_literals;

const base::StateFile kLastCheck("last-ntp-check", "when the clock was last measured");

constexpr uint64_t kNtpToUnix = 2208988800ULL;  // seconds from 1900 to 1970
constexpr const char* kServices[] = {"chronyd", "ntpd", "systemd-timesyncd"};

uint32_t be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// "host", "host:port", "[v6]:port" or a bare IPv6 address.
std::pair<std::string, std::string> hostAndPort(const std::string& server) {
  if (server.starts_with('[')) {
    size_t close = server.find(']');
    if (close != std::string::npos) {
      std::string port = server.compare(close + 1, 1, ":") == 0 ? server.substr(close + 2) : "";
      return {server.substr(1, close - 1), port.empty() ? "123" : port};
    }
  }
  size_t colon = server.rfind(':');
  if (colon != std::string::npos && server.find(':') == colon) {
    return {server.substr(0, colon), server.substr(colon + 1)};
  }
  return {server, "123"};
}

base::Error failed(const char* stage, std::string_view why) {
  return base::Error(fmt::format("NTP {}: {}", stage, why));
}

}  // namespace

std::pair<bool, std::string> CheckNTPService(std::stop_token token) {
  cmdutil::Options o;
  o.timeout = 3s;
  o.search_path = std::string(cmdutil::kSystemPath);
  for (const char* name : kServices) {
    auto out = cmdutil::CommandContext(token, {"systemctl", "is-active", name}, o);
    if (out && out->Success() && base::TrimSpace(out->out) == "active") return {true, name};
  }
  return {false, ""};
}

base::Result<double> QueryNTPOffset(const std::string& server, std::chrono::milliseconds timeout,
                                    std::stop_token token, int* ignored) {
  if (ignored) *ignored = 0;
  auto [host, port] = hostAndPort(server);
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* list = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list); rc != 0) {
    return failed("dial", ::gai_strerror(rc));
  }
  int fd = ::socket(list->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // Connected, the socket takes datagrams from the server's address and port only.
  if (fd < 0 || ::connect(fd, list->ai_addr, list->ai_addrlen) != 0) {
    int err = errno;
    ::freeaddrinfo(list);
    if (fd >= 0) ::close(fd);
    return failed("dial", std::strerror(err));
  }
  ::freeaddrinfo(list);

  uint8_t req[48] = {0x1B};  // version 3, client mode
  if (::getrandom(req + 40, 8, 0) != 8) {
    ::close(fd);
    return failed("write", "no random transmit timestamp");
  }
  const auto t1 = std::chrono::system_clock::now();
  if (::send(fd, req, sizeof req, 0) != static_cast<ssize_t>(sizeof req)) {
    int err = errno;
    ::close(fd);
    return failed("write", std::strerror(err));
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  uint8_t ans[512];
  ssize_t n = -1;
  int others = 0;
  auto t4 = t1;
  // Whatever else arrives from the server's address (junk, a stale or forged answer) is counted
  // and passed over: only the answer to this request ends the measurement.
  for (;;) {
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms || token.stop_requested()) {
      ::close(fd);
      if (ignored) *ignored = others;
      if (token.stop_requested()) return failed("read", "cancelled");
      return failed("read", others == 0 ? std::string("i/o timeout")
                                        : fmt::format("i/o timeout ({} packet(s) that were not "
                                                      "the answer ignored)",
                                                      others));
    }
    pollfd p{fd, POLLIN, 0};
    // Short waits: the stop is seen within 100 ms.
    int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 100)));
    if (r < 0 && errno != EINTR) {
      int err = errno;
      ::close(fd);
      return failed("read", std::strerror(err));
    }
    if (r <= 0) continue;
    n = ::recv(fd, ans, sizeof ans, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      if (errno == ECONNREFUSED) {  // an ICMP error for an earlier datagram: not the answer
        ++others;
        continue;
      }
      int err = errno;
      ::close(fd);
      return failed("read", std::strerror(err));
    }
    t4 = std::chrono::system_clock::now();
    if (n >= 48 && (ans[0] & 7) == 4 && std::memcmp(ans + 24, req + 40, 8) == 0) break;
    ++others;
  }
  ::close(fd);
  if (ignored) *ignored = others;
  if (ans[1] == 0) return failed("read", "answer with stratum 0 (kiss of death)");
  uint32_t secs = be32(ans + 40), frac = be32(ans + 44);
  if (secs == 0) {
    return base::Error("NTP: zero transmit timestamp", base::ErrorKind::kInvalid);
  }
  double server_time =
      static_cast<double>(static_cast<int64_t>(secs) - static_cast<int64_t>(kNtpToUnix)) +
      static_cast<double>(frac) / 4294967296.0;
  auto mid = t1 + (t4 - t1) / 2;
  double local = std::chrono::duration<double>(mid.time_since_epoch()).count();
  return server_time - local;
}

NTPMonitorCollector::NTPMonitorCollector(base::Duration interval, Options options)
    : TickCollector(interval), opt_(std::move(options)) {}

collector::result NTPMonitorCollector::CollectOnce(const ucef::HostInfo& host,
                                                   std::stop_token token) {
  auto [running, service] = opt_.service_check(token);
  int ignored = 0;
  auto offset = QueryNTPOffset(opt_.server, opt_.timeout, token, &ignored);
  if (!offset && !failing_.exchange(true)) {
    logger::Warnf("[ntpmonitor] no clock measurement: {}", offset.error().Message());
  }
  if (offset) failing_ = false;
  const double off = offset ? *offset : 0;
  const bool large = std::fabs(off) > 5;

  int64_t last_good = 0;
  for (const auto& path : kLastCheck.Paths(opt_.state)) {
    auto text = base::ReadFileLimited(path, 64);
    if (!text) continue;
    auto t = base::TrimSpace(*text);
    int64_t v = 0;
    auto r = std::from_chars(t.data(), t.data() + t.size(), v);
    if (r.ec == std::errc() && r.ptr == t.data() + t.size()) last_good = v;
    break;
  }
  if (offset) {
    std::string path = base::FirstWritableStateFile(opt_.state, kLastCheck.Name());
    auto now = std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
    if (!path.empty()) (void)base::WriteFileAtomic(path, std::to_string(now) + "\n", 0640);
  }

  auto m = ucef::Json::MakeRecord();
  m.Add("ntp_service_running", running);
  if (!service.empty()) m.Add("ntp_service", service);
  if (off != 0) m.Add("offset_seconds", off);
  m.Add("large_offset", large);
  if (last_good != 0) m.Add("last_known_good_unix", static_cast<long long>(last_good));
  if (ignored > 0) m.Add("ignored_packets", ignored);

  ucef::Severity sev;
  std::string summary;
  const double a = std::fabs(off);
  if (a > 60) {
    sev = ucef::Severity::kCritical;
    summary =
        fmt::format("NTP CRITICAL: clock offset {:.1f}s > 60s (possible time manipulation)", off);
  } else if (a > 5) {
    sev = ucef::Severity::kMedium;
    summary = fmt::format("NTP: clock offset {:.1f}s > 5s (time drift detected)", off);
  } else if (running) {
    sev = ucef::Severity::kInfo;
    summary = fmt::format("NTP: horloge synchronisée (offset {:.2f}s, service=true) — RAS", off);
  } else {
    sev = ucef::Severity::kMedium;
    summary = "NTP: time synchronisation service not running";
  }
  auto ev = ucef::NewEvent(ucef::EventType::kMetric, sev, std::move(summary), host);
  ev->anomaly_category = ucef::AnomalyCategory::kBehavioral;
  ev->details = std::move(m);
  return {ev, std::nullopt};
}

}  // namespace kesti::collectors
