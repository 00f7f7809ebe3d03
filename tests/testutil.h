// Helpers shared by the tests: temporary directories and scoped environment variables.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.h"

namespace kesti::testing {

// A fresh directory under the system's temporary directory, removed with its content.
// What a channel holds now, taken without waiting.
template <typename T>
std::vector<T> DrainNow(base::Channel<T>& q) {
  std::vector<T> out;
  for (;;) {
    auto got = q.RecvUntil(std::chrono::steady_clock::now(), {});
    if (got.status != base::RecvStatus::kValue) return out;
    out.push_back(std::move(*got.value));
  }
}

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kesti-test-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    // A helper process still on its way out may remove a file of its own during the walk (socat
    // its socket), which ends the walk: it is taken again.
    for (int attempt = 0; attempt < 5; ++attempt) {
      std::error_code ec;
      std::filesystem::remove_all(path_, ec);
      if (!ec) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Sets (or unsets, with nullopt) an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = ::getenv(name_.c_str())) old_ = old;
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// An argument vector as execv takes it, made before a fork: a child of a process with threads
// must not allocate (another thread may have held the allocator's lock at the fork).
class Argv {
 public:
  explicit Argv(std::vector<std::string> args) : args_(std::move(args)) {
    for (auto& a : args_) ptrs_.push_back(a.data());
    ptrs_.push_back(nullptr);
  }
  // In the child: replaces it with the program (exits 127 when that fails). Never returns.
  [[noreturn]] void Exec() {
    ::execv(ptrs_[0], ptrs_.data());
    ::_exit(127);
  }

 private:
  std::vector<std::string> args_;
  std::vector<char*> ptrs_;
};

// Starts argv in a child process and returns its PID (not waited for).
inline pid_t Spawn(std::vector<std::string> argv) {
  Argv a(std::move(argv));
  pid_t pid = ::fork();
  if (pid == 0) a.Exec();
  return pid;
}

// Kills and reaps a child process when it goes out of scope, also when an assertion returns early.
class ChildGuard {
 public:
  explicit ChildGuard(pid_t pid) : pid_(pid) {}
  ~ChildGuard() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  ChildGuard(const ChildGuard&) = delete;
  ChildGuard& operator=(const ChildGuard&) = delete;

 private:
  pid_t pid_;
};

// Runs fn in a child process and waits for it; returns the child's PID. What the child does is
// then not the test process's own doing. fn must not allocate (see Argv).
inline pid_t RunInChild(const std::function<void()>& fn) {
  pid_t pid = ::fork();
  if (pid == 0) {
    fn();
    ::_exit(0);
  }
  ::waitpid(pid, nullptr, 0);
  return pid;
}

// An IPv4 socket address.
inline sockaddr_in Inet4(const char* ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

// A TCP socket listening on ip:port (address reuse on, a backlog of 4096); -1 when it cannot.
inline int ListenTcp(const char* ip, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  auto a = Inet4(ip, port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4096) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A child process named name (as ps shows it) holding a TCP connection to each of targets until
// it is killed; -1 when a connection failed.
inline pid_t HoldConnections(const char* name, const std::vector<sockaddr_in>& targets) {
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  pid_t child = ::fork();
  if (child == 0) {
    ::prctl(PR_SET_NAME, name);
    for (const auto& to : targets) {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) ::_exit(1);
    }
    (void)!::write(ready[1], "x", 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char x;
  bool ok = ::read(ready[0], &x, 1) == 1;
  ::close(ready[0]);
  if (!ok) ::waitpid(child, nullptr, 0);
  return ok ? child : -1;
}

// Moves the calling thread into a network namespace of its own with loopback up and each of
// addresses (CIDR text, "203.0.113.7/32") on it: peers there are "remote" addresses that no
// packet can leave the machine for. Children forked from this thread share it. False when the
// machine refuses (not root).
inline bool EnterPrivateNetwork(const std::vector<std::string>& addresses = {}) {
  if (::unshare(CLONE_NEWNET) != 0) return false;
  int ctl = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  std::strcpy(ifr.ifr_name, "lo");
  bool up = ::ioctl(ctl, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  up = up && ::ioctl(ctl, SIOCSIFFLAGS, &ifr) == 0;
  ::close(ctl);
  for (const auto& a : addresses) {
    up = up && std::system(("ip addr add " + a + " dev lo").c_str()) == 0;
  }
  return up;
}

// For its life, the calling thread is in a network namespace of its own with loopback up (as
// EnterPrivateNetwork): what a test adds there (links, routes, addresses, rules) goes with it, and
// the next test starts from a bare namespace again.
class PrivateNetwork {
 public:
  PrivateNetwork() : before_(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC)) {
    entered_ = before_ >= 0 && EnterPrivateNetwork();
  }
  ~PrivateNetwork() {
    if (entered_) (void)::setns(before_, CLONE_NEWNET);
    if (before_ >= 0) ::close(before_);
  }
  PrivateNetwork(const PrivateNetwork&) = delete;
  PrivateNetwork& operator=(const PrivateNetwork&) = delete;
  bool Entered() const { return entered_; }

 private:
  int before_;
  bool entered_ = false;
};

}  // namespace kesti::testing
