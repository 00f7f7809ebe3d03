/* Exec probe: at every successful exec, the new program's process, parent, user, name, file,
 * argument vector and the start of its environment go to a ring buffer, so that even a process gone
 * within a microsecond is known with its command line. A process outside the agent's PID namespace
 * is not reported. */
#include <linux/types.h>

#include <linux/bpf.h>

#include <bpf/bpf_core_read.h>
#include <bpf/bpf_helpers.h>
#include <bpf/bpf_tracing.h>

#include "exec_event.h"
#include "probe.h"

struct mm_struct {
  unsigned long arg_start;
  unsigned long arg_end;
  unsigned long env_start;
  unsigned long env_end;
} __attribute__((preserve_access_index));

struct super_block {
  unsigned int s_dev;
} __attribute__((preserve_access_index));

struct inode {
  unsigned long i_ino;
  struct super_block *i_sb;
} __attribute__((preserve_access_index));

struct file {
  struct inode *f_inode;
} __attribute__((preserve_access_index));

struct linux_binprm {
  struct file *file;
  const char *filename;
} __attribute__((preserve_access_index));

SEC("tp_btf/sched_process_exec")
int BPF_PROG(kesti_exec, struct task_struct *p, int old_pid, struct linux_binprm *bprm) {
  __u32 pid = BPF_CORE_READ(p, tgid);
  __u32 ppid = BPF_CORE_READ(p, real_parent, tgid);
  if (pidns_inum != 0) {
    /* After exec the task leads its thread group: its pid is the process's. */
    struct pid *own = BPF_CORE_READ(p, thread_pid);
    int at = pidns_level(own);
    if (at < 0) return 0;
    pid = pid_at(own, at);
    ppid = pid_at(BPF_CORE_READ(p, real_parent, group_leader, thread_pid), at);
  }
  struct kesti_exec_event *e = bpf_ringbuf_reserve(&events, sizeof(*e), 0);
  if (!e) {
    count_lost();
    return 0;
  }
  e->pid = pid;
  e->ppid = ppid;
  e->uid = (__u32)bpf_get_current_uid_gid();
  e->start_ns = BPF_CORE_READ(p, start_time);
  bpf_get_current_comm(e->comm, sizeof(e->comm));
  bpf_probe_read_kernel_str(e->filename, sizeof(e->filename), BPF_CORE_READ(bprm, filename));
  /* The file executed, as the exec watch's descriptors show it: for a script, its interpreter. */
  e->ino = BPF_CORE_READ(bprm, file, f_inode, i_ino);
  e->dev = BPF_CORE_READ(bprm, file, f_inode, i_sb, s_dev);
  unsigned long start = BPF_CORE_READ(p, mm, arg_start);
  unsigned long end = BPF_CORE_READ(p, mm, arg_end);
  unsigned long len = end > start ? end - start : 0;
  if (len > KESTI_EXEC_ARGS_MAX) len = KESTI_EXEC_ARGS_MAX; /* a bound the verifier sees */
  if (bpf_probe_read_user(e->args, len, (const void *)start) != 0) len = 0;
  e->args_len = (__u32)len;
  /* The environment too, for the library it preloads: read here, it is this program's even when
   * the process has gone or run another by the time the agent looks. */
  start = BPF_CORE_READ(p, mm, env_start);
  end = BPF_CORE_READ(p, mm, env_end);
  len = end > start ? end - start : 0;
  e->env_total = (__u32)len;
  if (len > KESTI_EXEC_ENV_MAX) len = KESTI_EXEC_ENV_MAX;
  if (bpf_probe_read_user(e->env, len, (const void *)start) != 0) len = 0;
  e->env_len = (__u32)len;
  bpf_ringbuf_submit(e, 0);
  return 0;
}

char LICENSE[] SEC("license") = "GPL";
