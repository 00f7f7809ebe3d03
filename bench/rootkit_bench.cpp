// The rootkit collector next to unhide on the same hidden process: a sleeping process named
// "kesti-hideme" hidden from readdir on /proc by a preload library (tests/collectors/
// hide_readdir.c, built here with the system's C compiler) that every program of the run has,
// the collector's own process included. Both must name the hidden PID. The collector's cycle is
// timed (best of five, wall and processor time), and with it unhide's "proc", "sys" and "brute"
// tests, each run with the same library.
//
// The program runs itself again under the library to time the collector ("--inner PID"), as
// the agent would run where such a library is installed.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "cmdutil/cmdutil.h"
#include "collectors/host/rootkit.h"
#include "kernel/process_source.h"

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

double cpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Under the library: five cycles; prints whether the PID was named, and the best times.
int inner(pid_t hidden) {
  auto source = kesti::kernel::ProcessSource::Start();
  auto c = std::make_shared<kesti::collectors::RootkitCollector>(60s);
  c->WithSource(source);
  double best_wall = 1e9, best_cpu = 1e9;
  bool named = false;
  size_t proc_count = 0, sysview = 0;
  for (int i = 0; i < 5; ++i) {
    const auto t0 = Clock::now();
    const double c0 = cpuSeconds();
    auto found = c->detectHiddenProcesses();
    best_cpu = std::min(best_cpu, cpuSeconds() - c0);
    best_wall = std::min(best_wall, std::chrono::duration<double>(Clock::now() - t0).count());
    if (!found) {
      std::fprintf(stderr, "rootkit cycle: %s\n", found.error().Message().c_str());
      return 1;
    }
    proc_count = found->proc_count;
    sysview = found->sysview_count;
    for (const auto& h : found->hidden) named = named || h.pid == hidden;
  }
  source->Stop();
  std::printf("%d %.3f %.3f %zu %zu\n", named ? 1 : 0, best_wall * 1e3, best_cpu * 1e3, proc_count,
              sysview);
  return 0;
}

struct Run {
  bool ok = false;
  std::string out;
  double seconds = 0;
};

Run run(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  kesti::cmdutil::Options o;
  o.timeout = 600s;
  o.env = env;
  const auto t0 = Clock::now();
  auto out = kesti::cmdutil::CommandContext({}, argv, o);
  Run r;
  r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  if (out) {
    r.ok = out->Success();
    r.out = out->out;
  }
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--inner") return inner(std::atoi(argv[2]));
  if (::geteuid() != 0) {
    std::printf("rootkit_bench: needs root (unhide reads every process); skipped\n");
    return 0;
  }
  char tmpl[] = "/tmp/kesti-rootkit-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  const std::string lib = dir + "/hide.so";
  const std::string src = std::string(KESTI_SOURCE_DIR) + "/tests/collectors/hide_readdir.c";
  if (!run({"cc", "-shared", "-fPIC", "-O1", "-o", lib, src, "-ldl"}, {}).ok) {
    std::printf("rootkit_bench: no C compiler; skipped\n");
    fs::remove_all(dir);
    return 0;
  }
  fs::copy_file("/bin/sleep", dir + "/kesti-hideme");
  fs::permissions(dir + "/kesti-hideme", fs::perms::owner_all);
  const pid_t victim = ::fork();
  if (victim == 0) {
    ::execl((dir + "/kesti-hideme").c_str(), "kesti-hideme", "600", nullptr);
    ::_exit(127);
  }
  std::this_thread::sleep_for(200ms);
  const std::string pid = std::to_string(victim);
  std::vector<std::string> env = {"LD_PRELOAD=" + lib, "HIDE_COMM=kesti-hideme",
                                  "PATH=" + std::string(kesti::cmdutil::kSystemPath), "LANG=C"};

  // What ps shows under the library: not the hidden process.
  Run ps = run({"ps", "-e", "-o", "pid="}, env);
  bool ps_sees = false;
  for (size_t at = 0; (at = ps.out.find(pid, at)) != std::string::npos; at += pid.size()) {
    ps_sees = true;
  }
  Run collector = run({fs::read_symlink("/proc/self/exe"), "--inner", pid}, env);
  int named = 0;
  double wall = 0, cpu = 0;
  size_t proc_count = 0, sysview = 0;
  std::sscanf(collector.out.c_str(), "%d %lf %lf %zu %zu", &named, &wall, &cpu, &proc_count,
              &sysview);

  std::printf("hidden process %s; ps -e under the library %s it\n", pid.c_str(),
              ps_sees ? "lists" : "does not list");
  std::printf("| tool | finds PID %s | time |\n|---|---|---|\n", pid.c_str());
  std::printf(
      "| rootkit collector, one cycle (best of 5) | %s | %.1f ms wall, %.1f ms CPU "
      "(/proc %zu, readdir %zu) |\n",
      named ? "yes" : "no", wall, cpu, proc_count, sysview);
  for (const char* test : {"proc", "sys", "brute"}) {
    Run u = run({"unhide", test}, env);
    const bool found = u.out.find("Found HIDDEN PID: " + pid) != std::string::npos;
    std::printf("| unhide %s | %s | %.1f s |\n", test, found ? "yes" : "no", u.seconds);
  }
  ::kill(victim, SIGKILL);
  ::waitpid(victim, nullptr, 0);
  fs::remove_all(dir);
  return named ? 0 : 1;
}
