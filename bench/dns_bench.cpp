// The DNS capture against tcpdump, in a network namespace of its own (as root): a child sends
// queries for distinct names to a documentation address on port 53 at about 5 000/s for 10 s, while
// the capture takes its names every half second (as a collector's cycles would) and
// `tcpdump -n port 53` writes the same traffic to /dev/null. Prints the names collected and the
// processor time per query of each. Then a flood: 60 000 distinct harmless names as fast as one
// sender can, with one exfiltration-looking name after the first 6 000, taken once at the end:
// whether that name is kept, what was counted, and how much the resident memory grew.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <unordered_set>

#include "collectors/network/dns_security.h"
#include "kernel/dns_capture.h"

using namespace kesti;
using namespace std::chrono_literals;

namespace {

constexpr int kRate = 5000, kSeconds = 10;

std::string query(const std::string& name) { return kernel::EncodeDnsQuery(name, 0x1234); }

double ms(const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + t.tv_usec / 1e3; }

long rssKb() {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return 0;
  char line[256];
  long kb = 0;
  while (std::fgets(line, sizeof line, f)) {
    if (std::sscanf(line, "VmRSS: %ld kB", &kb) == 1) break;
  }
  std::fclose(f);
  return kb;
}

void sendTo53(const std::string& name, int fd) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(53);
  ::inet_pton(AF_INET, "203.0.113.53", &to.sin_addr);
  auto m = query(name);
  ::sendto(fd, m.data(), m.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

}  // namespace

int main() {
  if (::geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0 ||
      std::system("ip link set lo up && ip addr add 203.0.113.53/32 dev lo") != 0) {
    std::fprintf(stderr, "dns_bench needs root (a network namespace of its own)\n");
    return 1;
  }
  auto cap = kernel::DnsCapture::Start(
      [](std::string_view name) { return collectors::AnalyzeDomain(name).Suspicious(); });
  if (!cap) {
    std::fprintf(stderr, "capture: %s\n", cap.error().Message().c_str());
    return 1;
  }
  pid_t dump = ::fork();
  if (dump == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execlp("tcpdump", "tcpdump", "-n", "-i", "any", "port", "53", nullptr);
    ::_exit(127);
  }
  std::this_thread::sleep_for(1s);  // tcpdump is listening
  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  pid_t sender = ::fork();
  if (sender == 0) {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(53);
    ::inet_pton(AF_INET, "203.0.113.53", &to.sin_addr);
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kRate * kSeconds; ++i) {
      std::string name = "q";
      name += std::to_string(i);
      name += ".bench.test";
      auto m = query(name);
      ::sendto(fd, m.data(), m.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      if (i % 50 == 0) std::this_thread::sleep_until(start + std::chrono::microseconds(i * 200));
    }
    ::_exit(0);
  }
  std::unordered_set<std::string> names;
  uint64_t dropped = 0, malformed = 0;
  int status = 0;
  while (::waitpid(sender, &status, WNOHANG) == 0) {
    std::this_thread::sleep_for(500ms);
    auto t = (*cap)->Take();
    names.insert(t.names.begin(), t.names.end());
    dropped += t.dropped;
    malformed += t.malformed;
  }
  std::this_thread::sleep_for(300ms);
  auto t = (*cap)->Take();
  names.insert(t.names.begin(), t.names.end());
  (*cap)->Stop();
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);
  ::kill(dump, SIGTERM);
  rusage dump_use{};
  ::wait4(dump, &status, 0, &dump_use);
  const int total = kRate * kSeconds;
  double own = ms(after.ru_utime) + ms(after.ru_stime) - ms(before.ru_utime) - ms(before.ru_stime);
  double theirs = ms(dump_use.ru_utime) + ms(dump_use.ru_stime);
  std::printf(
      "%d queries at %d/s: capture %zu distinct names (%llu dropped, %llu malformed), "
      "%.2f us of processor time per query; tcpdump -n port 53 > /dev/null %.2f us per "
      "query; ratio %.2f\n",
      total, kRate, names.size(), static_cast<unsigned long long>(dropped),
      static_cast<unsigned long long>(malformed), own * 1e3 / total, theirs * 1e3 / total,
      own / theirs);

  // The flood, against a capture of its own.
  constexpr int kFlood = 60000;
  const std::string exfil = "mzxw6ytboi3dsnzqgeztcmbrgq2tmnzz.exfil.test";
  auto flood = kernel::DnsCapture::Start(
      [](std::string_view name) { return collectors::AnalyzeDomain(name).Suspicious(); });
  if (!flood) return 1;
  const long rss_before = rssKb();
  pid_t flooder = ::fork();
  if (flooder == 0) {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    for (int i = 0; i < kFlood; ++i) {
      sendTo53("www" + std::to_string(i) + ".shop.test", fd);
      if (i == 6000) sendTo53(exfil, fd);
    }
    ::_exit(0);
  }
  ::waitpid(flooder, &status, 0);
  for (int i = 0; i < 200 && (*flood)->Heard() < kFlood + 1; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  const long rss_after = rssKb();
  auto f = (*flood)->Take();
  bool kept = !f.names.empty() && f.names.front() == exfil;
  std::printf(
      "flood of %d names + 1 exfiltration name, one take: exfiltration name %s; %zu names held, "
      "%llu past the bound, %llu dropped by the socket (%llu read); resident memory %+ld kB\n",
      kFlood, kept ? "kept and first" : "LOST", f.names.size(),
      static_cast<unsigned long long>(f.dropped), static_cast<unsigned long long>(f.socket_drops),
      static_cast<unsigned long long>((*flood)->Heard()), rss_after - rss_before);
  (*flood)->Stop();
  return kept ? 0 : 1;
}
