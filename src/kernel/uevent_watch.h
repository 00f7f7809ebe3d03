// Device events as the kernel announces them (NETLINK_KOBJECT_UEVENT): a device added, removed or
// changed, the moment it happens. Only the kernel's own messages are taken (sender 0), never
// udev's rebroadcasts or another process's. One netlink socket; reads never block.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace kesti::kernel {

struct UEvent {
  std::string action;     // "add", "remove", "bind", "change"...
  std::string devpath;    // "/devices/pci0000:00/.../usb1/1-1"
  std::string subsystem;  // "usb", "block"...
  std::string devtype;    // "usb_device", "usb_interface"...; may be empty
};

// Decodes one kernel uevent datagram: "ACTION@DEVPATH" then NUL-separated KEY=VALUE fields.
// Nothing for udev's messages ("libudev" header) or one without an action, a path or a subsystem.
std::optional<UEvent> DecodeUEvent(std::string_view buf);

class UEventWatch {
 public:
  static base::Result<std::unique_ptr<UEventWatch>> Open();
  ~UEventWatch();
  UEventWatch(const UEventWatch&) = delete;
  UEventWatch& operator=(const UEventWatch&) = delete;

  // Readable when events wait.
  int Fd() const { return fd_; }
  // Every waiting event; overflowed is set when the kernel dropped some.
  std::vector<UEvent> Read(bool& overflowed);

 private:
  explicit UEventWatch(int fd) : fd_(fd) {}
  const int fd_;
};

}  // namespace kesti::kernel
