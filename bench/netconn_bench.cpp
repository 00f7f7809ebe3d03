// The network collector against its peers, in a network namespace of its own (as root):
//  1. One collection cycle over a table of 5 000 TCP connections (2 500 pairs on a documentation
//     address), processor time best of 5, next to `ss -tanp` over the same table.
//  2. Short connections (10 ms) at 500, 1 000 and 5 000/s for 10 s from known child processes:
//     how many the network collector delivers with the right PID over its 5-second cycles (every
//     continuation part counted), next to bpftrace counting connect()s on the same tracepoint.
//  3. The TLS collector's search for HTTPS peers over 5 000 and 20 000 sockets (half of them
//     connected to port 443), processor time best of 5: its cost per socket must stay flat.
#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "collectors/network/network.h"
#include "collectors/network/websecurity.h"
#include "kernel/bpf_connect.h"
#include "logger/logger.h"
#include "ucef/event.h"

using namespace kesti;
using namespace std::chrono_literals;

namespace {

// A network namespace of its own, and a mount namespace where tracefs is mounted for bpftrace
// (this machine does not mount it; the host's mounts are left alone).
bool privateNetwork() {
  if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return false;
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0) {
    (void)::mount("nodev", "/sys/kernel/tracing", "tracefs", 0, nullptr);
  }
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

// Processor time of `ss` with args (its own and its children's), in ms; `ss -tanp` by default.
double ssCpuMs(std::vector<const char*> args = {"-tanp"}) {
  args.insert(args.begin(), "ss");
  args.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::execvp("ss", const_cast<char* const*>(args.data()));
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

// pairs connections to 203.0.113.7:443 held by a child process (this machine caps a process at
// 20 000 descriptors) and accepted here; ended by endTable.
struct Table {
  std::vector<int> accepted;
  int listener = -1;
  pid_t child = -1;
  int hold = -1;  // closed: the child closes its sockets and ends
};

Table childTable(int pairs) {
  Table t;
  t.listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto at = server();
  int one = 1;
  ::setsockopt(t.listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ::bind(t.listener, reinterpret_cast<sockaddr*>(&at), sizeof at);
  ::listen(t.listener, 4096);
  int hold[2];
  if (::pipe2(hold, O_CLOEXEC) != 0) return t;
  t.child = ::fork();
  if (t.child == 0) {
    ::close(hold[1]);
    std::vector<int> fds;
    for (int i = 0; i < pairs; ++i) {
      int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (::connect(c, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) break;
      fds.push_back(c);
    }
    char b;
    (void)!::read(hold[0], &b, 1);
    ::_exit(0);
  }
  ::close(hold[0]);
  t.hold = hold[1];
  for (int i = 0; i < pairs; ++i) {
    int a = ::accept4(t.listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (a < 0) break;
    t.accepted.push_back(a);
  }
  return t;
}

void endTable(Table& t) {
  ::close(t.hold);
  ::waitpid(t.child, nullptr, 0);
  for (int fd : t.accepted) ::close(fd);
  ::close(t.listener);
}

void httpsPeers() {
  double per_socket[2] = {};
  int i = 0;
  for (int pairs : {2500, 10000}) {
    Table table = childTable(pairs);
    const size_t sockets = 2 * table.accepted.size() + 1;
    collectors::WebSecurityCollector c(5min, {.self = -1});
    double best = 1e9, ss_best = 1e9;
    size_t found = 0;
    for (int round = 0; round < 5; ++round) {
      double t0 = threadCpuMs();
      found = c.DiscoverHTTPSHosts().size();
      best = std::min(best, threadCpuMs() - t0);
      ss_best = std::min(ss_best, ssCpuMs({"-tn", "state", "established", "dport", "=", ":443"}));
    }
    per_socket[i] = best * 1000 / static_cast<double>(sockets);
    std::printf(
        "TLS peers over %zu sockets: %.2f ms (%.2f us per socket), %zu peer(s); "
        "ss -tn state established dport = :443 %.2f ms, ratio %.2f\n",
        sockets, best, per_socket[i], found, ss_best, best / ss_best);
    endTable(table);
    // The closed sockets leave the table before the next size is made.
    for (int wait = 0; wait < 200; ++wait) {
      std::ifstream tcp("/proc/net/tcp");
      std::string line;
      size_t rows = 0;
      while (std::getline(tcp, line)) ++rows;
      if (rows < 10) break;
      std::this_thread::sleep_for(10ms);
    }
    ++i;
  }
  std::printf("TLS peers, cost per socket at 20 000 / at 5 000: %.2f\n",
              per_socket[1] / per_socket[0]);
}

// bpftrace on the same tracepoint, counting each connect() (CLOSE -> SYN_SENT, in the connecting
// process) by PID; nullopt when bpftrace is not there.
struct Bpftrace {
  pid_t pid = -1;
  std::string out;
  static std::optional<Bpftrace> Start(const std::string& out) {
    if (::access("/usr/bin/bpftrace", X_OK) != 0) return std::nullopt;
    Bpftrace b{-1, out};
    b.pid = ::fork();
    if (b.pid == 0) {
      int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::execl("/usr/bin/bpftrace", "bpftrace", "-e",
              "tracepoint:sock:inet_sock_set_state /args->oldstate == 7 && args->newstate == 2/ "
              "{ @[pid] = count(); }",
              nullptr);
      ::_exit(127);
    }
    // Ready once it says it attached.
    for (int i = 0; i < 600; ++i) {
      std::this_thread::sleep_for(50ms);
      std::ifstream in(out);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (text.find("Attaching") != std::string::npos) return b;
    }
    ::kill(b.pid, SIGKILL);
    ::waitpid(b.pid, nullptr, 0);
    return std::nullopt;
  }
  // Stops it (it prints its map on SIGINT) and sums the counts of pids.
  size_t Finish(const std::set<pid_t>& pids) {
    ::kill(pid, SIGINT);
    ::waitpid(pid, nullptr, 0);
    std::ifstream in(out);
    std::string line;
    size_t n = 0;
    while (std::getline(in, line)) {
      int p = 0;
      unsigned long long c = 0;
      if (std::sscanf(line.c_str(), "@[%d]: %llu", &p, &c) == 2 && pids.contains(p)) n += c;
    }
    return n;
  }
};

// Short connections (10 ms) at rate per second for 10 s from known child processes: how many the
// network collector delivers with the right PID (every part of each 5-second cycle), next to
// bpftrace on the same tracepoint.
void capture(int rate) {
  constexpr int kEachPerSecond = 50, kSeconds = 10;
  const int children_count = std::max(1, rate / kEachPerSecond);
  const int each = kEachPerSecond * kSeconds;
  collectors::NetworkCollector collector(5s, nullptr, {.self = ::getpid()});
  collector.CollectOnce(ucef::HostInfo{});
  if (!collector.Source().starts_with("eBPF")) {
    std::printf("capture: no connection probe (%s)\n", collector.Source().c_str());
    return;
  }
  auto tracer = Bpftrace::Start("/tmp/netconn_bench.bpftrace." + std::to_string(::getpid()));
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  auto at = server();
  int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at);
  ::listen(listener, 4096);
  // The server end is a process of its own, as on a host: its accepted ends are listed too.
  const pid_t acceptor = ::fork();
  if (acceptor == 0) {
    for (;;) {
      int a = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (a >= 0) {
        ::close(a);
      } else {
        ::usleep(1000);
      }
    }
  }
  std::set<pid_t> children;
  for (int i = 0; i < children_count; ++i) {
    pid_t pid = ::fork();
    if (pid == 0) {
      int made = 0;
      auto next = std::chrono::steady_clock::now();
      for (int k = 0; k < each; ++k) {
        int c = ::socket(AF_INET, SOCK_STREAM, 0);
        if (::connect(c, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0) ++made;
        ::usleep(10'000);
        ::close(c);
        next += std::chrono::microseconds(1'000'000 / kEachPerSecond);
        std::this_thread::sleep_until(next);
      }
      ::_exit(made == each ? 0 : 1);
    }
    children.insert(pid);
  }
  size_t delivered = 0;  // connections of the children listed
  uint64_t lost = 0, unlisted = 0;
  auto cycle = [&] {
    std::set<std::string> closed_now;
    auto r = collector.CollectOnce(ucef::HostInfo{});
    std::vector<ucef::EventPtr> all = {r.ev};
    all.insert(all.end(), r.more.begin(), r.more.end());
    for (const auto& ev : all) {
      auto d = nlohmann::json::parse(*ucef::Marshal(*ev))["details"];
      lost = std::max<uint64_t>(lost, d.value("lost_connection_events", uint64_t{0}));
      unlisted += d.value("recent_connections_unlisted", uint64_t{0});
      // A closed client port is free at once and taken again: each row is a connection. One
      // still open at the cycle's table is listed there instead (its close comes in the next
      // cycle and is not listed again).
      for (const auto& row : d["recent_connections"]) {
        if (children.contains(row.value("pid", 0))) {
          ++delivered;
          closed_now.insert(row["local_addr"]);
        }
      }
      if (d.contains("connections")) {
        for (const auto& row : d["connections"]) {
          if (children.contains(row.value("pid", 0)) && !closed_now.contains(row["local_addr"])) {
            ++delivered;
          }
        }
      }
    }
  };
  auto next_cycle = std::chrono::steady_clock::now() + 5s;
  size_t running = children.size();
  bool all_made = true;
  while (running > 0) {
    std::this_thread::sleep_for(50ms);
    if (std::chrono::steady_clock::now() >= next_cycle) {
      next_cycle += 5s;
      cycle();
    }
    int status;
    for (pid_t done; (done = ::waitpid(-1, &status, WNOHANG)) > 0;) {
      if (!children.contains(done)) continue;
      --running;
      all_made = all_made && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
  }
  std::this_thread::sleep_for(200ms);
  cycle();
  ::kill(acceptor, SIGKILL);
  ::waitpid(acceptor, nullptr, 0);
  ::close(listener);
  const size_t traced = tracer ? tracer->Finish(children) : 0;
  const int total = children_count * each;
  std::printf(
      "%d connections of 10 ms at %d/s (%s): the collector delivered %zu with their PID "
      "(%.2f %%), %llu unlisted past its budget, %llu lost by the probe; bpftrace %s\n",
      total, rate, all_made ? "all made" : "some failed", delivered,
      100.0 * static_cast<double>(delivered) / total, static_cast<unsigned long long>(unlisted),
      static_cast<unsigned long long>(lost),
      tracer ? fmt::format("{} ({:.2f} %)", traced, 100.0 * static_cast<double>(traced) / total)
                   .c_str()
             : "did not start");
}

}  // namespace

// netconn_bench [tls]: with "tls", part 3 alone.
int main(int argc, char** argv) {
  if (::geteuid() != 0 || !privateNetwork()) {
    std::fprintf(stderr, "netconn_bench needs root (a network namespace of its own)\n");
    return 1;
  }
  logger::InitTo(false, ::open("/dev/null", O_WRONLY));
  const bool tls_only = argc > 1 && std::string(argv[1]) == "tls";
  if (!tls_only) tableCycle();
  httpsPeers();
  if (!tls_only) {
    for (int rate : {500, 1000, 5000}) capture(rate);
  }
  return 0;
}
