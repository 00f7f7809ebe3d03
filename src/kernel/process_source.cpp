#include "kernel/process_source.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <limits>
#include <optional>
#include <unordered_map>

#include "base/thread.h"
#include "kernel/bpf_exec.h"
#include "kernel/exec_watch.h"
#include "kernel/proc_connector.h"
#include "sysinfo/sysinfo.h"

namespace kesti::kernel {

namespace {

// What the side sources told about a PID, held until its exec notification is handled.
constexpr size_t kMaxHeld = 8192;

uint64_t monotonicNs() {
  timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// A CLOCK_MONOTONIC instant as wall-clock time.
base::Time wallOf(uint64_t mono_ns) {
  auto now = std::chrono::system_clock::now();
  uint64_t now_mono = monotonicNs();
  auto ago = std::chrono::nanoseconds(now_mono > mono_ns ? now_mono - mono_ns : 0);
  return std::chrono::time_point_cast<base::Time::duration>(now - ago);
}

int64_t msOf(base::Time t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

template <typename M>
void bound(M& m) {
  if (m.size() > kMaxHeld) m.clear();  // entries nobody claimed: a burst of forks without exec
}

// How long the thread lets announcements gather after a wake-up.
constexpr int kSettleMs = 20;

// Programs held per process at most: one that never gets announced does not grow without end.
constexpr size_t kHeldPerProcess = 16;

template <typename T>
void keepLast(std::unordered_map<int32_t, std::deque<T>>& m, int32_t pid, T value) {
  auto& q = m[pid];
  q.push_back(std::move(value));
  if (q.size() > kHeldPerProcess) q.pop_front();
}

// The program the kernel opened for the exec the probe recorded: the first open of that file,
// dropping the opens before it (a script's own file, opened before its interpreter). Nothing,
// and the opens kept, when none is that file.
std::optional<std::string> takeExecuted(std::unordered_map<int32_t, std::deque<ExecOpen>>& m,
                                        int32_t pid, uint64_t dev, uint64_t ino) {
  auto it = m.find(pid);
  if (it == m.end()) return std::nullopt;
  auto& q = it->second;
  auto match = std::find_if(q.begin(), q.end(),
                            [&](const ExecOpen& o) { return o.dev == dev && o.ino == ino; });
  if (match == q.end()) return std::nullopt;
  std::string path = std::move(match->path);
  q.erase(q.begin(), match + 1);
  if (q.empty()) m.erase(it);
  return path;
}

template <typename T>
std::optional<T> takeFirst(std::unordered_map<int32_t, std::deque<T>>& m, int32_t pid) {
  auto it = m.find(pid);
  if (it == m.end() || it->second.empty()) return std::nullopt;
  T v = std::move(it->second.front());
  it->second.pop_front();
  if (it->second.empty()) m.erase(it);
  return v;
}

}  // namespace

std::shared_ptr<ProcessSource> ProcessSource::Start(const SourceOptions& options) {
  std::shared_ptr<ProcessSource> s(new ProcessSource());
  s->root_ = options.root;
  std::vector<std::string> used, missing;
  if (options.connector) {
    if (auto c = ProcConnector::Open()) {
      s->connector_ = std::move(*c);
      used.emplace_back("process connector");
    } else {
      missing.push_back("process connector: " + c.error().Message());
    }
  }
  // Each source stands on its own: the connector needs netlink in the initial network namespace,
  // the exec watch and the probe do not.
  if (options.exec_watch) {
    if (auto w = ExecWatch::Open()) {
      s->exec_watch_ = std::move(*w);
      used.emplace_back("fanotify exec");
    } else {
      missing.push_back("fanotify exec: " + w.error().Message());
    }
  }
  if (options.bpf) {
    if (auto b = BpfExec::Open()) {
      s->bpf_ = std::move(*b);
      used.emplace_back("eBPF exec");
    } else {
      missing.push_back("eBPF exec: " + b.error().Message());
    }
  }
  for (size_t i = 0; i < used.size(); ++i) s->description_ += (i ? ", " : "") + used[i];
  if (!missing.empty()) {
    std::string why;
    for (size_t i = 0; i < missing.size(); ++i) why += (i ? "; " : "") + missing[i];
    s->description_ += used.empty() ? why : " (without " + why + ")";
  }
  if (!s->Live()) return s;
  s->stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  s->thread_ = std::thread([p = s.get()] { p->run(); });
  return s;
}

ProcessSource::~ProcessSource() { Stop(); }

void ProcessSource::Subscribe(Handler h) {
  std::lock_guard lock(mu_);
  handlers_.push_back(std::move(h));
}

void ProcessSource::Stop() {
  if (thread_.joinable()) {
    uint64_t one = 1;
    (void)!::write(stop_fd_, &one, sizeof one);
    thread_.join();
  }
  if (stop_fd_ >= 0) ::close(stop_fd_);
  stop_fd_ = -1;
}

namespace {

// What the side sources told about each PID, one entry per exec in the kernel's order (a process
// may run several programs before its first announcement is handled), and each fork's parent and
// time, until the exec or the exit that uses them.
struct Pending {
  std::unordered_map<int32_t, std::deque<ExecOpen>> exe_of;       // from fanotify
  std::unordered_map<int32_t, std::deque<ExecRecord>> record_of;  // from the probe
  std::unordered_map<int32_t, std::pair<int32_t, uint64_t>> forked;

  void Forget(int32_t pid) {
    forked.erase(pid);
    exe_of.erase(pid);
    record_of.erase(pid);
  }
};

// The exec notice of pid: the probe's record (taken at the exec itself, it wins for the name,
// the argument vector, the parent and the user), the executable the kernel opened for this exec,
// and what /proc still shows, which may already be a later program of the process.
ProcessNotice execNotice(Pending& pending, const std::string& root, int64_t boot, int32_t pid,
                         base::Time at) {
  ProcessNotice pn;
  pn.kind = ProcessNotice::Kind::kExec;
  pn.pid = pid;
  pn.at = at;
  int64_t fork_ms = 0;  // the kernel's own time of the fork, to the nanosecond
  if (auto f = pending.forked.find(pid); f != pending.forked.end()) {
    pn.ppid = f->second.first;
    fork_ms = msOf(wallOf(f->second.second));
    pending.forked.erase(f);
  }
  std::optional<ExecRecord> rec = takeFirst(pending.record_of, pid);
  // The program is the file the kernel executed: with the probe's record, the open of that very
  // file (a script opens two: itself, then its interpreter); without it, the next open.
  std::optional<std::string> file;
  if (rec && rec->ino != 0) {
    file = takeExecuted(pending.exe_of, pid, rec->dev, rec->ino);
  } else if (auto o = takeFirst(pending.exe_of, pid)) {
    file = std::move(o->path);
  }
  // With the probe's record and the program's path, /proc has nothing to add: it is not read
  // (a few system calls saved at every exec, and never a later program's facts).
  const bool whole =
      rec && rec->ppid > 0 && !rec->argv.empty() && (file || rec->filename.starts_with("/"));
  std::optional<sysinfo::Process> read;
  if (!whole) {
    if (auto p = sysinfo::ReadProcess(root, pid)) read = std::move(*p);
  }
  if (auto& p = read) {
    pn.ppid = p->ppid;
    pn.name = p->name;
    pn.exe = p->exe;
    pn.argv = std::move(p->cmdline);
    pn.uid = p->uid;
    pn.uid_known = p->uid_known;
    if (int64_t ms = sysinfo::CreateTimeMs(boot, p->start_ticks); ms > 0) pn.create_ms = ms;
  }
  // The file the kernel opened is this exec's program, exact even when the process has run
  // another since; what /proc said of a later program is then not this one's.
  if (file && *file != pn.exe) {
    if (!pn.exe.empty() && !pn.exe.ends_with(" (deleted)")) {
      pn.name = file->substr(file->rfind('/') + 1);
      pn.argv.clear();
    }
    pn.exe = *file;
  }
  if (rec) {
    if (rec->ppid > 0) pn.ppid = rec->ppid;
    if (!rec->comm.empty()) pn.name = rec->comm;
    if (!rec->argv.empty()) pn.argv = rec->argv;
    pn.uid = rec->uid;
    pn.uid_known = true;
    pn.env = std::move(rec->env);
    if (rec->start_ns > 0) fork_ms = msOf(wallOf(rec->start_ns));  // the task's own start
    if (pn.exe.empty() && rec->filename.starts_with("/")) {
      // Links resolved, as /proc's link would show it (/bin/true is /usr/bin/true).
      char real[PATH_MAX];
      pn.exe = ::realpath(rec->filename.c_str(), real) ? std::string(real) : rec->filename;
    }
  }
  if (fork_ms > 0) pn.create_ms = fork_ms;  // /proc counts in clock ticks
  if (pn.name.empty() && !pn.exe.empty()) pn.name = pn.exe.substr(pn.exe.rfind('/') + 1);
  return pn;
}

// The connector's notices as the batch's: forks noted for their exec, exits told (and what was
// held for the process dropped), execs told with what the side sources said.
void takeAnnouncements(const std::vector<ProcNotification>& notes, Pending& pending,
                       const std::string& root, int64_t boot, std::vector<ProcessNotice>& batch) {
  for (const auto& n : notes) {
    if (n.pid != n.tgid) continue;  // a thread, not a process
    if (n.kind == ProcNotification::Kind::kFork) {
      pending.forked[n.tgid] = {n.parent_tgid, n.timestamp_ns};
      bound(pending.forked);
      continue;
    }
    if (n.kind == ProcNotification::Kind::kExit) {
      ProcessNotice pn;
      pn.pid = n.tgid;
      pn.at = wallOf(n.timestamp_ns);
      pn.kind = ProcessNotice::Kind::kExit;
      pending.Forget(n.tgid);
      batch.push_back(std::move(pn));
      continue;
    }
    batch.push_back(execNotice(pending, root, boot, n.tgid, wallOf(n.timestamp_ns)));
  }
}

}  // namespace

void ProcessSource::run() {
  base::NameThread("kesti-procsrc");
  std::vector<pollfd> fds = {{stop_fd_, POLLIN, 0}};
  auto add = [&](int fd) {
    if (fd < 0) return std::numeric_limits<size_t>::max();  // not open: never ready
    fds.push_back({fd, POLLIN, 0});
    return fds.size() - 1;
  };
  const size_t connector_at = add(connector_ ? connector_->Fd() : -1);
  const size_t watch_at = add(exec_watch_ ? exec_watch_->Fd() : -1);
  const size_t bpf_at = add(bpf_ ? bpf_->Fd() : -1);
  // Only the descriptors poll found readable are read: each read is a system call.
  auto ready = [&](size_t i) { return i < fds.size() && fds[i].revents != 0; };
  const int64_t boot = sysinfo::BootTimeMs(root_).value_or(0);

  Pending pending;
  std::vector<ProcNotification> notes;
  std::vector<ExecOpen> opens;
  std::vector<ExecRecord> records;
  std::vector<ExecOpen> announced_opens;  // without connector or probe: each program opened
  std::vector<ProcessNotice> batch;
  uint64_t lost = 0, bpf_lost_seen = 0;

  for (;;) {
    if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
    if (fds[0].revents) return;
    // What comes within a moment of the wake-up is read with it: an exec's fork, exec and exit
    // notices, its program's open and the probe's record (each source wakes the thread on its
    // own) take one wake-up and one timer, and an exec storm a few dozen reads a second. The
    // kernel holds far more than a moment's worth (the probe's 4 MiB ring, fanotify's 16 384
    // events).
    pollfd stop = {stop_fd_, POLLIN, 0};
    if (::poll(&stop, 1, kSettleMs) > 0) return;
    if (::poll(fds.data(), fds.size(), 0) < 0 && errno != EINTR) return;
    batch.clear();
    notes.clear();
    if (ready(connector_at)) connector_->Read(notes, lost);
    // The side sources before the announcements: the kernel queued their part of an exec before
    // announcing it, but the probe's wake-up is deferred, so they are read whenever the
    // connector announced an exec (forks and exits alone, the bulk of a fork storm, need
    // neither).
    const bool announced = std::any_of(notes.begin(), notes.end(), [](const ProcNotification& n) {
      return n.kind == ProcNotification::Kind::kExec;
    });
    if (bpf_ && (ready(bpf_at) || announced)) {
      records.clear();
      uint64_t bpf_lost = bpf_lost_seen;
      bpf_->Read(records, bpf_lost);
      lost += bpf_lost - bpf_lost_seen;
      bpf_lost_seen = bpf_lost;
      for (const auto& r : records) keepLast(pending.record_of, r.pid, r);
      bound(pending.record_of);
    }
    if (exec_watch_ && (ready(watch_at) || announced)) {
      opens.clear();
      exec_watch_->Read(opens, lost);
      for (auto& o : opens) {
        if (IsLoader(o.path)) continue;  // opened right after the program: not the program
        keepLast(pending.exe_of, o.pid, o);
        if (!connector_ && !bpf_) announced_opens.push_back(o);
      }
      bound(pending.exe_of);
    }
    if (!connector_) {
      // No announcement of execs to wait for: each probe record is one, else each program the
      // kernel opened for execution. Exits are left to the poll.
      if (bpf_) {
        for (const auto& r : records) {
          batch.push_back(execNotice(pending, root_, boot, r.pid, wallOf(r.start_ns)));
        }
        records.clear();
      }
      const auto now = std::chrono::system_clock::now();
      // The open comes while exec is under way: /proc may still show the image before it, which
      // the notice then leaves out.
      for (const auto& o : announced_opens) {
        batch.push_back(execNotice(pending, root_, boot, o.pid, now));
      }
      announced_opens.clear();
    }
    takeAnnouncements(notes, pending, root_, boot, batch);
    if (batch.empty() && lost == 0) continue;
    std::lock_guard lock(mu_);
    for (auto& h : handlers_) h(batch, lost);
    lost = 0;
  }
}

}  // namespace kesti::kernel
