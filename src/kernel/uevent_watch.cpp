#include "kernel/uevent_watch.h"

#include <unistd.h>

#include "kernel/netlink.h"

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
  // The kernel's own group (udev rebroadcasts on group 2).
  auto fd = OpenNetlinkGroups(SOCK_DGRAM, NETLINK_KOBJECT_UEVENT, 1, "uevent", "uevents");
  if (!fd) return fd.error();
  return std::unique_ptr<UEventWatch>(new UEventWatch(*fd));
}

UEventWatch::~UEventWatch() { ::close(fd_); }

std::vector<UEvent> UEventWatch::Read(bool& overflowed) {
  std::vector<UEvent> out;
  char buf[8192];
  DrainNetlink(fd_, buf, sizeof buf, overflowed, [&](std::string_view datagram, uint32_t sender) {
    if (sender != 0) return;  // not the kernel's
    if (auto e = DecodeUEvent(datagram)) out.push_back(std::move(*e));
  });
  return out;
}

}  // namespace kesti::kernel
