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
#include <poll.h>

#include <mutex>
#include <thread>

#include "base/thread.h"
#include "connect.skel.h"
#include "kernel/bpf_misses.h"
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
    case KESTI_CONNECT_RESET:
      r.kind = ConnectRecord::Kind::kRefused;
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
  std::mutex mu;
  std::vector<ConnectRecord> held;  // read from the ring, waiting for Read
  uint64_t held_lost = 0;           // records beyond kMaxHeld, counted only
  std::jthread drainer;             // empties the ring as it fills; joined first
  bool refusals = false;            // the reset hook is loaded
  ~State() {
    drainer.request_stop();
    if (drainer.joinable()) drainer.join();
    if (ring) ring_buffer__free(ring);
    if (skel) kesti_connect__destroy(skel);
  }
};

namespace {
int onRecord(void* ctx, void* data, size_t size) {
  auto* s = static_cast<BpfConnect::State*>(ctx);
  if (auto r = DecodeConnectRecord(std::string_view(static_cast<const char*>(data), size))) {
    std::lock_guard lock(s->mu);
    if (s->held.size() < BpfConnect::kMaxHeld) {
      s->held.push_back(std::move(*r));
    } else {
      ++s->held_lost;
    }
  }
  return 0;
}

// Reads the ring whenever the kernel has put records in it, until the stop: the ring never
// waits a whole cycle of the collector, so a storm of connections does not overflow it.
void drain(std::stop_token token, BpfConnect::State* s) {
  base::NameThread("kesti-connprobe");
  const int ring_fd = ring_buffer__epoll_fd(s->ring);
  base::WithStopFd(token, [&](int stop_fd) {
    pollfd fds[2] = {{ring_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    while (!token.stop_requested()) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      if (fds[0].revents != 0) (void)ring_buffer__consume(s->ring);
    }
  });
}
int quiet(enum libbpf_print_level, const char*, va_list) { return 0; }
}  // namespace

base::Result<std::unique_ptr<BpfConnect>> BpfConnect::Open() {
  libbpf_set_print(quiet);  // failures are reported by the caller, once
  auto s = std::make_unique<State>();
  s->skel = kesti_connect__open();
  if (!s->skel) return base::ErrnoError("open connection probe", errno ? errno : EINVAL);
  __u32 pidns = 0, netns = 0;
  if (auto ns = OwnPidNamespace(); ns && *ns != kInitialPidNamespace) pidns = *ns;
  // The probe sees every network namespace of the host: only this one's sockets are wanted.
  struct stat st;
  if (::stat("/proc/thread-self/ns/net", &st) == 0) netns = static_cast<__u32>(st.st_ino);
  s->skel->rodata->pidns_inum = pidns;
  s->skel->rodata->netns_inum = netns;
  s->refusals = true;
  if (kesti_connect__load(s->skel) != 0) {
    // A kernel without the reset tracepoint: the connections alone.
    kesti_connect__destroy(s->skel);
    s->skel = kesti_connect__open();
    if (!s->skel) return base::ErrnoError("open connection probe", errno ? errno : EINVAL);
    s->skel->rodata->pidns_inum = pidns;
    s->skel->rodata->netns_inum = netns;
    bpf_program__set_autoload(s->skel->progs.kesti_reset, false);
    s->refusals = false;
    if (kesti_connect__load(s->skel) != 0) {
      return base::ErrnoError("load connection probe", errno ? errno : EINVAL);
    }
  }
  if (kesti_connect__attach(s->skel) != 0) {
    return base::ErrnoError("attach connection probe", errno);
  }
  s->ring = ring_buffer__new(bpf_map__fd(s->skel->maps.events), onRecord, s.get(), nullptr);
  if (!s->ring) return base::ErrnoError("connection probe ring buffer", errno);
  State* raw = s.get();
  s->drainer = std::jthread([raw](std::stop_token token) { drain(token, raw); });
  return std::unique_ptr<BpfConnect>(new BpfConnect(std::move(s)));
}

void BpfConnect::Read(std::vector<ConnectRecord>& out, uint64_t& lost) {
  uint64_t held_lost = 0;
  {
    std::lock_guard lock(s_->mu);
    if (out.empty()) {
      out.swap(s_->held);
    } else {
      out.insert(out.end(), std::make_move_iterator(s_->held.begin()),
                 std::make_move_iterator(s_->held.end()));
      s_->held.clear();
    }
    held_lost = s_->held_lost;
  }
  __u32 zero = 0;
  __u64 n = 0;
  if (bpf_map__lookup_elem(s_->skel->maps.lost, &zero, sizeof zero, &n, sizeof n, 0) == 0) {
    lost = n + held_lost + Skipped();
  }
}

uint64_t BpfConnect::Skipped() const {
  uint64_t n = ProbeMisses(bpf_program__fd(s_->skel->progs.kesti_connect));
  if (s_->refusals) n += ProbeMisses(bpf_program__fd(s_->skel->progs.kesti_reset));
  return n;
}

bool BpfConnect::HearsRefusals() const { return s_->refusals; }

#else

struct BpfConnect::State {};

base::Result<std::unique_ptr<BpfConnect>> BpfConnect::Open() {
  return base::Error("this build has no eBPF support", base::ErrorKind::kInvalid);
}
void BpfConnect::Read(std::vector<ConnectRecord>&, uint64_t&) {}
uint64_t BpfConnect::Skipped() const { return 0; }
bool BpfConnect::HearsRefusals() const { return false; }

#endif

BpfConnect::BpfConnect(std::unique_ptr<State> s) : s_(std::move(s)) {}
BpfConnect::~BpfConnect() = default;

}  // namespace kesti::kernel
