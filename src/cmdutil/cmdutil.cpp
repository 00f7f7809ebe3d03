#include "cmdutil/cmdutil.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "base/text.h"
#include "base/thread.h"
#include "base/time.h"

extern char** environ;

namespace kesti::cmdutil {

namespace {

using base::Error;
using base::ErrorKind;

bool isExecutable(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Owns a file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    reset(o.release());
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read, write;
};

base::Result<Pipe> makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::ErrnoError("pipe", errno);
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

// posix_spawn attributes and file actions, released on every path.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

// Writes to a pipe whose reader may be gone without the process receiving SIGPIPE.
ssize_t writeNoSigpipe(int fd, std::string_view data) {
  base::SigpipeGuard guard;
  return ::write(fd, data.data(), data.size());
}

}  // namespace

base::Result<std::string> LookPath(const std::string& name) {
  if (name.empty()) return Error("exec: no program name", ErrorKind::kNotFound);
  if (name.find('/') != std::string::npos) {
    if (isExecutable(name)) return name;
    return Error("exec: " + base::Quote(name) + ": no such executable", ErrorKind::kNotFound);
  }
  const char* path_env = std::getenv("PATH");
  return LookPathIn(name, path_env ? path_env : "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin");
}

base::Result<std::string> LookPathIn(const std::string& name, std::string_view path) {
  if (name.empty()) return Error("exec: no program name", ErrorKind::kNotFound);
  if (name.find('/') != std::string::npos) return LookPath(name);
  while (true) {
    size_t colon = path.find(':');
    std::string_view dir = path.substr(0, colon);
    // An empty element means the working directory, which is never searched here.
    if (!dir.empty()) {
      std::string candidate = std::string(dir) + "/" + name;
      if (isExecutable(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  return Error("exec: " + base::Quote(name) + ": executable file not found in $PATH",
               ErrorKind::kNotFound);
}

base::Result<Output> CommandContext(std::stop_token token, const std::vector<std::string>& argv,
                                    const Options& options) {
  if (argv.empty()) return Error("exec: empty argument vector", ErrorKind::kInvalid);
  auto program =
      options.search_path.empty() ? LookPath(argv[0]) : LookPathIn(argv[0], options.search_path);
  if (!program) return program.error();
  if (token.stop_requested()) return Error("exec: cancelled", ErrorKind::kCancelled);

  auto out_pipe = makePipe();
  if (!out_pipe) return out_pipe.error();
  auto err_pipe = makePipe();
  if (!err_pipe) return err_pipe.error();
  Pipe in_pipe;
  if (!options.input.empty()) {
    auto p = makePipe();
    if (!p) return p.error();
    in_pipe = std::move(*p);
  }

  SpawnSetup setup;
  if (options.input.empty()) {
    posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  } else {
    posix_spawn_file_actions_adddup2(&setup.actions, in_pipe.read.get(), 0);
  }
  posix_spawn_file_actions_adddup2(&setup.actions, out_pipe->write.get(), 1);
  posix_spawn_file_actions_adddup2(&setup.actions, err_pipe->write.get(), 2);
  if (options.pass_fd >= 0) posix_spawn_file_actions_adddup2(&setup.actions, options.pass_fd, 3);
  // The agent blocks its termination signals in every thread; the child starts with a clean
  // mask and default dispositions, in a process group of its own so it can be killed whole.
  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  for (int sig : {SIGTERM, SIGINT, SIGPIPE, SIGHUP, SIGCHLD, SIGUSR1, SIGUSR2}) {
    sigaddset(&defaults, sig);
  }
  posix_spawnattr_setsigmask(&setup.attr, &empty);
  posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  posix_spawnattr_setpgroup(&setup.attr, 0);
  posix_spawnattr_setflags(&setup.attr,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid;
  std::vector<char*> envp;
  for (const auto& e : options.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  int rc = posix_spawn(&pid, program->c_str(), &setup.actions, &setup.attr, args.data(),
                       options.env.empty() ? environ : envp.data());
  if (rc != 0) return base::ErrnoError("exec " + base::Quote(argv[0]), rc);
  out_pipe->write.reset();
  err_pipe->write.reset();
  in_pipe.read.reset();

  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  std::stop_callback on_stop(token, [&wake] {
    uint64_t one = 1;
    if (wake.get() >= 0) (void)!::write(wake.get(), &one, sizeof one);
  });
  // Readable once the child has exited, so a child that closes its output early is still
  // waited for under the time limit and the stop token.
  Fd exit_fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));

  auto deadline = options.timeout.count() > 0 ? std::chrono::steady_clock::now() + options.timeout
                                              : std::chrono::steady_clock::time_point::max();

  Output result;
  std::string_view pending_input = options.input;
  if (in_pipe.write.get() >= 0) ::fcntl(in_pipe.write.get(), F_SETFL, O_NONBLOCK);
  std::optional<ErrorKind> abort_kind;
  int poll_errno = 0;
  int status = 0;
  bool exited = false;
  // The exit is seen without reaping: the zombie keeps the process group's number from being
  // reused until the group has been dealt with.
  auto exited_now = [&] {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) < 0 &&
           errno == EINTR) {
    }
    return info.si_pid == pid;
  };
  auto drain_until = std::chrono::steady_clock::time_point::max();

  while (!exited || out_pipe->read.get() >= 0 || err_pipe->read.get() >= 0) {
    if (exited && options.exit_grace.count() > 0) {
      if (drain_until == std::chrono::steady_clock::time_point::max()) {
        drain_until = std::chrono::steady_clock::now() + options.exit_grace;
      }
      if (std::chrono::steady_clock::now() >= drain_until) break;
    }
    pollfd fds[5];
    int n = 0;
    fds[n++] = {wake.get(), POLLIN, 0};
    int out_idx = -1, err_idx = -1, in_idx = -1, exit_idx = -1;
    if (out_pipe->read.get() >= 0) {
      out_idx = n;
      fds[n++] = {out_pipe->read.get(), POLLIN, 0};
    }
    if (err_pipe->read.get() >= 0) {
      err_idx = n;
      fds[n++] = {err_pipe->read.get(), POLLIN, 0};
    }
    if (in_pipe.write.get() >= 0) {
      in_idx = n;
      fds[n++] = {in_pipe.write.get(), POLLOUT, 0};
    }
    if (!exited && exit_fd.get() >= 0) {
      exit_idx = n;
      fds[n++] = {exit_fd.get(), POLLIN, 0};
    }
    int wait_ms = -1;
    if (const auto until = std::min(deadline, drain_until);
        until != std::chrono::steady_clock::time_point::max()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      wait_ms = left.count() < 0 ? 0 : static_cast<int>(left.count()) + 1;
    } else if (exit_idx < 0 && !exited) {
      // Without a process descriptor, look for the exit now and then.
      wait_ms = 100;
    }
    int ready = ::poll(fds, static_cast<nfds_t>(n), wait_ms);
    if (ready < 0 && errno != EINTR) {
      poll_errno = errno;
      abort_kind = ErrorKind::kNone;
      break;
    }
    if (token.stop_requested()) {
      abort_kind = ErrorKind::kCancelled;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      abort_kind = ErrorKind::kTimeout;
      break;
    }
    if (!exited && (exit_idx < 0 || fds[exit_idx].revents != 0)) exited = exited_now();
    if (ready <= 0) continue;
    auto drain = [&](int idx, Fd& fd, std::string& into) {
      if (idx < 0 || fds[idx].revents == 0) return;
      char buf[16384];
      ssize_t got = ::read(fd.get(), buf, sizeof buf);
      if (got > 0) {
        size_t room = options.max_output > into.size() ? options.max_output - into.size() : 0;
        into.append(buf, std::min(room, static_cast<size_t>(got)));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        fd.reset();
      }
    };
    drain(out_idx, out_pipe->read, result.out);
    drain(err_idx, err_pipe->read, result.err);
    if (in_idx >= 0 && fds[in_idx].revents != 0) {
      ssize_t put = writeNoSigpipe(in_pipe.write.get(), pending_input);
      if (put > 0) pending_input.remove_prefix(static_cast<size_t>(put));
      if ((put < 0 && errno != EINTR && errno != EAGAIN) || pending_input.empty()) {
        in_pipe.write.reset();
      }
    }
  }

  if (abort_kind || options.kill_group_on_exit) {
    // The whole group goes: the program and whatever it started.
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  }
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (abort_kind) {
    switch (*abort_kind) {
      case ErrorKind::kCancelled:
        return Error("exec " + base::Quote(argv[0]) + ": cancelled", ErrorKind::kCancelled);
      case ErrorKind::kTimeout:
        return Error("exec " + base::Quote(argv[0]) + ": time limit of " +
                         base::FormatDuration(options.timeout) + " exceeded",
                     ErrorKind::kTimeout);
      default:
        return base::ErrnoError("exec " + base::Quote(argv[0]) + ": poll", poll_errno);
    }
  }
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.term_signal = WTERMSIG(status);
  }
  return result;
}

}  // namespace kesti::cmdutil
