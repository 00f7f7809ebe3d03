// Thread helpers: naming the calling thread after its role, a descriptor that the stop makes
// readable, a loop of a period and a kernel source, and writing to a peer that may be gone without
// the process being killed by SIGPIPE.
#pragma once

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

namespace kesti::base {

inline void NameThread(std::string_view role) {
  std::string name(role.substr(0, 15));
  ::pthread_setname_np(::pthread_self(), name.c_str());
}

// Runs fn with a descriptor that becomes readable when token fires, to poll() beside others; the
// descriptor is closed once fn has returned and the stop can no longer write to it. False (errno
// set, fn not run) when no descriptor could be made.
inline bool WithStopFd(std::stop_token token, const std::function<void(int)>& fn) {
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return false;
  {
    std::stop_callback wake(token, [fd] {
      uint64_t one = 1;
      (void)!::write(fd, &one, sizeof one);
    });
    fn(fd);
  }
  ::close(fd);
  return true;
}

// Until token fires (stop_fd is WithStopFd's): runs cycle at first, then one interval after each
// cycle, and readable whenever fd can be read in between (fd -1: the interval alone); readable
// returning false ends the loop. No wait lasts more than a minute.
inline void EveryIntervalOrReadable(std::stop_token token, int stop_fd,
                                    std::chrono::steady_clock::duration interval,
                                    std::chrono::steady_clock::time_point first, int fd,
                                    const std::function<void()>& cycle,
                                    const std::function<bool()>& readable) {
  auto next = first;
  while (!token.stop_requested()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= next) {
      cycle();
      next = std::chrono::steady_clock::now() + interval;
      continue;
    }
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
    pollfd fds[2] = {{stop_fd, POLLIN, 0}, {fd, POLLIN, 0}};
    const int n = ::poll(fds, 2, static_cast<int>(std::min<int64_t>(wait, 60'000)));
    if (n <= 0 || fds[0].revents || !(fds[1].revents & POLLIN)) continue;
    if (!readable()) return;
  }
}

// For its life, SIGPIPE is blocked in the calling thread, and a SIGPIPE that a write of this thread
// raised meanwhile is taken back when it ends: a write to a closed pipe or socket then only fails
// with EPIPE, whatever the process does with the signal.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~SigpipeGuard() {
    const int err = errno;  // what the guarded write said
    if (!was_pending_) {
      timespec zero{0, 0};
      while (sigtimedwait(&pipe_, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    errno = err;
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t pipe_, old_;
  bool was_pending_ = false;
};

}  // namespace kesti::base
