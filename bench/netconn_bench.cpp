// The network collector against its peers, in a network namespace of its own (as root):
//  1. One collection cycle over a table of 5 000 TCP connections (2 500 pairs on a documentation
//     address), processor time best of 5, next to `ss -tanp` over the same table.
//  2. Short connections (10 ms) at about 500/s for 10 s from known child processes: how many the
//     connection probe reports with the right PID, next to what a 5-second poll of the table sees.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "collectors/network/network.h"
#include "kernel/bpf_connect.h"
#include "logger/logger.h"
#include "ucef/event.h"

using namespace kesti;
using namespace std::chrono_literals;

namespace {

bool privateNetwork() {
  if (::unshare(CLONE_NEWNET) != 0) return false;
  return std::system("ip link set lo up && ip addr add 203.0.113.7/32 dev lo") == 0;
}

sockaddr_in server() {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(443);
  ::inet_pton(AF_INET, "203.0.113.7", &a.sin_addr);
  return a;
}

double threadCpuMs() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Processor time of `ss -tanp` (its own and its children's), in ms.
double ssCpuMs() {
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::execlp("ss", "ss", "-tanp", nullptr);
    ::_exit(127);
  }
  int status = 0;
  rusage ru{};
  ::wait4(pid, &status, 0, &ru);
  auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + t.tv_usec / 1e3; };
  return ms(ru.ru_utime) + ms(ru.ru_stime);
}

void tableCycle() {
  constexpr int kPairs = 2500;
  rlimit lim{16384, 16384};
  ::setrlimit(RLIMIT_NOFILE, &lim);
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto at = server();
  ::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at);
  ::listen(listener, 4096);
  std::vector<int> fds;
  for (int i = 0; i < kPairs; ++i) {
    int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(c, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) break;
    fds.push_back(c);
    fds.push_back(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
  }
  collectors::NetworkCollector c(5s, nullptr, {.probe = false, .self = -1});
  double first = 0, best = 1e9, ss_best = 1e9;
  size_t rows = 0;
  for (int round = 0; round < 6; ++round) {
    double t0 = threadCpuMs();
    auto r = c.CollectOnce(ucef::HostInfo{});
    double t = threadCpuMs() - t0;
    if (round == 0) {
      first = t;  // includes reading every process's descriptors once
      auto text = ucef::Marshal(*r.ev);
      rows = nlohmann::json::parse(*text)["details"]["connection_count"];
    } else {
      best = std::min(best, t);
      ss_best = std::min(ss_best, ssCpuMs());
    }
  }
  std::printf(
      "table of %zu sockets: collection cycle %.1f ms (first %.1f ms), ss -tanp %.1f ms, "
      "ratio %.2f\n",
      rows, best, first, ss_best, best / ss_best);
  for (int fd : fds) ::close(fd);
  ::close(listener);
}

void capture() {
  constexpr int kChildren = 10, kEach = 500;  // 50/s each for 10 s
  auto probe = kernel::BpfConnect::Open();
  if (!probe) {
    std::printf("capture: no connection probe (%s)\n", probe.error().Message().c_str());
    return;
  }
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  auto at = server();
  int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at);
  ::listen(listener, 4096);
  std::atomic<bool> done{false};
  std::thread acceptor([&] {
    while (!done) {
      int a = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (a >= 0) {
        ::close(a);
      } else {
        std::this_thread::sleep_for(1ms);
      }
    }
  });
  collectors::NetworkCollector poll(5s, nullptr, {.probe = false, .self = -1});
  std::set<pid_t> children;
  for (int i = 0; i < kChildren; ++i) {
    pid_t pid = ::fork();
    if (pid == 0) {
      int made = 0;
      for (int k = 0; k < kEach; ++k) {
        int c = ::socket(AF_INET, SOCK_STREAM, 0);
        if (::connect(c, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0) ++made;
        ::usleep(10'000);
        ::close(c);
        ::usleep(9'000);
      }
      ::_exit(made == kEach ? 0 : 1);
    }
    children.insert(pid);
  }
  std::vector<kernel::ConnectRecord> records;
  uint64_t lost = 0;
  std::set<std::string> polled;  // connections of the children in a 5-second poll of the table
  auto next_poll = std::chrono::steady_clock::now() + 5s;
  size_t running = children.size();
  bool all_made = true;
  while (running > 0) {
    std::this_thread::sleep_for(100ms);
    (*probe)->Read(records, lost);
    if (std::chrono::steady_clock::now() >= next_poll) {
      next_poll += 5s;
      auto r = poll.CollectOnce(ucef::HostInfo{});
      auto d = nlohmann::json::parse(*ucef::Marshal(*r.ev))["details"];
      for (const auto& row : d["connections"]) {
        if (children.contains(row["pid"].get<pid_t>())) polled.insert(row["local_addr"]);
      }
    }
    int status;
    while (::waitpid(-1, &status, WNOHANG) > 0) {
      --running;
      all_made = all_made && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
  }
  std::this_thread::sleep_for(200ms);
  (*probe)->Read(records, lost);
  done = true;
  acceptor.join();
  ::close(listener);
  size_t right = 0, closed = 0;
  for (const auto& r : records) {
    if (r.kind == kernel::ConnectRecord::Kind::kOutbound && children.contains(r.pid)) ++right;
    if (r.kind == kernel::ConnectRecord::Kind::kClosed && !r.inbound && children.contains(r.pid)) {
      ++closed;
    }
  }
  const int total = kChildren * kEach;
  std::printf(
      "capture of %d connections of 10 ms (%s): probe %zu with the right PID (%.2f %%), "
      "%zu closes, %llu lost; a 5-second table poll saw %zu (%.2f %%)\n",
      total, all_made ? "all made" : "some failed", right, 100.0 * right / total, closed,
      static_cast<unsigned long long>(lost), polled.size(), 100.0 * polled.size() / total);
}

}  // namespace

int main() {
  if (::geteuid() != 0 || !privateNetwork()) {
    std::fprintf(stderr, "netconn_bench needs root (a network namespace of its own)\n");
    return 1;
  }
  logger::InitTo(false, ::open("/dev/null", O_WRONLY));
  tableCycle();
  capture();
  return 0;
}
