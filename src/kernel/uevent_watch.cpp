#include "kernel/uevent_watch.h"

#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace kesti::kernel {

namespace {

constexpr size_t kMaxField = 4096;  // a path or a value; the kernel's whole message is 2 KiB

}  // namespace

std::optional<UEvent> DecodeUEvent(std::string_view buf) {
  // The header: "add@/devices/...", ended by a NUL.
  size_t end = buf.find('\0');
  std::string_view header = buf.substr(0, end);
  const size_t at = header.find('@');
  if (at == std::string_view::npos || at == 0 || at + 1 == header.size()) return std::nullopt;
  UEvent e;
  while (end != std::string_view::npos && end + 1 < buf.size()) {
    const size_t start = end + 1;
    end = buf.find('\0', start);
    std::string_view field =
        buf.substr(start, end == std::string_view::npos ? buf.size() - start : end - start);
    const size_t eq = field.find('=');
    if (eq == std::string_view::npos || field.size() > kMaxField) continue;
    std::string_view key = field.substr(0, eq), value = field.substr(eq + 1);
    if (key == "ACTION") {
      e.action = value;
    } else if (key == "DEVPATH") {
      e.devpath = value;
    } else if (key == "SUBSYSTEM") {
      e.subsystem = value;
    } else if (key == "DEVTYPE") {
      e.devtype = value;
    }
  }
  if (e.action.empty()) e.action = header.substr(0, at);
  if (e.devpath.empty() && header.size() - at - 1 <= kMaxField) e.devpath = header.substr(at + 1);
  if (e.subsystem.empty()) return std::nullopt;
  return e;
}

base::Result<std::unique_ptr<UEventWatch>> UEventWatch::Open() {
  int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_KOBJECT_UEVENT);
  if (fd < 0) return base::ErrnoError("uevent socket", errno);
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  sa.nl_groups = 1;  // the kernel's own group (udev rebroadcasts on group 2)
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    int err = errno;
    ::close(fd);
    return base::ErrnoError("subscribe to uevents", err);
  }
  return std::unique_ptr<UEventWatch>(new UEventWatch(fd));
}

UEventWatch::~UEventWatch() { ::close(fd_); }

std::vector<UEvent> UEventWatch::Read(bool& overflowed) {
  std::vector<UEvent> out;
  overflowed = false;
  char buf[8192];
  for (;;) {
    sockaddr_nl from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == ENOBUFS) {
        overflowed = true;
        continue;
      }
      break;  // EAGAIN: nothing more waits
    }
    if (n == 0) break;
    if (from.nl_pid != 0) continue;  // not the kernel's
    if (auto e = DecodeUEvent(std::string_view(buf, static_cast<size_t>(n)))) {
      out.push_back(std::move(*e));
    }
  }
  return out;
}

}  // namespace kesti::kernel
