/* What the probes share: the ring buffer their records go to and the count of those it had no
 * room for; tasks and PID namespaces as they read them (only the fields used are declared, and
 * CO-RE relocates them on any kernel with BTF). Process ids are reported as the agent's PID
 * namespace numbers them (its inode is set before loading). */
#ifndef KESTI_KERNEL_BPF_PROBE_H
#define KESTI_KERNEL_BPF_PROBE_H

/* A probe may take a smaller ring: the ring is mapped twice in the agent (for reads across its
 * end), so each MiB costs two of its resident memory. */
#ifndef KESTI_RING_BYTES
#define KESTI_RING_BYTES (4 << 20)
#endif

struct {
  __uint(type, BPF_MAP_TYPE_RINGBUF);
  __uint(max_entries, KESTI_RING_BYTES);
} events SEC(".maps");

/* Records the ring buffer had no room for. */
struct {
  __uint(type, BPF_MAP_TYPE_ARRAY);
  __uint(max_entries, 1);
  __type(key, __u32);
  __type(value, __u64);
} lost SEC(".maps");

static __always_inline void count_lost(void) {
  __u32 zero = 0;
  __u64 *n = bpf_map_lookup_elem(&lost, &zero);
  if (n) __sync_fetch_and_add(n, 1);
}

struct ns_common {
  unsigned int inum;
} __attribute__((preserve_access_index));

struct pid_namespace {
  struct ns_common ns;
} __attribute__((preserve_access_index));

struct upid {
  int nr;
  struct pid_namespace *ns;
} __attribute__((preserve_access_index));

struct pid {
  unsigned int level;
  struct upid numbers[];
} __attribute__((preserve_access_index));

struct mm_struct;

struct task_struct {
  int pid;
  int tgid;
  unsigned long long start_time;
  struct task_struct *real_parent;
  struct task_struct *group_leader;
  struct pid *thread_pid;
  struct mm_struct *mm;
} __attribute__((preserve_access_index));

/* The inode of the agent's PID namespace (/proc/self/ns/pid); 0 reports the ids of the initial
 * namespace. */
const volatile __u32 pidns_inum = 0;

/* The deepest PID namespace the kernel allows is 32 levels down. */
#define KESTI_PIDNS_LEVELS 33

/* The level of the agent's namespace in the numbers of pid, or -1 when pid has no number there. */
static __always_inline int pidns_level(struct pid *pid) {
  unsigned int level = BPF_CORE_READ(pid, level);
  struct upid *numbers = __builtin_preserve_access_index(&pid->numbers[0]);
  for (int i = 0; i < KESTI_PIDNS_LEVELS; i++) {
    if ((unsigned int)i > level) break;
    struct pid_namespace *ns = BPF_CORE_READ(numbers + i, ns);
    if (BPF_CORE_READ(ns, ns.inum) == pidns_inum) return i;
  }
  return -1;
}

/* The number of a process's pid at a level found by pidns_level, or 0. */
static __always_inline __u32 pid_at(struct pid *pid, int at) {
  if (at < 0 || at >= KESTI_PIDNS_LEVELS || (unsigned int)at > BPF_CORE_READ(pid, level)) return 0;
  struct upid *numbers = __builtin_preserve_access_index(&pid->numbers[0]);
  struct pid_namespace *ns = BPF_CORE_READ(numbers + at, ns);
  if (BPF_CORE_READ(ns, ns.inum) != pidns_inum) return 0;
  return (__u32)BPF_CORE_READ(numbers + at, nr);
}

#endif
