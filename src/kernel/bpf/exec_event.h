/* The record the exec probe puts in its ring buffer, shared by the probe and the agent. */
#ifndef KESTI_KERNEL_BPF_EXEC_EVENT_H
#define KESTI_KERNEL_BPF_EXEC_EVENT_H

#define KESTI_EXEC_ARGS_MAX 2048
#define KESTI_EXEC_FILENAME_MAX 256
#define KESTI_EXEC_ENV_MAX 4096

struct kesti_exec_event {
  __u32 pid;  /* the process (thread-group id) */
  __u32 ppid; /* its parent's process id */
  __u32 uid;
  __u32 args_len; /* bytes of args used: the argument vector, each argument ended by a NUL */
  __u64 start_ns; /* the process's start, CLOCK_MONOTONIC */
  __u64 ino;      /* the file the kernel executed (a script's interpreter): its inode */
  __u32 dev;      /* and its filesystem's device, as the kernel encodes it (major << 20 | minor) */
  __u32 pad;
  char comm[16];
  char filename[KESTI_EXEC_FILENAME_MAX];
  char args[KESTI_EXEC_ARGS_MAX];
  __u32 env_len;   /* bytes of env used: the environment's first bytes, each entry ended by a NUL */
  __u32 env_total; /* the whole environment's size: more than env_len when it was cut */
  char env[KESTI_EXEC_ENV_MAX];
};

#endif
