// A fake /proc (and /etc/passwd) with the processes a test describes.
#pragma once

#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "fixture.h"

namespace kesti::testing {

struct FakeProcess {
  FakeProcess(int pid, std::string name) : pid(pid), name(std::move(name)) {}
  FakeProcess& Ppid(int v) { return ppid = v, *this; }
  FakeProcess& Exe(std::string v) { return exe = std::move(v), *this; }
  FakeProcess& Argv(std::vector<std::string> v) { return argv = std::move(v), *this; }
  FakeProcess& Env(std::vector<std::string> v) { return env = std::move(v), *this; }
  FakeProcess& Uid(int v) { return uid = v, *this; }
  FakeProcess& State(char v) { return state = v, *this; }
  FakeProcess& StartTicks(uint64_t v) { return start_ticks = v, *this; }
  FakeProcess& CpuTicks(uint64_t v) { return cpu_ticks = v, *this; }
  FakeProcess& RssPages(uint64_t v) { return rss_pages = v, *this; }

  int pid;
  std::string name;
  int ppid = 1;
  std::string exe;                // no exe link when empty
  std::vector<std::string> argv;  // no cmdline content when empty
  std::vector<std::string> env;   // NAME=value each
  int uid = 0;
  char state = 'S';
  uint64_t start_ticks = 100;
  uint64_t cpu_ticks = 0;
  uint64_t rss_pages = 256;
};

class ProcFixture : public FixtureTree {
 public:
  // Booted 1000 s ago, so that processes started since are recent for the registry's window.
  const int64_t boot = ::time(nullptr) - 1000;

  ProcFixture() {
    Write("/proc/stat", "cpu 1 2 3 4 5 6 7 8\nbtime " + std::to_string(boot) + "\n");
    Write("/proc/uptime", "1000.00 1500.00\n");
    Write("/etc/passwd",
          "root:x:0:0:root:/root:/bin/bash\nalice:x:1000:1000::/home/alice:/bin/sh\n");
  }

  void Add(const FakeProcess& p) {
    std::string dir = "/proc/" + std::to_string(p.pid);
    Write(dir + "/stat",
          std::to_string(p.pid) + " (" + p.name + ") " + p.state + " " + std::to_string(p.ppid) +
              " 0 0 0 -1 0 0 0 0 0 " + std::to_string(p.cpu_ticks) + " 0 0 0 20 0 1 0 " +
              std::to_string(p.start_ticks) + " 1000 " + std::to_string(p.rss_pages) + "\n");
    Write(dir + "/status", "Name:\t" + p.name + "\nUid:\t" + std::to_string(p.uid) + "\t" +
                               std::to_string(p.uid) + "\t0\t0\n");
    std::string cmd;
    for (const auto& a : p.argv) cmd += a + '\0';
    Write(dir + "/cmdline", cmd);
    std::string env;
    for (const auto& v : p.env) env += v + '\0';
    Write(dir + "/environ", env);
    std::filesystem::path link = root() + dir + "/exe";
    std::filesystem::remove(link);
    if (!p.exe.empty()) std::filesystem::create_symlink(p.exe, link);
  }

  void Remove(int pid) { std::filesystem::remove_all(root() + "/proc/" + std::to_string(pid)); }
};

}  // namespace kesti::testing
