/* The record the connection probe puts in its ring buffer, shared by the probe and the agent. */
#ifndef KESTI_KERNEL_BPF_CONNECT_EVENT_H
#define KESTI_KERNEL_BPF_CONNECT_EVENT_H

#define KESTI_CONNECT_OUTBOUND 1 /* the socket went to SYN_SENT: a connect() */
#define KESTI_CONNECT_INBOUND 2  /* SYN_RECV to ESTABLISHED: a connection accepted */
#define KESTI_CONNECT_CLOSED 3   /* a socket announced by one of the above reached CLOSE */
#define KESTI_CONNECT_RESET 4    /* a reset sent to a SYN no socket took: a refused attempt */

struct kesti_connect_event {
  __u64 at_ns;    /* CLOCK_MONOTONIC, when the transition happened */
  __u64 start_ns; /* the announcing transition's time (CLOSED records); at_ns otherwise */
  __u32 pid;      /* the connecting process; 0 for an accepted connection */
  __u16 family;   /* AF_INET or AF_INET6 */
  __u8 kind;
  __u8 began; /* OUTBOUND or INBOUND: how the connection was announced */
  __u16 lport, rport; /* host order */
  __u8 laddr[16], raddr[16]; /* network order; the first 4 bytes for AF_INET */
  char comm[16];      /* the connecting task's name */
};

#endif
