#include "kernel/sock_diag.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kesti::kernel {

namespace {

const char* rowProtocol(uint8_t family, uint8_t protocol) {
  if (protocol == IPPROTO_TCP) return family == AF_INET6 ? "tcp6" : "tcp";
  return family == AF_INET6 ? "udp6" : "udp";
}

std::string addressText(uint8_t family, const uint32_t words[4]) {
  char buf[INET6_ADDRSTRLEN] = "";
  ::inet_ntop(family == AF_INET6 ? AF_INET6 : AF_INET, words, buf, sizeof buf);
  return buf;
}

}  // namespace

std::string BuildInetDiagRequest(uint8_t family, uint8_t protocol, uint32_t seq, uint32_t states,
                                 int remote_port) {
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
    // The port filter: "remote port equals", its operand, and the jumps past the end of the
    // program on a match (accept) or beyond it (reject).
    nlattr attr;
    inet_diag_bc_op ops[2];
  } msg{};
  const bool filtered = remote_port >= 0 && remote_port <= 0xffff;
  msg.nlh.nlmsg_len = filtered ? sizeof msg : NLMSG_LENGTH(sizeof msg.req);
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  msg.nlh.nlmsg_seq = seq;
  msg.req.sdiag_family = family;
  msg.req.sdiag_protocol = protocol;
  msg.req.idiag_states = states;
  if (filtered) {
    msg.attr.nla_len = sizeof msg.attr + sizeof msg.ops;
    msg.attr.nla_type = INET_DIAG_REQ_BYTECODE;
    msg.ops[0] = {INET_DIAG_BC_D_EQ, sizeof msg.ops, sizeof msg.ops + 4};
    msg.ops[1] = {0, 0, static_cast<unsigned short>(remote_port)};
  }
  return std::string(reinterpret_cast<const char*>(&msg), msg.nlh.nlmsg_len);
}

DiagStatus DecodeInetDiag(std::string_view buf, uint8_t protocol, std::vector<sysinfo::Socket>& out,
                          int& err) {
  size_t off = 0;
  // The offset may pass the end by a message's alignment padding.
  while (off <= buf.size() && buf.size() - off >= sizeof(nlmsghdr)) {
    nlmsghdr h;
    std::memcpy(&h, buf.data() + off, sizeof h);
    if (h.nlmsg_len < sizeof h || h.nlmsg_len > buf.size() - off) break;
    const std::string_view body = buf.substr(off + sizeof h, h.nlmsg_len - sizeof h);
    off += NLMSG_ALIGN(h.nlmsg_len);
    if (h.nlmsg_type == NLMSG_DONE) return DiagStatus::kDone;
    if (h.nlmsg_type == NLMSG_ERROR) {
      nlmsgerr e{};
      if (body.size() >= sizeof e) std::memcpy(&e, body.data(), sizeof e);
      err = -e.error;
      return DiagStatus::kError;
    }
    if (h.nlmsg_type != SOCK_DIAG_BY_FAMILY || body.size() < sizeof(inet_diag_msg)) continue;
    inet_diag_msg m;
    std::memcpy(&m, body.data(), sizeof m);
    if (m.idiag_family != AF_INET && m.idiag_family != AF_INET6) continue;
    sysinfo::Socket s;
    s.protocol = rowProtocol(m.idiag_family, protocol);
    s.local_ip = addressText(m.idiag_family, m.id.idiag_src);
    s.remote_ip = addressText(m.idiag_family, m.id.idiag_dst);
    s.local_port = ntohs(m.id.idiag_sport);
    s.remote_port = ntohs(m.id.idiag_dport);
    s.state = m.idiag_state;
    s.uid = m.idiag_uid;
    s.inode = m.idiag_inode;
    out.push_back(std::move(s));
  }
  return DiagStatus::kMore;
}

base::Result<std::unique_ptr<SockDiag>> SockDiag::Open() {
  int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return base::ErrnoError("socket(NETLINK_SOCK_DIAG)", errno);
  timeval tv{};
  tv.tv_sec = std::chrono::duration_cast<std::chrono::seconds>(kReadTimeout).count();
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
    int e = errno;
    ::close(fd);
    return base::ErrnoError("setsockopt(SO_RCVTIMEO)", e);
  }
  return std::unique_ptr<SockDiag>(new SockDiag(fd));
}

SockDiag::~SockDiag() { ::close(fd_); }

base::Status SockDiag::dump(uint8_t family, uint8_t protocol, std::vector<sysinfo::Socket>& out,
                            uint32_t states, int remote_port) {
  const uint32_t seq = ++seq_;
  const std::string req = BuildInetDiagRequest(family, protocol, seq, states, remote_port);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd_, req.data(), req.size(), 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) < 0) {
    return base::ErrnoError("sock_diag request", errno);
  }
  alignas(nlmsghdr) char buf[32 * 1024];
  for (;;) {
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        return base::Error(
            "sock_diag answer: no reply within " + std::to_string(kReadTimeout.count()) + " s",
            base::ErrorKind::kTimeout);
      }
      return base::ErrnoError("sock_diag answer", errno);
    }
    int err = 0;
    std::string_view got(buf, static_cast<size_t>(n));
    // A datagram left from an earlier dump that gave up is passed over.
    if (got.size() >= sizeof(nlmsghdr)) {
      nlmsghdr h;
      std::memcpy(&h, got.data(), sizeof h);
      if (h.nlmsg_seq != seq) continue;
    }
    switch (DecodeInetDiag(got, protocol, out, err)) {
      case DiagStatus::kDone:
        return {};
      case DiagStatus::kError:
        return base::ErrnoError("sock_diag dump", err);
      case DiagStatus::kMore:
        break;
    }
  }
}

base::Result<std::vector<sysinfo::Socket>> SockDiag::Read() {
  std::vector<sysinfo::Socket> out;
  for (uint8_t family : {uint8_t{AF_INET}, uint8_t{AF_INET6}}) {
    for (uint8_t protocol : {uint8_t{IPPROTO_TCP}, uint8_t{IPPROTO_UDP}}) {
      if (auto st = dump(family, protocol, out); !st) return st.error();
    }
  }
  return out;
}

base::Result<std::vector<sysinfo::Socket>> SockDiag::Read(uint8_t family, uint8_t protocol,
                                                          uint32_t states, int remote_port) {
  std::vector<sysinfo::Socket> out;
  if (auto st = dump(family, protocol, out, states, remote_port); !st) return st.error();
  return out;
}

}  // namespace kesti::kernel
