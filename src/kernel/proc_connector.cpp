#include "kernel/proc_connector.h"

#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kernel/pid_namespace.h"

namespace kesti::kernel {

void DecodeConnector(std::string_view buf, std::unordered_map<uint32_t, uint32_t>& last_seq,
                     std::vector<ProcNotification>& out, uint64_t& lost) {
  const char* p = buf.data();
  size_t left = buf.size();
  while (left >= NLMSG_HDRLEN) {
    nlmsghdr nh;
    std::memcpy(&nh, p, sizeof nh);
    if (nh.nlmsg_len < NLMSG_HDRLEN || nh.nlmsg_len > left) return;
    size_t step = std::min<size_t>(NLMSG_ALIGN(nh.nlmsg_len), left);
    const char* payload = p + NLMSG_HDRLEN;
    size_t payload_len = nh.nlmsg_len - NLMSG_HDRLEN;
    p += step;
    left -= step;
    if (nh.nlmsg_type == NLMSG_NOOP || nh.nlmsg_type == NLMSG_ERROR) continue;
    if (payload_len < sizeof(cn_msg)) continue;
    cn_msg msg;
    std::memcpy(&msg, payload, sizeof msg);
    if (msg.id.idx != CN_IDX_PROC || msg.id.val != CN_VAL_PROC) continue;
    size_t data_len = std::min<size_t>(msg.len, payload_len - sizeof(cn_msg));
    // The fixed head of proc_event: what, cpu, timestamp; then the union.
    constexpr size_t kHead = offsetof(proc_event, event_data);
    if (data_len < kHead) continue;
    proc_event ev;
    std::memset(&ev, 0, sizeof ev);
    std::memcpy(&ev, payload + sizeof(cn_msg), std::min(data_len, sizeof ev));
    if (ev.what != proc_event::PROC_EVENT_NONE) {
      auto [it, fresh] = last_seq.try_emplace(ev.cpu, msg.seq);
      if (!fresh) {
        uint32_t gap = msg.seq - it->second - 1;  // wraps like the kernel's counter
        if (gap < (1u << 31)) lost += gap;
        it->second = msg.seq;
      }
    }
    ProcNotification n;
    n.timestamp_ns = ev.timestamp_ns;
    switch (ev.what) {
      case proc_event::PROC_EVENT_FORK:
        if (data_len < kHead + sizeof(ev.event_data.fork)) continue;
        n.kind = ProcNotification::Kind::kFork;
        n.pid = ev.event_data.fork.child_pid;
        n.tgid = ev.event_data.fork.child_tgid;
        n.parent_tgid = ev.event_data.fork.parent_tgid;
        break;
      case proc_event::PROC_EVENT_EXEC:
        if (data_len < kHead + sizeof(ev.event_data.exec)) continue;
        n.kind = ProcNotification::Kind::kExec;
        n.pid = ev.event_data.exec.process_pid;
        n.tgid = ev.event_data.exec.process_tgid;
        break;
      case proc_event::PROC_EVENT_EXIT:
        if (data_len < offsetof(proc_event, event_data.exit.exit_signal)) continue;
        n.kind = ProcNotification::Kind::kExit;
        n.pid = ev.event_data.exit.process_pid;
        n.tgid = ev.event_data.exit.process_tgid;
        break;
      default:
        continue;
    }
    out.push_back(n);
  }
}

base::Result<std::unique_ptr<ProcConnector>> ProcConnector::Open() {
  // The kernel ignores a subscription from another PID namespace, and what it sends to other
  // listeners carries the host's process ids.
  if (auto ns = OwnPidNamespace(); ns && *ns != kInitialPidNamespace) {
    return base::Error("not in the initial PID namespace", base::ErrorKind::kInvalid);
  }
  int fd = ::socket(PF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_CONNECTOR);
  if (fd < 0) return base::ErrnoError("process connector socket", errno);
  // A larger queue rides out bursts between two reads.
  int size = 4 << 20;
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
  sockaddr_nl addr{};
  addr.nl_family = AF_NETLINK;
  addr.nl_groups = CN_IDX_PROC;
  addr.nl_pid = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int err = errno;
    ::close(fd);
    return base::ErrnoError("process connector bind", err);
  }
  // netlink header, connector header, then the operation.
  alignas(nlmsghdr) char req[NLMSG_LENGTH(sizeof(cn_msg) + sizeof(proc_cn_mcast_op))] = {};
  nlmsghdr nh{};
  nh.nlmsg_len = sizeof req;
  nh.nlmsg_type = NLMSG_DONE;
  nh.nlmsg_pid = static_cast<uint32_t>(::getpid());
  cn_msg cn{};
  cn.id.idx = CN_IDX_PROC;
  cn.id.val = CN_VAL_PROC;
  cn.len = sizeof(proc_cn_mcast_op);
  proc_cn_mcast_op op = PROC_CN_MCAST_LISTEN;
  std::memcpy(req, &nh, sizeof nh);
  std::memcpy(req + NLMSG_HDRLEN, &cn, sizeof cn);
  std::memcpy(req + NLMSG_HDRLEN + sizeof cn, &op, sizeof op);
  if (::send(fd, req, sizeof req, 0) < 0) {
    int err = errno;
    ::close(fd);
    return base::ErrnoError("process connector subscribe", err);
  }
  return std::unique_ptr<ProcConnector>(new ProcConnector(fd));
}

ProcConnector::~ProcConnector() { ::close(fd_); }

void ProcConnector::Read(std::vector<ProcNotification>& out, uint64_t& lost) {
  alignas(nlmsghdr) char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // An overflow: the next message's sequence number tells how many were dropped.
      if (errno == ENOBUFS) continue;
      return;  // EAGAIN: nothing more queued
    }
    DecodeConnector(std::string_view(buf, static_cast<size_t>(n)), last_seq_, out, lost);
  }
}

}  // namespace kesti::kernel
