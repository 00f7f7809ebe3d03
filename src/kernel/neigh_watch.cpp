#include "kernel/neigh_watch.h"

#include <arpa/inet.h>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "kernel/netlink.h"

namespace kesti::kernel {

namespace {

std::string macText(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out += ':';
    auto b = static_cast<uint8_t>(bytes[i]);
    out += kHex[b >> 4];
    out += kHex[b & 0xf];
  }
  return out;
}

void decodeNeighbour(std::string_view body, bool deleted, std::vector<NeighbourChange>& out) {
  ndmsg nd;
  if (body.size() < NLMSG_ALIGN(sizeof nd)) return;
  std::memcpy(&nd, body.data(), sizeof nd);
  if (nd.ndm_family != AF_INET && nd.ndm_family != AF_INET6) return;
  NeighbourChange c;
  c.deleted = deleted;
  c.ifindex = nd.ndm_ifindex;
  size_t off = NLMSG_ALIGN(sizeof nd);
  while (off <= body.size() && body.size() - off >= sizeof(rtattr)) {
    rtattr a;
    std::memcpy(&a, body.data() + off, sizeof a);
    if (a.rta_len < sizeof a || a.rta_len > body.size() - off) return;
    std::string_view value = body.substr(off + sizeof a, a.rta_len - sizeof a);
    off += RTA_ALIGN(a.rta_len);
    if (a.rta_type == NDA_DST) {
      size_t want = nd.ndm_family == AF_INET ? 4 : 16;
      if (value.size() != want) return;
      char buf[INET6_ADDRSTRLEN] = "";
      ::inet_ntop(nd.ndm_family, value.data(), buf, sizeof buf);
      c.ip = buf;
    } else if (a.rta_type == NDA_LLADDR && value.size() <= 32) {
      c.mac = macText(value);
    }
  }
  if (!c.ip.empty()) out.push_back(std::move(c));
}

}  // namespace

void DecodeNeighbourMessages(std::string_view buf, std::vector<NeighbourChange>& out) {
  size_t off = 0;
  while (off <= buf.size() && buf.size() - off >= sizeof(nlmsghdr)) {
    nlmsghdr h;
    std::memcpy(&h, buf.data() + off, sizeof h);
    if (h.nlmsg_len < sizeof h || h.nlmsg_len > buf.size() - off) return;
    std::string_view body = buf.substr(off + sizeof h, h.nlmsg_len - sizeof h);
    off += NLMSG_ALIGN(h.nlmsg_len);
    if (h.nlmsg_type == RTM_NEWNEIGH || h.nlmsg_type == RTM_DELNEIGH) {
      decodeNeighbour(body, h.nlmsg_type == RTM_DELNEIGH, out);
    }
  }
}

base::Result<std::unique_ptr<NeighbourWatch>> NeighbourWatch::Open() {
  auto fd =
      OpenNetlinkGroups(SOCK_RAW, NETLINK_ROUTE, RTMGRP_NEIGH, "rtnetlink", "neighbour updates");
  if (!fd) return fd.error();
  return std::unique_ptr<NeighbourWatch>(new NeighbourWatch(*fd));
}

NeighbourWatch::~NeighbourWatch() { ::close(fd_); }

std::vector<NeighbourChange> NeighbourWatch::Read(bool& overflowed) {
  std::vector<NeighbourChange> out;
  alignas(nlmsghdr) char buf[16384];
  DrainNetlink(fd_, buf, sizeof buf, overflowed, [&](std::string_view datagram, uint32_t) {
    DecodeNeighbourMessages(datagram, out);
  });
  return out;
}

}  // namespace kesti::kernel
