// The decoders of what the kernel hands over (process connector messages, fanotify records in
// descriptor and in file-identifier mode, exec and connection probe records, socket diagnostics,
// neighbour updates, DNS queries, device uevents): any bytes decode without reading past them, and
// every decoded record stays within what the bytes could hold.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kernel/bpf_connect.h"
#include "kernel/bpf_exec.h"
#include "kernel/dns_capture.h"
#include "kernel/exec_watch.h"
#include "kernel/neigh_watch.h"
#include "kernel/proc_connector.h"
#include "kernel/sock_diag.h"
#include "kernel/tree_watch.h"
#include "kernel/uevent_watch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view buf(reinterpret_cast<const char*>(data), size);
  std::unordered_map<uint32_t, uint32_t> seq;
  std::vector<kesti::kernel::ProcNotification> notes;
  uint64_t lost = 0;
  kesti::kernel::DecodeConnector(buf, seq, notes, lost);
  if (notes.size() > size / 16 + 1) std::abort();
  auto records = kesti::kernel::DecodeFanotify(buf);
  if (records.size() > size / 24 + 1) std::abort();
  auto tree = kesti::kernel::parseFanotifyBuffer(buf);
  for (const auto& e : tree.events) {
    if (e.Handle.empty() || e.Handle.size() + e.Name.size() > size) std::abort();
  }
  if (auto r = kesti::kernel::DecodeExecRecord(buf)) {
    size_t bytes = 0;
    for (const auto& a : r->argv) bytes += a.size();
    if (bytes > size || r->comm.size() > 16 || r->filename.size() > 256) std::abort();
  }
  std::vector<kesti::sysinfo::Socket> sockets;
  int err = 0;
  (void)kesti::kernel::DecodeInetDiag(buf, 6, sockets, err);
  if (sockets.size() > size / 72 + 1) std::abort();
  if (auto c = kesti::kernel::DecodeConnectRecord(buf)) {
    if (c->comm.size() > 16 || c->remote_ip.size() > 45) std::abort();
  }
  std::vector<kesti::kernel::NeighbourChange> neighbours;
  kesti::kernel::DecodeNeighbourMessages(buf, neighbours);
  // Each change takes a header, a neighbour message and a destination attribute.
  if (neighbours.size() > size / 36 + 1) std::abort();
  for (const auto& n : neighbours) {
    if (n.mac.size() > 32 * 3) std::abort();
  }
  if (auto name = kesti::kernel::DecodeDnsQuestion(buf)) {
    if (name->empty() || name->size() > 253 || name->size() > size) std::abort();
  }
  if (kesti::kernel::DnsMessageOfPacket(buf).size() > size) std::abort();
  if (auto name = kesti::kernel::DecodeDnsPtrAnswer(buf)) {
    if (name->empty() || name->size() > 254 || name->size() > size) std::abort();
  }
  if (auto e = kesti::kernel::DecodeUEvent(buf)) {
    if (e->subsystem.empty() || e->action.empty() || e->action.size() + e->devpath.size() > size) {
      std::abort();
    }
  }
  return 0;
}
