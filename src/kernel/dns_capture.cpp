#include "kernel/dns_capture.h"

#include <arpa/inet.h>
#include <linux/filter.h>
#include <linux/if_arp.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <iterator>

#include "base/thread.h"

namespace kesti::kernel {

namespace {

constexpr uint16_t kDnsPort = 53;

uint16_t be16(std::string_view s, size_t at) {
  return static_cast<uint16_t>((static_cast<uint8_t>(s[at]) << 8) |
                               static_cast<uint8_t>(s[at + 1]));
}

// Passes IPv4 and IPv6 packets of UDP or TCP to port 53 (IPv4: first fragments only).
const sock_filter kFilter[] = {
    BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 0),
    BPF_STMT(BPF_ALU | BPF_AND | BPF_K, 0xf0),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0x40, 0, 8),  // IPv4, else to the IPv6 test
    BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 9),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, IPPROTO_UDP, 1, 0),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, IPPROTO_TCP, 0, 14),
    BPF_STMT(BPF_LD | BPF_H | BPF_ABS, 6),
    BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, 0x1fff, 12, 0),  // a later fragment: no header
    BPF_STMT(BPF_LDX | BPF_B | BPF_MSH, 0),               // x = header length
    BPF_STMT(BPF_LD | BPF_H | BPF_IND, 2),                // destination port
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kDnsPort, 8, 9),
    BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 0),
    BPF_STMT(BPF_ALU | BPF_AND | BPF_K, 0xf0),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0x60, 0, 6),  // IPv6
    BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 6),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, IPPROTO_UDP, 1, 0),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, IPPROTO_TCP, 0, 3),
    BPF_STMT(BPF_LD | BPF_H | BPF_ABS, 42),  // destination port after the fixed header
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kDnsPort, 0, 1),
    BPF_STMT(BPF_RET | BPF_K, 0xffff),
    BPF_STMT(BPF_RET | BPF_K, 0),
};

}  // namespace

std::optional<std::string> DecodeDnsQuestion(std::string_view msg) {
  if (msg.size() < 12) return std::nullopt;
  const auto flags = be16(msg, 2);
  if ((flags & 0x8000) != 0 || ((flags >> 11) & 0xf) != 0) return std::nullopt;  // a query
  if (be16(msg, 4) == 0) return std::nullopt;
  std::string name;
  size_t at = 12;
  for (;;) {
    if (at >= msg.size()) return std::nullopt;
    auto len = static_cast<uint8_t>(msg[at]);
    if (len == 0) break;
    if (len > 63) return std::nullopt;  // a compression pointer, or a label too long
    if (msg.size() - at - 1 < len) return std::nullopt;
    if (!name.empty()) name += '.';
    name.append(msg.substr(at + 1, len));
    if (name.size() > 253) return std::nullopt;  // 255 in wire form
    at += 1 + len;
  }
  if (name.empty() || msg.size() - at - 1 < 4) return std::nullopt;  // type and class follow
  return name;
}

