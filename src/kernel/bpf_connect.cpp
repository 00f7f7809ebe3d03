#include "kernel/bpf_connect.h"

#include <arpa/inet.h>
#include <linux/types.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "kernel/bpf/connect_event.h"
#include "kernel/pid_namespace.h"

#ifdef KESTI_BPF
#include <bpf/libbpf.h>

#include "connect.skel.h"
#endif

namespace kesti::kernel {

namespace {

std::string addressText(uint16_t family, const uint8_t* bytes) {
  char buf[INET6_ADDRSTRLEN] = "";
  ::inet_ntop(family == AF_INET6 ? AF_INET6 : AF_INET, bytes, buf, sizeof buf);
  return buf;
}

}  // namespace

std::optional<ConnectRecord> DecodeConnectRecord(std::string_view data) {
  kesti_connect_event e;
  if (data.size() < sizeof e) return std::nullopt;
  std::memcpy(&e, data.data(), sizeof e);
  ConnectRecord r;
  switch (e.kind) {
    case KESTI_CONNECT_OUTBOUND:
      r.kind = ConnectRecord::Kind::kOutbound;
      break;
    case KESTI_CONNECT_INBOUND:
      r.kind = ConnectRecord::Kind::kInbound;
      r.inbound = true;
      break;
    case KESTI_CONNECT_CLOSED:
      r.kind = ConnectRecord::Kind::kClosed;
      break;
    default:
      return std::nullopt;
  }
  if (e.family != AF_INET && e.family != AF_INET6) return std::nullopt;
  r.pid = static_cast<int32_t>(e.pid);
  r.comm.assign(e.comm, strnlen(e.comm, sizeof e.comm));
  r.local_ip = addressText(e.family, e.laddr);
  r.remote_ip = addressText(e.family, e.raddr);
  r.local_port = e.lport;
  r.remote_port = e.rport;
  r.at_ns = e.at_ns;
  r.start_ns = e.start_ns;
  if (r.kind == ConnectRecord::Kind::kClosed) r.inbound = e.began == KESTI_CONNECT_INBOUND;
  return r;
}

#ifdef KESTI_BPF

struct BpfConnect::State {
  kesti_connect* skel = nullptr;
  ring_buffer* ring = nullptr;
  std::vector<ConnectRecord>* out = nullptr;
  ~State() {
    if (ring) ring_buffer__free(ring);
    if (skel) kesti_connect__destroy(skel);
  }
};

namespace {
int onRecord(void* ctx, void* data, size_t size) {
  auto* s = static_cast<BpfConnect::State*>(ctx);
  if (auto r = DecodeConnectRecord(std::string_view(static_cast<const char*>(data), size))) {
    s->out->push_back(std::move(*r));
  }
  return 0;
}
int quiet(enum libbpf_print_level, const char*, va_list) { return 0; }
}  // namespace

base::Result<std::unique_ptr<BpfConnect>> BpfConnect::Open() {
  libbpf_set_print(quiet);  // failures are reported by the caller, once
  auto s = std::make_unique<State>();
  s->skel = kesti_connect__open();
  if (!s->skel) return base::ErrnoError("open connection probe", errno ? errno : EINVAL);
  if (auto ns = OwnPidNamespace(); ns && *ns != kInitialPidNamespace) {
    s->skel->rodata->pidns_inum = *ns;
  }
  // The probe sees every network namespace of the host: only this one's sockets are wanted.
  struct stat st;
  if (::stat("/proc/thread-self/ns/net", &st) == 0) {
    s->skel->rodata->netns_inum = static_cast<__u32>(st.st_ino);
  }
  if (kesti_connect__load(s->skel) != 0) {
    return base::ErrnoError("load connection probe", errno ? errno : EINVAL);
  }
  if (kesti_connect__attach(s->skel) != 0) {
    return base::ErrnoError("attach connection probe", errno);
  }
  s->ring = ring_buffer__new(bpf_map__fd(s->skel->maps.events), onRecord, s.get(), nullptr);
  if (!s->ring) return base::ErrnoError("connection probe ring buffer", errno);
  return std::unique_ptr<BpfConnect>(new BpfConnect(std::move(s)));
}

void BpfConnect::Read(std::vector<ConnectRecord>& out, uint64_t& lost) {
  s_->out = &out;
  (void)ring_buffer__consume(s_->ring);
  s_->out = nullptr;
  __u32 zero = 0;
  __u64 n = 0;
  if (bpf_map__lookup_elem(s_->skel->maps.lost, &zero, sizeof zero, &n, sizeof n, 0) == 0) {
    lost = n;
  }
}

#else

struct BpfConnect::State {};

base::Result<std::unique_ptr<BpfConnect>> BpfConnect::Open() {
  return base::Error("this build has no eBPF support", base::ErrorKind::kInvalid);
}
void BpfConnect::Read(std::vector<ConnectRecord>&, uint64_t&) {}

#endif

BpfConnect::BpfConnect(std::unique_ptr<State> s) : s_(std::move(s)) {}
BpfConnect::~BpfConnect() = default;

}  // namespace kesti::kernel
