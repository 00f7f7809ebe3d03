// The connection probe (eBPF, the inet_sock_set_state tracepoint): every TCP connection of this
// network namespace as the kernel makes it - a connect() with the connecting process, an accepted
// connection, and the close of either - with addresses, ports and the kernel's timestamps; and,
// where the kernel has the tcp_send_reset tracepoint, every attempt it refused with a reset. A
// thread of its own empties the probe's ring buffer as the kernel fills it; the records wait for
// Read in memory. Needs a kernel with BTF, CAP_BPF
// and CAP_PERFMON; without it the socket table is the only source.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace kesti::kernel {

struct ConnectRecord {
  // kRefused: a reset the kernel sent to an attempt no socket took (pid 0; remote: who tried,
  // local port: the port tried).
  enum class Kind { kOutbound, kInbound, kClosed, kRefused };
  Kind kind = Kind::kOutbound;
  bool inbound = false;  // the connection was accepted (for kClosed: how it began)
  int32_t pid = 0;       // the connecting process; 0 when accepted or outside this PID namespace
  std::string comm;
  std::string local_ip, remote_ip;
  uint16_t local_port = 0, remote_port = 0;  // a connect()'s local port is 0: not chosen yet
  uint64_t at_ns = 0;                        // CLOCK_MONOTONIC
  uint64_t start_ns = 0;  // when the connection was announced (= at_ns but for kClosed)
};

// Decodes one ring-buffer record; nullopt when it is too short or of an unknown kind.
std::optional<ConnectRecord> DecodeConnectRecord(std::string_view data);

class BpfConnect {
 public:
  // Loads and attaches the probe for this process's network and PID namespaces; an error when
  // this build or this kernel cannot.
  static base::Result<std::unique_ptr<BpfConnect>> Open();
  ~BpfConnect();
  BpfConnect(const BpfConnect&) = delete;
  BpfConnect& operator=(const BpfConnect&) = delete;

  // Records read from the ring by its own thread and kept until Read; beyond, counted as lost.
  static constexpr size_t kMaxHeld = 65536;

  // Appends every waiting record to out; lost is the total the probe could not queue so far (in
  // the kernel's ring or here), with those the kernel skipped.
  void Read(std::vector<ConnectRecord>& out, uint64_t& lost);
  // Of those, the probe's runs the kernel skipped (an interrupt during one on that processor).
  uint64_t Skipped() const;
  // Whether refused attempts are told (the kernel has the reset tracepoint).
  bool HearsRefusals() const;

  struct State;

 private:
  explicit BpfConnect(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

}  // namespace kesti::kernel
