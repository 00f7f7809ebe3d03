// Neighbour-table changes as the kernel announces them (rtnetlink, RTM_NEWNEIGH and
// RTM_DELNEIGH): an IP address learnt behind a hardware address, or forgotten, the moment the
// kernel's table changes. One netlink socket; reads never block.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace kesti::kernel {

struct NeighbourChange {
  bool deleted = false;
  int ifindex = 0;
  std::string ip;
  std::string mac;  // "aa:bb:cc:dd:ee:ff"; empty when the kernel gave none (an incomplete entry)
};

// Decodes one datagram of neighbour messages into out; other messages are skipped, and a message
// that runs past the end, or an attribute past its message, ends the decoding.
void DecodeNeighbourMessages(std::string_view buf, std::vector<NeighbourChange>& out);

class NeighbourWatch {
 public:
  // Subscribes to the neighbour updates of this network namespace.
  static base::Result<std::unique_ptr<NeighbourWatch>> Open();
  ~NeighbourWatch();
  NeighbourWatch(const NeighbourWatch&) = delete;
  NeighbourWatch& operator=(const NeighbourWatch&) = delete;

  // Readable when changes wait.
  int Fd() const { return fd_; }
  // Every waiting change; overflowed is set when the kernel dropped some (the socket's queue was
  // full), after which only a new reading of the table is complete.
  std::vector<NeighbourChange> Read(bool& overflowed);

 private:
  explicit NeighbourWatch(int fd) : fd_(fd) {}
  const int fd_;
};

}  // namespace kesti::kernel