std::string EncodeDnsQuery(std::string_view name, uint16_t id, uint16_t qtype) {
  std::string q = {
      static_cast<char>(id >> 8), static_cast<char>(id & 0xff), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  while (!name.empty()) {
    size_t dot = name.find('.');
    auto label = name.substr(0, dot);
    if (label.size() > 63) return "";
    if (!label.empty()) {
      q += static_cast<char>(label.size());
      q += label;
    }
    name.remove_prefix(dot == std::string_view::npos ? name.size() : dot + 1);
  }
  q += '\0';  // the root
  q += static_cast<char>(qtype >> 8);
  q += static_cast<char>(qtype & 0xff);
  q += std::string("\0\1", 2);  // class IN
  return q;
}

namespace {

// Reads the name at at (compression followed) into out, when out is given; end is where the name
// ends in place. False for a malformed name.
bool readName(std::string_view msg, size_t at, std::string* out, size_t& end) {
  bool jumped = false;
  int jumps = 0;
  size_t wire = 1;
  for (;;) {
    if (at >= msg.size()) return false;
    auto len = static_cast<uint8_t>(msg[at]);
    if ((len & 0xc0) == 0xc0) {
      if (at + 1 >= msg.size() || ++jumps > 16) return false;
      if (!jumped) end = at + 2;
      jumped = true;
      at = ((len & 0x3fu) << 8) | static_cast<uint8_t>(msg[at + 1]);
      continue;
    }
    if (len > 63) return false;
    if (len == 0) {
      if (!jumped) end = at + 1;
      return true;
    }
    if (msg.size() - at - 1 < len) return false;
    wire += 1 + len;
    if (wire > 255) return false;
    if (out) {
      if (!out->empty()) *out += '.';
      out->append(msg.substr(at + 1, len));
    }
    at += 1 + len;
  }
}

// Walks the answer records of a response without error, passing each record of class IN to
// fn(type, offset of its data, data length) until fn returns false. False when msg is not such a
// response, or is malformed up to where the walk stopped.
template <typename Fn>
bool forEachAnswer(std::string_view msg, Fn fn) {
  if (msg.size() < 12) return false;
  const auto flags = be16(msg, 2);
  if ((flags & 0x8000) == 0 || (flags & 0xf) != 0) return false;
  size_t at = 12;
  for (uint16_t q = be16(msg, 4); q > 0; --q) {
    if (!readName(msg, at, nullptr, at) || msg.size() - at < 4) return false;
    at += 4;
  }
  for (uint16_t a = be16(msg, 6); a > 0; --a) {
    if (!readName(msg, at, nullptr, at) || msg.size() - at < 10) return false;
    const uint16_t type = be16(msg, at), klass = be16(msg, at + 2), rdlen = be16(msg, at + 8);
    at += 10;
    if (msg.size() - at < rdlen) return false;
    if (klass == 1 && !fn(type, at, rdlen)) return true;
    at += rdlen;
  }
  return true;
}

}  // namespace

std::optional<std::string> DecodeDnsPtrAnswer(std::string_view msg) {
  std::optional<std::string> name;
  bool whole = true;
  const bool read = forEachAnswer(msg, [&](uint16_t type, size_t at, uint16_t rdlen) {
    if (type != 12) return true;
    std::string text;
    size_t end = 0;
    whole = readName(msg.substr(0, at + rdlen), at, &text, end) && !text.empty();
    if (whole) name = std::move(text);
    return false;
  });
  return read && whole ? name : std::nullopt;
}

std::vector<std::string> DecodeDnsAddressAnswer(std::string_view msg) {
  std::vector<std::string> out;
  const bool read = forEachAnswer(msg, [&](uint16_t type, size_t at, uint16_t rdlen) {
    char text[INET6_ADDRSTRLEN] = {};
    if (((type == 1 && rdlen == 4) || (type == 28 && rdlen == 16)) &&
        ::inet_ntop(type == 1 ? AF_INET : AF_INET6, msg.data() + at, text, sizeof text)) {
      out.emplace_back(text);
    }
    return true;
  });
  return read ? out : std::vector<std::string>{};
}

bool IsHostName(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  size_t label = 0;
  for (char c : name) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
    if (++label > 63) return false;
  }
  return label > 0;
}

std::string ReverseLookupName(const std::string& ip) {
  in_addr v4{};
  in6_addr v6{};
  if (::inet_pton(AF_INET, ip.c_str(), &v4) == 1) {
    const auto* b = reinterpret_cast<const uint8_t*>(&v4);
    return std::to_string(b[3]) + '.' + std::to_string(b[2]) + '.' + std::to_string(b[1]) + '.' +
           std::to_string(b[0]) + ".in-addr.arpa";
  }
  if (::inet_pton(AF_INET6, ip.c_str(), &v6) != 1) return "";
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 15; i >= 0; --i) {
    out += kHex[v6.s6_addr[i] & 0xf];
    out += '.';
    out += kHex[v6.s6_addr[i] >> 4];
    out += '.';
  }
  out += "ip6.arpa";
  return out;
}

std::string_view DnsMessageOfPacket(std::string_view p) {
  if (p.empty()) return {};
  uint8_t version = static_cast<uint8_t>(p[0]) >> 4;
  size_t l4 = 0;
  uint8_t proto = 0;
  if (version == 4) {
    if (p.size() < 20) return {};
    l4 = (static_cast<uint8_t>(p[0]) & 0xf) * 4u;
    proto = static_cast<uint8_t>(p[9]);
    if (l4 < 20 || (be16(p, 6) & 0x1fff) != 0) return {};
  } else if (version == 6) {
    l4 = 40;
    if (p.size() < l4) return {};
    proto = static_cast<uint8_t>(p[6]);
  } else {
    return {};
  }
  if (proto == IPPROTO_UDP) {
    if (p.size() < l4 + 8 || be16(p, l4 + 2) != kDnsPort) return {};
    return p.substr(l4 + 8);
  }
  if (proto == IPPROTO_TCP) {
    if (p.size() < l4 + 20 || be16(p, l4 + 2) != kDnsPort) return {};
    size_t data = l4 + (static_cast<uint8_t>(p[l4 + 12]) >> 4) * 4u;
    if (data < l4 + 20 || p.size() < data + 2) return {};
    size_t len = be16(p, data);
    auto msg = p.substr(data + 2);
    return msg.substr(0, std::min(len, msg.size()));
  }
  return {};
}

