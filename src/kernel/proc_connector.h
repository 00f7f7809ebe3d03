// The kernel's process connector: a netlink socket on which the kernel announces every fork, exec
// and exit as it happens. Subscribing needs CAP_NET_ADMIN. Each message carries a per-CPU sequence
// number, so notifications lost to a full socket are counted exactly, not guessed.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.h"

namespace kesti::kernel {

struct ProcNotification {
  enum class Kind { kFork, kExec, kExit };
  Kind kind = Kind::kExec;
  int32_t pid = 0;            // the thread
  int32_t tgid = 0;           // its process
  int32_t parent_tgid = 0;    // fork only
  uint64_t timestamp_ns = 0;  // CLOCK_MONOTONIC
};

// Decodes the netlink messages of buf, appending forks, execs and exits to out; gaps in the
// per-CPU sequence numbers (last_seq: CPU -> last number seen) are added to lost. Malformed or
// truncated messages are skipped.
void DecodeConnector(std::string_view buf, std::unordered_map<uint32_t, uint32_t>& last_seq,
                     std::vector<ProcNotification>& out, uint64_t& lost);

class ProcConnector {
 public:
  // Opens and subscribes; an error of kind kPermission without CAP_NET_ADMIN.
  static base::Result<std::unique_ptr<ProcConnector>> Open();
  ~ProcConnector();
  ProcConnector(const ProcConnector&) = delete;
  ProcConnector& operator=(const ProcConnector&) = delete;

  int Fd() const { return fd_; }
  // Reads what is queued without waiting. What a socket overflow (ENOBUFS) dropped shows as the
  // sequence gap of the next message from the same CPU.
  void Read(std::vector<ProcNotification>& out, uint64_t& lost);

 private:
  explicit ProcConnector(int fd) : fd_(fd) {}
  int fd_;
  std::unordered_map<uint32_t, uint32_t> last_seq_;
};

}  // namespace kesti::kernel
