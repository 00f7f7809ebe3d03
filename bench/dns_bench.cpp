// The DNS capture against tcpdump, in a network namespace of its own (as root): a child sends
// queries for distinct names to a documentation address on port 53 at about 5 000/s for 10 s, while
// the capture takes its names every half second (as a collector's cycles would) and
// `tcpdump -n port 53` writes the same traffic to /dev/null. Prints the names collected and the
// processor time per query of each.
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

#include "kernel/dns_capture.h"

using namespace kesti;
using namespace std::chrono_literals;

namespace {

constexpr int kRate = 5000, kSeconds = 10;

std::string query(const std::string& name) { return kernel::EncodeDnsQuery(name, 0x1234); }

double ms(const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + t.tv_usec / 1e3; }

}  // namespace

int main() {
  if (::geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0 ||
      std::system("ip link set lo up && ip addr add 203.0.113.53/32 dev lo") != 0) {
    std::fprintf(stderr, "dns_bench needs root (a network namespace of its own)\n");
    return 1;
  }
  auto cap = kernel::DnsCapture::Start();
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
  return 0;
}