base::Result<std::unique_ptr<DnsCapture>> DnsCapture::Start(Judge judge) {
  int fd = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, htons(ETH_P_ALL));
  if (fd < 0) return base::ErrnoError("packet socket", errno);
  sock_fprog prog{static_cast<unsigned short>(std::size(kFilter)),
                  const_cast<sock_filter*>(kFilter)};
  if (::setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof prog) != 0) {
    int err = errno;
    ::close(fd);
    return base::ErrnoError("DNS filter", err);
  }
  // Room for a burst while the thread is busy; past the system's limit only with the privilege.
  int size = kReceiveBuffer;
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  int stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop_fd < 0) {
    int err = errno;
    ::close(fd);
    return base::ErrnoError("eventfd", err);
  }
  std::unique_ptr<DnsCapture> c(new DnsCapture(fd, stop_fd, std::move(judge)));
  c->thread_ = std::thread([p = c.get()] {
    base::NameThread("kesti-dnscap");
    p->run();
  });
  return c;
}

DnsCapture::~DnsCapture() {
  Stop();
  ::close(fd_);
  ::close(stop_fd_);
}

void DnsCapture::Stop() {
  uint64_t one = 1;
  (void)!::write(stop_fd_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
}

void DnsCapture::add(std::string_view packet, bool sent) {
  auto msg = DnsMessageOfPacket(packet);
  if (msg.empty()) return;
  if (!sent) {
    std::lock_guard lock(mu_);
    ++held_.received;
    return;
  }
  auto name = DecodeDnsQuestion(msg);
  if (!name) {
    std::lock_guard lock(mu_);
    // An answer to port 53 is not ours to count; anything else that does not decode is.
    if (msg.size() < 3 || (static_cast<uint8_t>(msg[2]) & 0x80) == 0) ++held_.malformed;
    return;
  }
  {
    std::lock_guard lock(mu_);
    if (seen_.contains(*name)) return;
  }
  // Judged outside the lock: the collector's take never waits on it.
  const bool suspicious = judge_ && judge_(*name);
  std::lock_guard lock(mu_);
  if (seen_.contains(*name)) return;
  auto& list = suspicious ? suspicious_ : held_.names;
  if (list.size() >= (suspicious ? kMaxSuspicious : kMaxNames)) {
    ++(suspicious ? held_.suspicious_dropped : held_.dropped);
    return;
  }
  seen_.insert(*name);
  list.push_back(std::move(*name));
}

void DnsCapture::run() {
  char buf[65536];
  for (;;) {
    pollfd fds[2] = {{stop_fd_, POLLIN, 0}, {fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if (fds[0].revents) return;
    for (int i = 0; i < 256; ++i) {
      sockaddr_ll from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) break;
      // Loopback shows every packet twice, going out and coming in: the outgoing copy is the
      // host's query. Elsewhere what comes in was sent to this host by another one.
      const bool sent = from.sll_pkttype == PACKET_OUTGOING;
      if (!sent && from.sll_hatype == ARPHRD_LOOPBACK) continue;
      add(std::string_view(buf, static_cast<size_t>(n)), sent);
      heard_.fetch_add(1);
    }
  }
}

DnsCapture::Taken DnsCapture::Take() {
  // The kernel's count of packets dropped since the previous reading (reading resets it).
  tpacket_stats stats{};
  socklen_t len = sizeof stats;
  const bool counted = ::getsockopt(fd_, SOL_PACKET, PACKET_STATISTICS, &stats, &len) == 0;
  std::lock_guard lock(mu_);
  Taken out = std::move(held_);
  held_ = Taken{};
  if (counted) out.socket_drops = stats.tp_drops;
  suspicious_.insert(suspicious_.end(), std::make_move_iterator(out.names.begin()),
                     std::make_move_iterator(out.names.end()));
  out.names = std::move(suspicious_);
  suspicious_ = {};
  seen_.clear();
  return out;
}

}  // namespace kesti::kernel
