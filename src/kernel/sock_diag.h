// The socket table from the kernel's socket diagnostics (NETLINK_SOCK_DIAG, inet_diag): TCP and
// UDP over IPv4 and IPv6, each socket with its state, owner's user and inode, in one dump per
// family and protocol instead of a text file per protocol to parse. One netlink socket, kept
// between reads; every read has a deadline.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "sysinfo/sysinfo.h"

namespace kesti::kernel {

// The dump request for the sockets of family (AF_INET, AF_INET6) and protocol (IPPROTO_TCP,
// IPPROTO_UDP) in the states of the mask (bit n for state n; every state by default) and, when
// remote_port is not negative, with that remote port only (a filter the kernel runs).
std::string BuildInetDiagRequest(uint8_t family, uint8_t protocol, uint32_t seq,
                                 uint32_t states = ~0U, int remote_port = -1);

enum class DiagStatus { kMore, kDone, kError };

// Decodes one datagram of a dump answer for protocol into out ("tcp", "tcp6", "udp" or "udp6"
// rows, as the /proc tables name them). kDone at the end of the dump, kError (with err set to the
// kernel's errno) when the kernel refused it; a message that runs past the end, or a record too
// short for its type, ends the decoding.
DiagStatus DecodeInetDiag(std::string_view buf, uint8_t protocol, std::vector<sysinfo::Socket>& out,
                          int& err);

class SockDiag {
 public:
  static constexpr auto kReadTimeout = std::chrono::seconds(1);
  // Opens the netlink socket; an error when the kernel has no socket diagnostics for this process.
  static base::Result<std::unique_ptr<SockDiag>> Open();
  ~SockDiag();
  SockDiag(const SockDiag&) = delete;
  SockDiag& operator=(const SockDiag&) = delete;

  // Every TCP and UDP socket of this network namespace, IPv4 first; an error when a dump does
  // not complete within kReadTimeout of its last datagram.
  base::Result<std::vector<sysinfo::Socket>> Read();
  // The sockets of one family and protocol in the states of the mask, with that remote port only
  // when it is not negative: the kernel leaves the others out of the dump.
  base::Result<std::vector<sysinfo::Socket>> Read(uint8_t family, uint8_t protocol, uint32_t states,
                                                  int remote_port = -1);

 private:
  explicit SockDiag(int fd) : fd_(fd) {}
  base::Status dump(uint8_t family, uint8_t protocol, std::vector<sysinfo::Socket>& out,
                    uint32_t states = ~0U, int remote_port = -1);

  const int fd_;
  uint32_t seq_ = 0;
};

}  // namespace kesti::kernel
