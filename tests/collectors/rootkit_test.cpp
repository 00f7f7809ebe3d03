#include "collectors/host/rootkit.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "base/files.h"
#include "cmdutil/cmdutil.h"
#include "event_view.h"
#include "fixture.h"
#include "sysinfo/sysinfo.h"
#include "test_paths.h"
#include "testutil.h"

namespace kesti::collectors {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Builds the preload library that hides processes from readdir in dir (those named kesti-hideme
// unless HIDE_COMM says otherwise); "" when no C compiler is there.
std::string buildHideLibrary(const testing::TempDir& dir) {
  const std::string src = std::string(KESTI_SOURCE_DIR) + "/tests/collectors/hide_readdir.c";
  const std::string lib = dir / "hide.so";
  cmdutil::Options o;
  o.timeout = 60s;
  auto out = cmdutil::CommandContext(
      {},
      {"cc", "-shared", "-fPIC", "-O1", "-DHIDE_DEFAULT=\"kesti-hideme\"", "-o", lib, src, "-ldl"},
      o);
  if (!out || !out->Success()) return "";
  return lib;
}

// A copy of sleep named kesti-hideme, running, and the library that hides it (lib "" when there
// is no C compiler, and then nothing runs).
struct HiddenVictim {
  testing::TempDir dir;
  std::string lib = buildHideLibrary(dir);
  pid_t pid = 0;
  HiddenVictim() {
    if (lib.empty()) return;
    fs::copy_file("/bin/sleep", dir / "kesti-hideme");
    fs::permissions(dir / "kesti-hideme", fs::perms::owner_all);
    pid = testing::Spawn({dir / "kesti-hideme", "30"});
  }
  ~HiddenVictim() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  // Whether its exec is done (its name is the copy's), waiting for it at most 10 s.
  bool Running() const {
    const std::string comm = "/proc/" + std::to_string(pid) + "/comm";
    for (auto until = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < until;) {
      if (base::ReadFile(comm).value_or("") == "kesti-hideme\n") return true;
      std::this_thread::yield();
    }
    return false;
  }
};

// Runs argv with env added to (or replacing in) this process's environment and returns its exit
// status.
int runWithEnv(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  std::vector<std::string> all = env;
  for (char** e = environ; *e; ++e) {
    const std::string_view var = *e;
    const bool replaced = std::any_of(env.begin(), env.end(), [&](const std::string& v) {
      return var.substr(0, var.find('=') + 1) == v.substr(0, v.find('=') + 1);
    });
    if (!replaced) all.emplace_back(var);
  }
  std::vector<char*> envp, args;
  for (auto& e : all) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> copy = argv;
  for (auto& a : copy) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The agent's side, run in a process of its own that has the preload library: the collector
// finds the process hidden from it. Skipped unless the outer test below started it.
TEST(RootkitPreloadInner, FindsTheHiddenProcess) {
  const char* hidden = std::getenv("KESTI_HIDDEN_PID");
  const char* source = std::getenv("KESTI_PRELOAD_SOURCE");
  if (!hidden || !source) GTEST_SKIP() << "run by RootkitPreload.HiddenFromReaddirIsCritical";
  const pid_t pid = std::atoi(hidden);
  // What the library does: the C library's listing misses the process.
  auto listed = sysinfo::ListPids("/");
  ASSERT_TRUE(listed);
  ASSERT_FALSE(std::binary_search(listed->begin(), listed->end(), pid)) << "not hidden";

  auto kernel = kernel::ProcessSource::Start();
  auto c = std::make_shared<RootkitCollector>(60s);
  c->WithSource(kernel);
  auto r = c->CollectOnce({});
  kernel->Stop();
  ASSERT_FALSE(r.err) << r.err->Message();
  ASSERT_TRUE(r.ev);
  EXPECT_EQ(r.ev->severity, ucef::Severity::kCritical);
  auto d = testing::Details(r);
  // The library hides every process of that name: a test run beside this one may have its own.
  bool found = false;
  for (const auto& h : d["hidden_processes"]) {
    found = found || h["pid"] == pid;
    EXPECT_EQ(h["reason"],
              "visible in /proc but not in sysview process list (possible rootkit hiding)");
  }
  EXPECT_TRUE(found) << d.dump();
  EXPECT_EQ(d["discrepancy_found"], true);
  EXPECT_GT(d["proc_count"].get<int>(), 0);
  EXPECT_TRUE(r.ev->summary.starts_with(fmt::format(
      "Rootkit CRITICAL: {} hidden process(es) detected", d["hidden_processes"].size())))
      << r.ev->summary;
  // How the library came in.
  bool named = false;
  for (const auto& p : d["preload"]) {
    named = named ||
            (p["source"] == source && p["libraries"][0].get<std::string>().ends_with("/hide.so"));
  }
  EXPECT_TRUE(named) << d.dump();
}

// The agent's side when the preload line comes after its start (its own listing is not
// hooked): a program started now does not see the process; the collector says so, with what the
// kernel keeps of the process. Skipped unless the outer test below started it.
TEST(RootkitPreloadInner, FindsAProcessHiddenAfterTheStart) {
  const char* hidden = std::getenv("KESTI_HIDDEN_PID");
  const char* lib = std::getenv("KESTI_HIDE_LIB");
  if (!hidden || !lib) GTEST_SKIP() << "run by RootkitPreload.HiddenAfterTheAgentStarted";
  const pid_t pid = std::atoi(hidden);
  auto c = std::make_shared<RootkitCollector>(60s);
  ASSERT_TRUE(base::WriteFileAtomic("/etc/ld.so.preload", std::string(lib) + "\n", 0644));
  auto listed = sysinfo::ListPids("/");
  ASSERT_TRUE(listed);
  ASSERT_TRUE(std::binary_search(listed->begin(), listed->end(), pid)) << "hidden from the agent";
  auto r = c->CollectOnce({});
  ASSERT_FALSE(r.err) << r.err->Message();
  ASSERT_TRUE(r.ev);
  EXPECT_EQ(r.ev->severity, ucef::Severity::kCritical);
  auto d = testing::Details(r);
  bool found = false;
  for (const auto& h : d["hidden_processes"]) {
    if (h["pid"] != pid) continue;
    found = true;
    EXPECT_EQ(h["reason"],
              "visible in /proc but not to a program started now (a preloaded "
              "library hides it from ps)");
    EXPECT_EQ(h["name"], "kesti-hideme");
    EXPECT_TRUE(h["exe"].get<std::string>().ends_with("/kesti-hideme")) << h.dump();
    EXPECT_TRUE(h["cmdline"].get<std::string>().ends_with("kesti-hideme 30")) << h.dump();
  }
  EXPECT_TRUE(found) << d.dump();
}

class RootkitPreload : public ::testing::TestWithParam<bool> {};

// By LD_PRELOAD in the agent's environment, then by /etc/ld.so.preload (written in a private
// mount namespace's overlay of /etc: only the agent's process there reads it).
TEST_P(RootkitPreload, HiddenFromReaddirIsCritical) {
  const bool global = GetParam();
  if (global && ::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  HiddenVictim v;
  if (v.lib.empty()) GTEST_SKIP() << "no C compiler";
  ASSERT_TRUE(v.Running());
  const testing::TempDir& dir = v.dir;
  const std::string& lib = v.lib;
  const pid_t victim = v.pid;

  const std::string self = fs::read_symlink("/proc/self/exe");
  std::vector<std::string> env = {"HIDE_COMM=kesti-hideme",
                                  "KESTI_HIDDEN_PID=" + std::to_string(victim)};
  // The sanitizers' runtime must come first in the library list, which the preload changes.
  const char* asan = std::getenv("ASAN_OPTIONS");
  env.push_back(std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":verify_asan_link_order=0");
  std::vector<std::string> argv;
  if (global) {
    env.push_back("KESTI_PRELOAD_SOURCE=/etc/ld.so.preload");
    argv = {"/bin/bash",
            std::string(KESTI_SOURCE_DIR) + "/tests/e2e/ns-run.sh",
            dir / "ns",
            "/bin/sh",
            "-c",
            "echo " + lib + " > /etc/ld.so.preload && exec " + self +
                " --gtest_filter=RootkitPreloadInner.FindsTheHiddenProcess"};
  } else {
    env.push_back("KESTI_PRELOAD_SOURCE=LD_PRELOAD");
    env.push_back("LD_PRELOAD=" + lib);
    argv = {self, "--gtest_filter=RootkitPreloadInner.FindsTheHiddenProcess"};
  }
  EXPECT_EQ(runWithEnv(argv, env), 0);
}

INSTANTIATE_TEST_SUITE_P(Preload, RootkitPreload, ::testing::Bool());

// /etc/ld.so.preload written after the agent started (in a private mount namespace's overlay of
// /etc): the agent's own listing is not hooked, ps's is; the hidden process is found.
TEST(RootkitPreload, HiddenAfterTheAgentStartedIsCritical) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  HiddenVictim v;
  if (v.lib.empty()) GTEST_SKIP() << "no C compiler";
  ASSERT_TRUE(v.Running());
  const testing::TempDir& dir = v.dir;
  const std::string& lib = v.lib;
  const pid_t victim = v.pid;
  const std::string self = fs::read_symlink("/proc/self/exe");
  EXPECT_EQ(
      runWithEnv({"/bin/bash", std::string(KESTI_SOURCE_DIR) + "/tests/e2e/ns-run.sh", dir / "ns",
                  self, "--gtest_filter=RootkitPreloadInner.FindsAProcessHiddenAfterTheStart"},
                 {"HIDE_COMM=kesti-hideme", "KESTI_HIDDEN_PID=" + std::to_string(victim),
                  "KESTI_HIDE_LIB=" + lib}),
      0);
}

TEST(Rootkit, NothingHiddenNothingPreloaded) {
  auto kernel = kernel::ProcessSource::Start();
  auto c = std::make_shared<RootkitCollector>(
      60s,
      RootkitCollector::Options{.preload_file = "/nonexistent/ld.so.preload", .own_preload = ""});
  c->WithSource(kernel);
  // Processes that start and end while it looks are not hidden ones.
  std::vector<pid_t> churn;
  for (int i = 0; i < 20; ++i) churn.push_back(testing::Spawn({"/bin/true"}));
  for (int cycle = 0; cycle < 3; ++cycle) {
    auto r = c->CollectOnce({});
    ASSERT_FALSE(r.err) << r.err->Message();
    EXPECT_FALSE(r.ev) << testing::Details(r).dump();
  }
  for (pid_t p : churn) ::waitpid(p, nullptr, 0);
  kernel->Stop();
}

TEST(Rootkit, PreloadFileAloneIsHigh) {
  testing::FixtureTree t;
  t.Write("/etc/ld.so.preload", "/usr/lib/libevil.so  /opt/x.so\n");
  RootkitCollector c(60s, {.preload_file = t.root() + "/etc/ld.so.preload", .own_preload = ""});
  auto r = c.CollectOnce({});
  ASSERT_TRUE(r.ev);
  EXPECT_EQ(r.ev->severity, ucef::Severity::kHigh);
  auto d = testing::Details(r);
  EXPECT_EQ(d["discrepancy_found"], false);
  EXPECT_EQ(d["preload"][0]["libraries"], nlohmann::json({"/usr/lib/libevil.so", "/opt/x.so"}));
  // An empty file is not a preload.
  t.Write("/etc/ld.so.preload", "\n");
  EXPECT_FALSE(c.CollectOnce({}).ev);
}

TEST(Rootkit, RawListingMatchesTheDirectory) {
  auto raw = RawProcPids("/proc");
  ASSERT_TRUE(raw);
  EXPECT_TRUE(std::binary_search(raw->begin(), raw->end(), ::getpid()));
  EXPECT_FALSE(RawProcPids("/nonexistent"));
}

TEST(LibInjection, MapsParsing) {
  // Replaced by an upgrade: a file is at the path again.
  const std::string replaced = "/bin/sh";
  const std::string maps =
      "7f00-7f01 r-xp 00000000 08:01 11 /dev/shm/evil.so\n"
      "7f01-7f02 r--p 00001000 08:01 11 /dev/shm/evil.so\n"
      "7f02-7f03 rw-p 00002000 08:01 11 /dev/shm/evil.so\n"
      "7f03-7f04 r-xp 00000000 08:01 12 /tmpdata/lib.so\n"
      "7f04-7f05 r--p 00000000 08:01 13 /var/tmp/data file.bin\n"
      "7f05-7f06 r-xp 00000000 00:01 14 /memfd:payload (deleted)\n"
      "7f06-7f07 rw-s 00000000 00:01 15 /memfd:pulseaudio (deleted)\n"
      "7f07-7f08 r-xp 00000000 08:01 16 /opt/app/gone.so (deleted)\n"
      "7f08-7f09 r-xp 00000000 08:01 17 " +
      replaced +
      " (deleted)\n"
      "7f09-7f0a rw-p 00000000 00:00 0 [heap]\n"
      "7f0a-7f0b rw-p 00000000 00:00 0\n"
      "short line\n";
  auto libs = ParseMapsForInjection(maps, 42, "victim");
  std::map<std::string, std::string> got;
  for (const auto& l : libs) {
    EXPECT_EQ(l.pid, 42);
    EXPECT_EQ(l.process_name, "victim");
    EXPECT_TRUE(got.emplace(l.lib_path, l.reason).second) << "twice: " << l.lib_path;
  }
  // The temporary directories (any mapping), memfd and deleted code (executable only); a /tmp
  // sibling, shared memory data and a file replaced under the same name are not findings.
  EXPECT_EQ(got, (std::map<std::string, std::string>{
                     {"/dev/shm/evil.so", "library loaded from suspicious path: /dev/shm/"},
                     {"/var/tmp/data file.bin", "library loaded from suspicious path: /var/tmp/"},
                     {"/memfd:payload (deleted)",
                      "executable mapping of a memfd object (code without a file)"},
                     {"/opt/app/gone.so (deleted)", "executable mapping of a deleted file"},
                 }));
}

// 120 processes in a fixture /proc, each mapping a file from /dev/shm: 50 per cycle, continuing
// where the previous cycle stopped, so every one is examined within three cycles.
TEST(LibInjection, EveryProcessIsExaminedInTurn) {
  testing::FixtureTree t;
  for (int pid = 1000; pid < 1120; ++pid) {
    const std::string p = "/proc/" + std::to_string(pid);
    t.Write(p + "/comm", "p" + std::to_string(pid) + "\n");
    t.Write(p + "/maps",
            "7f00-7f01 r-xp 00000000 08:01 11 /dev/shm/lib" + std::to_string(pid) + ".so\n");
    fs::create_directory_symlink("/bin", t.root() + p + "/exe");
  }
  t.Write("/proc/2/comm", "kthreadd\n");  // no executable link: a kernel thread
  LibInjectionCollector c(60s, {.root = t.root(), .self = -1});
  std::set<int> seen;
  for (int cycle = 0; cycle < 3; ++cycle) {
    auto r = c.CollectOnce({});
    ASSERT_TRUE(r.ev);
    auto d = testing::Details(r);
    EXPECT_EQ(d["scanned_processes"], 50);
    for (const auto& l : d["injected_libs"]) seen.insert(l["pid"].get<int>());
  }
  EXPECT_EQ(seen.size(), 120u);
  EXPECT_EQ(*seen.begin(), 1000);
  EXPECT_EQ(*seen.rbegin(), 1119);
}

// Real processes: a library mapped from /dev/shm, a deleted executable and a memfd one.
TEST(LibInjection, RealProcessesAreFound) {
  testing::TempDir dir;
  // Any shared library serves; the test's own build of one is the simplest.
  const std::string lib = buildHideLibrary(dir);
  if (lib.empty()) GTEST_SKIP() << "no C compiler";
  const std::string shm = "/dev/shm/kesti-test-" + std::to_string(::getpid()) + ".so";
  fs::copy_file(lib, shm, fs::copy_options::overwrite_existing);
  struct Unlink {
    std::string p;
    ~Unlink() { ::unlink(p.c_str()); }
  } shm_guard{shm};
  pid_t mapped = ::fork();
  if (mapped == 0) {
    ::setenv("LD_PRELOAD", shm.c_str(), 1);
    ::execl("/bin/sleep", "sleep", "30", nullptr);
    ::_exit(127);
  }
  testing::ChildGuard g1(mapped);

  // Outside the temporary directories (the build tree may be in one), so that only the deletion
  // makes it a finding; removed at the end.
  std::string ddir;
  for (std::string base : {"/run", "/var/cache"}) {
    std::string tmpl = base + "/kesti-deleted-XXXXXX";
    if (::mkdtemp(tmpl.data())) {
      ddir = tmpl;
      break;
    }
  }
  if (ddir.empty()) GTEST_SKIP() << "no writable directory outside the temporary ones";
  struct Remove {
    std::string p;
    ~Remove() { fs::remove_all(p); }
  } dguard{ddir};
  fs::copy_file("/bin/sleep", ddir + "/gone-sleep");
  fs::permissions(ddir + "/gone-sleep", fs::perms::owner_all);
  pid_t deleted = testing::Spawn({ddir + "/gone-sleep", "30"});
  testing::ChildGuard g2(deleted);

  // Code without a file: /bin/sleep copied into a memfd and run from it.
  auto bytes = base::ReadFile("/bin/sleep");
  ASSERT_TRUE(bytes);
  pid_t fileless = ::fork();
  if (fileless == 0) {
    int fd = ::memfd_create("kesti-fileless", MFD_CLOEXEC);
    if (fd < 0 || ::write(fd, bytes->data(), bytes->size()) != static_cast<ssize_t>(bytes->size()))
      ::_exit(126);
    char arg0[] = "sleep", arg1[] = "30";
    char* args[] = {arg0, arg1, nullptr};
    ::fexecve(fd, args, environ);
    ::_exit(127);
  }
  testing::ChildGuard g3(fileless);
  std::this_thread::sleep_for(300ms);
  fs::remove(ddir + "/gone-sleep");

  std::map<pid_t, std::string> found;
  LibInjectionCollector c(60s);
  auto pids = sysinfo::ListPids("/");
  ASSERT_TRUE(pids);
  const size_t cycles = pids->size() / LibInjectionCollector::kPerCycle + 2;
  for (size_t i = 0; i < cycles && found.size() < 3; ++i) {
    auto r = c.CollectOnce({});
    if (!r.ev) continue;
    const auto d = testing::Details(r);
    for (const auto& l : d["injected_libs"]) {
      const pid_t pid = l["pid"].get<int>();
      if (pid == mapped || pid == deleted || pid == fileless) found[pid] = l["reason"];
    }
  }
  EXPECT_EQ(found[mapped], "library loaded from suspicious path: /dev/shm/");
  EXPECT_EQ(found[deleted], "executable mapping of a deleted file");
  EXPECT_EQ(found[fileless], "executable mapping of a memfd object (code without a file)");
}

}  // namespace
}  // namespace kesti::collectors
