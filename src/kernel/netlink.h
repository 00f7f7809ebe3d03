// What the netlink subscriptions share (the neighbour and uevent watches): a non-blocking socket
// bound to multicast groups, and the read of every datagram waiting on it.
#pragma once

#include <linux/netlink.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/result.h"

namespace kesti::kernel {

// A netlink socket of protocol (type SOCK_RAW or SOCK_DGRAM, non-blocking, close-on-exec) bound
// to groups; the errors are "<socket> socket: ..." and "subscribe to <subscription>: ...".
base::Result<int> OpenNetlinkGroups(int type, int protocol, uint32_t groups, const char* socket,
                                    const char* subscription);

// Hands each datagram waiting on fd to on(datagram, sender's port id: 0 for the kernel), read
// into buf, until none waits; overflowed tells whether the kernel dropped messages meanwhile.
template <class OnDatagram>
void DrainNetlink(int fd, char* buf, size_t size, bool& overflowed, OnDatagram&& on) {
  overflowed = false;
  for (;;) {
    sockaddr_nl from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(fd, buf, size, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == ENOBUFS) {
        overflowed = true;
        continue;
      }
      return;  // EAGAIN: nothing more waits
    }
    if (n == 0) return;
    on(std::string_view(buf, static_cast<size_t>(n)), from.nl_pid);
  }
}

}  // namespace kesti::kernel
