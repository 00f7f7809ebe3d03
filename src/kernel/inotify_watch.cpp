#include "kernel/inotify_watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kesti::kernel {

std::vector<InotifyRecord> DecodeInotify(std::string_view buf) {
  std::vector<InotifyRecord> out;
  size_t off = 0;
  while (buf.size() - off >= sizeof(inotify_event)) {
    inotify_event ev;
    std::memcpy(&ev, buf.data() + off, sizeof ev);
    if (ev.len > buf.size() - off - sizeof ev) break;
    InotifyRecord r;
    r.wd = ev.wd;
    r.mask = ev.mask;
    std::string_view name(buf.data() + off + sizeof ev, ev.len);
    r.name = std::string(name.substr(0, name.find('\0')));
    out.push_back(std::move(r));
    off += sizeof ev + ev.len;
  }
  return out;
}

base::Result<std::unique_ptr<InotifyWatch>> InotifyWatch::Open() {
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return base::ErrnoError("inotify_init1", errno);
  return std::unique_ptr<InotifyWatch>(new InotifyWatch(fd));
}

InotifyWatch::~InotifyWatch() { ::close(fd_); }

bool InotifyWatch::Add(const std::string& path) { return static_cast<bool>(Watch(path, kMask)); }

base::Status InotifyWatch::Watch(const std::string& path, uint32_t mask) {
  int wd = ::inotify_add_watch(fd_, path.c_str(), mask);
  if (wd < 0) return base::ErrnoError("inotify_add_watch " + path, errno);
  paths_[wd] = path;
  return {};
}

bool InotifyWatch::Wait(std::stop_token token, std::chrono::milliseconds timeout,
                        std::vector<InotifyChange>& out, uint64_t& lost) {
  // Closed after the stop callback is gone: the callback may be writing to it from the thread
  // that asks for the stop, and its destruction waits for that.
  struct Fd {
    int fd;
    ~Fd() {
      if (fd >= 0) ::close(fd);
    }
  } stop{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  const int stop_fd = stop.fd;
  std::stop_callback wake(token, [stop_fd] {
    uint64_t one = 1;
    if (stop_fd >= 0) (void)!::write(stop_fd, &one, sizeof one);
  });
  pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_fd, POLLIN, 0}};
  // Without an eventfd the wait is cut into short slices that look at the token.
  const int slice = stop_fd >= 0 ? static_cast<int>(timeout.count())
                                 : static_cast<int>(std::min<int64_t>(timeout.count(), 200));
  if (token.stop_requested()) return false;
  if (::poll(fds, stop_fd >= 0 ? 2 : 1, slice) < 0 && errno != EINTR)
    return !token.stop_requested();
  if (token.stop_requested()) return false;
  if (fds[0].revents & POLLIN) Read(out, lost);
  return true;
}

void InotifyWatch::Read(std::vector<InotifyChange>& out, uint64_t& lost) {
  alignas(inotify_event) char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    for (auto& r : DecodeInotify(std::string_view(buf, static_cast<size_t>(n)))) {
      if (r.mask & IN_Q_OVERFLOW) {
        ++lost;
        continue;
      }
      if (r.mask & IN_IGNORED) {
        paths_.erase(r.wd);
        continue;
      }
      auto it = paths_.find(r.wd);
      if (it == paths_.end()) continue;
      out.push_back({r.name.empty() ? it->second : it->second + "/" + r.name, r.mask});
    }
  }
}

bool InotifyWatch::WaitForFileWrites(std::stop_token token, std::chrono::milliseconds timeout,
                                     std::vector<std::string>& paths, uint64_t& lost) {
  std::vector<InotifyChange> changes;
  if (!Wait(token, timeout, changes, lost)) return false;
  for (auto& c : changes) {
    if ((c.mask & kCreateOrWrite) && !(c.mask & IN_ISDIR)) paths.push_back(std::move(c.path));
  }
  return true;
}

}  // namespace kesti::kernel
