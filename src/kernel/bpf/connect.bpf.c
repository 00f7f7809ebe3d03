/* Connection probe: every TCP connection of the agent's network namespace as its state changes,
 * so that one that lasts a millisecond is known with its process and addresses. A connect() is
 * reported from the connecting task (process and name); an accepted connection when it becomes
 * established; either one again when it closes, with the local address the kernel chose by then
 * and the time it was announced. A reset the kernel sends to a segment that reached no socket (an
 * attempt on a port nobody listens on: what a port scan meets most) is reported with the
 * segment's addresses. */
#include <linux/types.h>

#include <linux/bpf.h>

#include <bpf/bpf_core_read.h>
#include <bpf/bpf_helpers.h>
#include <bpf/bpf_tracing.h>

#include "connect_event.h"
/* 1 MiB: over 10 000 records of 80 bytes in flight, where a connection makes two or three. */
#define KESTI_RING_BYTES (1 << 20)
#include "probe.h"

#define KESTI_AF_INET 2
#define KESTI_AF_INET6 10
#define KESTI_TCP_ESTABLISHED 1
#define KESTI_TCP_SYN_SENT 2
#define KESTI_TCP_SYN_RECV 3
#define KESTI_TCP_CLOSE 7

struct in6_addr {
  __u8 bytes[16];
};

struct net {
  struct ns_common ns;
} __attribute__((preserve_access_index));

typedef struct {
  struct net *net;
} possible_net_t;

struct sock_common {
  __be32 skc_daddr;
  __be32 skc_rcv_saddr;
  __be16 skc_dport;
  __u16 skc_num;
  unsigned short skc_family;
  possible_net_t skc_net;
  struct in6_addr skc_v6_daddr;
  struct in6_addr skc_v6_rcv_saddr;
} __attribute__((preserve_access_index));

struct sock {
  struct sock_common __sk_common;
} __attribute__((preserve_access_index));

struct net_device {
  possible_net_t nd_net;
} __attribute__((preserve_access_index));

struct sk_buff {
  struct net_device *dev;
  unsigned char *head;
  __u16 transport_header;
  __u16 network_header;
  __be16 protocol;
} __attribute__((preserve_access_index));

/* The fixed headers as they are on the wire. */
struct kesti_iphdr {
  __u8 ihl_version, tos;
  __be16 tot_len, id, frag_off;
  __u8 ttl, protocol;
  __u16 check;
  __be32 saddr, daddr;
};

struct kesti_ipv6hdr {
  __u8 priority_version, flow_lbl[3];
  __be16 payload_len;
  __u8 nexthdr, hop_limit;
  struct in6_addr saddr, daddr;
};

struct kesti_tcphdr {
  __be16 source, dest;
  __be32 seq, ack_seq;
  __u8 doff, flags;
};

#define KESTI_TCP_SYN 0x02
#define KESTI_TCP_ACK 0x10

/* The inode of the agent's network namespace (/proc/self/ns/net); 0 reports every namespace. */
const volatile __u32 netns_inum = 0;

/* The sockets announced and not yet closed, with what their close record repeats. */
struct announced {
  __u64 start_ns;
  __u32 pid;
  __u16 lport; /* a connect()'s, once established: a socket in TIME_WAIT has given it back */
  __u8 kind;
  char comm[16];
};

struct {
  __uint(type, BPF_MAP_TYPE_LRU_HASH);
  __uint(max_entries, 65536);
  __type(key, __u64);
  __type(value, struct announced);
} open_socks SEC(".maps");

/* The calling task's process as the agent's PID namespace numbers it; 0 outside it. */
static __always_inline __u32 current_pid(void) {
  if (pidns_inum == 0) return (__u32)(bpf_get_current_pid_tgid() >> 32);
  struct task_struct *task = (struct task_struct *)bpf_get_current_task();
  struct pid *own = BPF_CORE_READ(task, group_leader, thread_pid);
  int at = pidns_level(own);
  return at < 0 ? 0 : pid_at(own, at);
}

static __always_inline int submit(const struct sock *sk, __u8 kind, __u64 now,
                                  const struct announced *a) {
  struct kesti_connect_event *e = bpf_ringbuf_reserve(&events, sizeof(*e), 0);
  if (!e) {
    count_lost();
    return 0;
  }
  __builtin_memset(e, 0, sizeof(*e));
  e->at_ns = now;
  e->start_ns = a->start_ns;
  e->pid = a->pid;
  e->kind = kind;
  e->began = a->kind;
  __builtin_memcpy(e->comm, a->comm, sizeof(e->comm));
  e->family = BPF_CORE_READ(sk, __sk_common.skc_family);
  e->lport = BPF_CORE_READ(sk, __sk_common.skc_num);
  if (e->lport == 0) e->lport = a->lport;
  e->rport = __builtin_bswap16(BPF_CORE_READ(sk, __sk_common.skc_dport));
  if (e->family == KESTI_AF_INET6) {
    BPF_CORE_READ_INTO(&e->laddr, sk, __sk_common.skc_v6_rcv_saddr);
    BPF_CORE_READ_INTO(&e->raddr, sk, __sk_common.skc_v6_daddr);
  } else {
    __be32 l = BPF_CORE_READ(sk, __sk_common.skc_rcv_saddr);
    __be32 r = BPF_CORE_READ(sk, __sk_common.skc_daddr);
    __builtin_memcpy(e->laddr, &l, 4);
    __builtin_memcpy(e->raddr, &r, 4);
  }
  bpf_ringbuf_submit(e, 0);
  return 0;
}

