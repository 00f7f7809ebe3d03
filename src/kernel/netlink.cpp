#include "kernel/netlink.h"

#include <unistd.h>

#include <string>

namespace kesti::kernel {

base::Result<int> OpenNetlinkGroups(int type, int protocol, uint32_t groups, const char* socket,
                                    const char* subscription) {
  int fd = ::socket(AF_NETLINK, type | SOCK_CLOEXEC | SOCK_NONBLOCK, protocol);
  if (fd < 0) return base::ErrnoError(std::string(socket) + " socket", errno);
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  sa.nl_groups = groups;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    int err = errno;
    ::close(fd);
    return base::ErrnoError(std::string("subscribe to ") + subscription, err);
  }
  return fd;
}

}  // namespace kesti::kernel
