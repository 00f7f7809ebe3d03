#include "kernel/bpf_exec.h"

#include <linux/types.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/text.h"
#include "kernel/bpf/exec_event.h"
#include "kernel/pid_namespace.h"

#ifdef KESTI_BPF
#include <bpf/libbpf.h>

#include "exec.skel.h"
#include "kernel/bpf_misses.h"
#endif

namespace kesti::kernel {

std::optional<ExecRecord> DecodeExecRecord(std::string_view data) {
  kesti_exec_event e;
  if (data.size() < offsetof(kesti_exec_event, args)) return std::nullopt;
  std::memset(&e, 0, sizeof e);
  std::memcpy(&e, data.data(), std::min(data.size(), sizeof e));
  ExecRecord r;
  r.pid = static_cast<int32_t>(e.pid);
  r.ppid = static_cast<int32_t>(e.ppid);
  r.uid = e.uid;
  r.start_ns = e.start_ns;
  if (e.ino != 0) {
    r.ino = e.ino;
    r.dev = makedev(e.dev >> 20, e.dev & 0xfffff);  // the kernel's encoding, as stat gives it
  }
  r.comm.assign(e.comm, strnlen(e.comm, sizeof e.comm));
  r.filename.assign(e.filename, strnlen(e.filename, sizeof e.filename));
  size_t len = std::min<size_t>(e.args_len, data.size() - offsetof(kesti_exec_event, args));
  len = std::min<size_t>(len, sizeof e.args);
  r.argv = base::SplitNul(std::string_view(e.args, len));
  // The environment counts only when the record holds all of it.
  const size_t env_at = offsetof(kesti_exec_event, env);
  if (data.size() >= env_at && e.env_len == e.env_total && e.env_len <= sizeof e.env &&
      e.env_len <= data.size() - env_at) {
    r.env.emplace(e.env, e.env_len);
  }
  return r;
}

#ifdef KESTI_BPF

struct BpfExec::State {
  kesti_exec* skel = nullptr;
  ring_buffer* ring = nullptr;
  std::vector<ExecRecord>* out = nullptr;
  std::chrono::steady_clock::time_point next_lost_check{};
  uint64_t lost = 0;
  ~State() {
    if (ring) ring_buffer__free(ring);
    if (skel) kesti_exec__destroy(skel);
  }
};

namespace {
int onRecord(void* ctx, void* data, size_t size) {
  auto* s = static_cast<BpfExec::State*>(ctx);
  if (auto r = DecodeExecRecord(std::string_view(static_cast<const char*>(data), size))) {
    s->out->push_back(std::move(*r));
  }
  return 0;
}
int quiet(enum libbpf_print_level, const char*, va_list) { return 0; }
}  // namespace

base::Result<std::unique_ptr<BpfExec>> BpfExec::Open() {
  libbpf_set_print(quiet);  // failures are reported by the caller, once
  auto s = std::make_unique<State>();
  s->skel = kesti_exec__open();
  if (!s->skel) return base::ErrnoError("open exec probe", errno ? errno : EINVAL);
  // Process ids as this process sees them: in a PID namespace of its own those of the host mean
  // nothing here.
  if (auto ns = OwnPidNamespace(); ns && *ns != kInitialPidNamespace) {
    s->skel->rodata->pidns_inum = *ns;
  }
  if (kesti_exec__load(s->skel) != 0) {
    return base::ErrnoError("load exec probe", errno ? errno : EINVAL);
  }
  if (kesti_exec__attach(s->skel) != 0) return base::ErrnoError("attach exec probe", errno);
  s->ring = ring_buffer__new(bpf_map__fd(s->skel->maps.events), onRecord, s.get(), nullptr);
  if (!s->ring) return base::ErrnoError("exec probe ring buffer", errno);
  return std::unique_ptr<BpfExec>(new BpfExec(std::move(s)));
}

int BpfExec::Fd() const { return ring_buffer__epoll_fd(s_->ring); }

void BpfExec::Read(std::vector<ExecRecord>& out, uint64_t& lost) {
  s_->out = &out;
  (void)ring_buffer__consume(s_->ring);
  s_->out = nullptr;
  // The probe's loss counter is a system call away: read once a second at most.
  auto now = std::chrono::steady_clock::now();
  if (now >= s_->next_lost_check) {
    s_->next_lost_check = now + std::chrono::seconds(1);
    __u32 zero = 0;
    __u64 n = 0;
    if (bpf_map__lookup_elem(s_->skel->maps.lost, &zero, sizeof zero, &n, sizeof n, 0) == 0) {
      s_->lost = n + ProbeMisses(bpf_program__fd(s_->skel->progs.kesti_exec));
    }
  }
  lost = s_->lost;
}

#else

struct BpfExec::State {};

base::Result<std::unique_ptr<BpfExec>> BpfExec::Open() {
  return base::Error("this build has no eBPF support", base::ErrorKind::kInvalid);
}
int BpfExec::Fd() const { return -1; }
void BpfExec::Read(std::vector<ExecRecord>&, uint64_t&) {}

#endif

BpfExec::BpfExec(std::unique_ptr<State> s) : s_(std::move(s)) {}
BpfExec::~BpfExec() = default;

}  // namespace kesti::kernel