SEC("tp_btf/inet_sock_set_state")
int BPF_PROG(kesti_connect, const struct sock *sk, int oldstate, int newstate) {
  unsigned short family = BPF_CORE_READ(sk, __sk_common.skc_family);
  if (family != KESTI_AF_INET && family != KESTI_AF_INET6) return 0;
  if (netns_inum != 0 && BPF_CORE_READ(sk, __sk_common.skc_net.net, ns.inum) != netns_inum) {
    return 0;
  }
  __u64 key = (__u64)sk;
  __u64 now = bpf_ktime_get_ns();
  if (newstate == KESTI_TCP_SYN_SENT ||
      (newstate == KESTI_TCP_ESTABLISHED && oldstate == KESTI_TCP_SYN_RECV)) {
    struct announced a = {.start_ns = now};
    if (newstate == KESTI_TCP_SYN_SENT) {
      a.kind = KESTI_CONNECT_OUTBOUND;
      a.pid = current_pid();
      bpf_get_current_comm(a.comm, sizeof(a.comm));
    } else {
      a.kind = KESTI_CONNECT_INBOUND; /* in the kernel's context: the owner is the listener's */
    }
    bpf_map_update_elem(&open_socks, &key, &a, BPF_ANY);
    return submit(sk, a.kind, now, &a);
  }
  if (newstate == KESTI_TCP_ESTABLISHED && oldstate == KESTI_TCP_SYN_SENT) {
    struct announced *a = bpf_map_lookup_elem(&open_socks, &key);
    if (a) a->lport = BPF_CORE_READ(sk, __sk_common.skc_num);
    return 0;
  }
  if (newstate == KESTI_TCP_CLOSE) {
    struct announced *a = bpf_map_lookup_elem(&open_socks, &key);
    if (!a) return 0;
    struct announced copy = *a;
    bpf_map_delete_elem(&open_socks, &key);
    return submit(sk, KESTI_CONNECT_CLOSED, now, &copy);
  }
  return 0;
}

#define KESTI_ETH_P_IP 0x0800
#define KESTI_ETH_P_IPV6 0x86DD

/* A reset sent without a socket answers a segment that reached none; when that segment opened a
 * connection (SYN without ACK) it is a refused attempt: its source is the peer that tried, its
 * destination the local port tried. A late segment of a connection already gone is none. Loaded
 * only where the kernel has the tracepoint. */
SEC("tp_btf/tcp_send_reset")
int BPF_PROG(kesti_reset, const struct sock *sk, const struct sk_buff *skb) {
  if (sk || !skb) return 0;
  struct net_device *dev = BPF_CORE_READ(skb, dev);
  if (!dev) return 0;
  if (netns_inum != 0 && BPF_CORE_READ(dev, nd_net.net, ns.inum) != netns_inum) return 0;
  unsigned char *head = BPF_CORE_READ(skb, head);
  __u16 nh = BPF_CORE_READ(skb, network_header), th = BPF_CORE_READ(skb, transport_header);
  __u16 proto = __builtin_bswap16(BPF_CORE_READ(skb, protocol));
  struct kesti_connect_event *e = bpf_ringbuf_reserve(&events, sizeof(*e), 0);
  if (!e) {
    count_lost();
    return 0;
  }
  __builtin_memset(e, 0, sizeof(*e));
  e->at_ns = e->start_ns = bpf_ktime_get_ns();
  e->kind = KESTI_CONNECT_RESET;
  if (proto == KESTI_ETH_P_IP) {
    struct kesti_iphdr ip;
    if (bpf_probe_read_kernel(&ip, sizeof ip, head + nh) != 0) goto drop;
    e->family = KESTI_AF_INET;
    __builtin_memcpy(e->raddr, &ip.saddr, 4);
    __builtin_memcpy(e->laddr, &ip.daddr, 4);
  } else if (proto == KESTI_ETH_P_IPV6) {
    struct kesti_ipv6hdr ip;
    if (bpf_probe_read_kernel(&ip, sizeof ip, head + nh) != 0) goto drop;
    e->family = KESTI_AF_INET6;
    __builtin_memcpy(e->raddr, &ip.saddr, 16);
    __builtin_memcpy(e->laddr, &ip.daddr, 16);
  } else {
    goto drop;
  }
  struct kesti_tcphdr tcp;
  if (bpf_probe_read_kernel(&tcp, sizeof tcp, head + th) != 0) goto drop;
  if ((tcp.flags & (KESTI_TCP_SYN | KESTI_TCP_ACK)) != KESTI_TCP_SYN) goto drop;
  e->rport = __builtin_bswap16(tcp.source);
  e->lport = __builtin_bswap16(tcp.dest);
  bpf_ringbuf_submit(e, 0);
  return 0;
drop:
  bpf_ringbuf_discard(e, 0);
  return 0;
}

char LICENSE[] SEC("license") = "GPL";
