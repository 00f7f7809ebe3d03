#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>
#include <linux/types.h>
#include <sched.h>
#include <sys/fanotify.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "base/files.h"
#include "kernel/bpf/exec_event.h"
#include "kernel/bpf_exec.h"
#include "kernel/exec_watch.h"
#include "kernel/proc_connector.h"
#include "kernel/process_source.h"
#include "testutil.h"

namespace kesti::kernel {
namespace {

using namespace std::chrono_literals;

// One connector message as the kernel sends it.
std::string message(uint32_t seq, proc_event ev, size_t cut = 0) {
  std::string out(NLMSG_LENGTH(sizeof(cn_msg) + sizeof(proc_event)), '\0');
  nlmsghdr nh{};
  nh.nlmsg_len = static_cast<uint32_t>(out.size());
  nh.nlmsg_type = NLMSG_DONE;
  cn_msg cn{};
  cn.id.idx = CN_IDX_PROC;
  cn.id.val = CN_VAL_PROC;
  cn.seq = seq;
  cn.len = sizeof(proc_event);
  std::memcpy(out.data(), &nh, sizeof nh);
  std::memcpy(out.data() + NLMSG_HDRLEN, &cn, sizeof cn);
  std::memcpy(out.data() + NLMSG_HDRLEN + sizeof cn, &ev, sizeof ev);
  if (cut) out.resize(out.size() - cut);
  return out;
}

proc_event event(enum proc_event::what what, uint32_t cpu, int pid, int tgid) {
  proc_event ev{};
  ev.what = what;
  ev.cpu = cpu;
  ev.timestamp_ns = 123456789;
  if (what == proc_event::PROC_EVENT_FORK) {
    ev.event_data.fork.parent_pid = ev.event_data.fork.parent_tgid = 10;
    ev.event_data.fork.child_pid = pid;
    ev.event_data.fork.child_tgid = tgid;
  } else if (what == proc_event::PROC_EVENT_EXEC) {
    ev.event_data.exec.process_pid = pid;
    ev.event_data.exec.process_tgid = tgid;
  } else {
    ev.event_data.exit.process_pid = pid;
    ev.event_data.exit.process_tgid = tgid;
  }
  return ev;
}

TEST(DecodeConnector, ForksExecsExitsAndExactLossesPerCpu) {
  std::string buf = message(7, event(proc_event::PROC_EVENT_FORK, 0, 100, 100)) +
                    message(8, event(proc_event::PROC_EVENT_EXEC, 0, 100, 100)) +
                    message(3, event(proc_event::PROC_EVENT_UID, 1, 100, 100)) +
                    message(12, event(proc_event::PROC_EVENT_EXIT, 0, 101, 100)) +  // 3 lost
                    message(4, event(proc_event::PROC_EVENT_EXIT, 1, 100, 100));
  std::unordered_map<uint32_t, uint32_t> seq;
  std::vector<ProcNotification> out;
  uint64_t lost = 0;
  DecodeConnector(buf, seq, out, lost);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].kind, ProcNotification::Kind::kFork);
  EXPECT_EQ(out[0].parent_tgid, 10);
  EXPECT_EQ(out[1].kind, ProcNotification::Kind::kExec);
  EXPECT_EQ(out[1].timestamp_ns, 123456789u);
  EXPECT_EQ(out[2].kind, ProcNotification::Kind::kExit);
  EXPECT_EQ(out[2].pid, 101);
  EXPECT_EQ(out[2].tgid, 100);
  EXPECT_EQ(lost, 3u);

  // The counter continues across reads; a wrapped counter is no loss.
  seq[0] = 0xffffffff;
  out.clear();
  lost = 0;
  DecodeConnector(message(0, event(proc_event::PROC_EVENT_EXEC, 0, 5, 5)), seq, out, lost);
  EXPECT_EQ(lost, 0u);
  EXPECT_EQ(out.size(), 1u);
}

TEST(DecodeConnector, TruncatedAndForeignMessagesAreSkipped) {
  std::unordered_map<uint32_t, uint32_t> seq;
  std::vector<ProcNotification> out;
  uint64_t lost = 0;
  std::string cut = message(1, event(proc_event::PROC_EVENT_EXEC, 0, 5, 5), 30);
  DecodeConnector(cut, seq, out, lost);
  std::string foreign = message(1, event(proc_event::PROC_EVENT_EXEC, 0, 5, 5));
  foreign[NLMSG_HDRLEN] = 42;  // another connector's index
  DecodeConnector(foreign, seq, out, lost);
  DecodeConnector(std::string(7, '\xff'), seq, out, lost);
  std::string too_long = message(1, event(proc_event::PROC_EVENT_EXEC, 0, 5, 5));
  too_long[0] = '\x7f';  // a length past the end
  DecodeConnector(too_long, seq, out, lost);
  EXPECT_TRUE(out.empty());
}

TEST(DecodeFanotify, RecordsOverflowAndUnknownVersions) {
  auto rec = [](int pid, int fd, uint64_t mask, uint8_t vers = FANOTIFY_METADATA_VERSION) {
    fanotify_event_metadata md{};
    md.event_len = FAN_EVENT_METADATA_LEN;
    md.vers = vers;
    md.metadata_len = FAN_EVENT_METADATA_LEN;
    md.mask = mask;
    md.fd = fd;
    md.pid = pid;
    return std::string(reinterpret_cast<const char*>(&md), sizeof md);
  };
  auto out = DecodeFanotify(rec(10, 5, FAN_OPEN_EXEC) + rec(0, FAN_NOFD, FAN_Q_OVERFLOW) +
                            rec(11, 6, FAN_OPEN_EXEC, 99) + rec(12, 7, FAN_OPEN_EXEC));
  ASSERT_EQ(out.size(), 2u);  // decoding stops at the record of an unknown version
  EXPECT_EQ(out[0].pid, 10);
  EXPECT_EQ(out[0].fd, 5);
  EXPECT_TRUE(out[1].overflow);
  EXPECT_TRUE(DecodeFanotify(rec(10, 5, FAN_OPEN_EXEC).substr(0, 10)).empty());
}

TEST(DecodeExecRecord, ArgumentsNamesAndShortRecords) {
  kesti_exec_event e{};
  e.pid = 42;
  e.ppid = 7;
  e.uid = 1000;
  std::memcpy(e.comm, "true", 4);
  std::memcpy(e.filename, "/bin/true", 9);
  const char args[] = "/bin/true\0--flag\0value";
  std::memcpy(e.args, args, sizeof args);
  e.args_len = sizeof args;
  std::string bytes(reinterpret_cast<const char*>(&e), sizeof e);
  auto r = DecodeExecRecord(bytes);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->pid, 42);
  EXPECT_EQ(r->ppid, 7);
  EXPECT_EQ(r->comm, "true");
  EXPECT_EQ(r->filename, "/bin/true");
  EXPECT_EQ(r->argv, (std::vector<std::string>{"/bin/true", "--flag", "value"}));
  EXPECT_EQ(r->env, "");  // read whole, and empty
  // The environment counts only when the record holds all of it.
  const char env[] = "HOME=/root\0LD_PRELOAD=/tmp/x.so";
  std::memcpy(e.env, env, sizeof env);
  e.env_len = e.env_total = sizeof env;
  auto with_env = DecodeExecRecord(std::string(reinterpret_cast<const char*>(&e), sizeof e));
  ASSERT_TRUE(with_env);
  EXPECT_EQ(with_env->env, std::string(env, sizeof env));
  e.env_total = sizeof e.env + 1;  // cut by the probe
  EXPECT_FALSE(DecodeExecRecord(std::string(reinterpret_cast<const char*>(&e), sizeof e))->env);
  e.env_total = e.env_len;
  // A record that ends before its environment says nothing of it.
  auto short_env = DecodeExecRecord(
      std::string(reinterpret_cast<const char*>(&e), offsetof(kesti_exec_event, env) + 4));
  ASSERT_TRUE(short_env);
  EXPECT_FALSE(short_env->env);
  e.args_len = 100000;  // more than the record holds
  auto clipped = DecodeExecRecord(std::string(reinterpret_cast<const char*>(&e), sizeof e));
  ASSERT_TRUE(clipped);
  EXPECT_EQ(clipped->argv.front(), "/bin/true");
  EXPECT_FALSE(DecodeExecRecord(bytes.substr(0, 20)));
}

// Collects what a source announces.
struct Collected {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<ProcessNotice> notices;
  bool WaitFor(std::function<bool(const std::vector<ProcessNotice>&)> pred) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 5s, [&] { return pred(notices); });
  }
};

TEST(ProcessSource, AnnouncesAShortLivedProcessWithItsProgramAndArguments) {
  auto source = ProcessSource::Start();
  if (!source->Live()) GTEST_SKIP() << source->Description();
  Collected got;
  source->Subscribe([&](const std::vector<ProcessNotice>& batch, uint64_t) {
    std::lock_guard lock(got.mu);
    got.notices.insert(got.notices.end(), batch.begin(), batch.end());
    got.cv.notify_all();
  });
  std::string mark = "kesti-source-" + std::to_string(::getpid());
  pid_t pid = testing::Spawn({"/bin/true", mark});
  ::waitpid(pid, nullptr, 0);
  ASSERT_TRUE(got.WaitFor([&](const auto& n) {
    return std::any_of(n.begin(), n.end(), [&](const ProcessNotice& x) {
      return x.pid == pid && x.kind == ProcessNotice::Kind::kExit;
    });
  }));
  source->Stop();
  const ProcessNotice* exec = nullptr;
  for (const auto& n : got.notices) {
    if (n.pid == pid && n.kind == ProcessNotice::Kind::kExec) exec = &n;
  }
  ASSERT_TRUE(exec);
  EXPECT_EQ(exec->argv, (std::vector<std::string>{"/bin/true", mark}));
  EXPECT_EQ(exec->exe, "/usr/bin/true");
  EXPECT_EQ(exec->ppid, ::getpid());
  EXPECT_GT(exec->create_ms, 0);
  EXPECT_LT(std::chrono::system_clock::now() - exec->at, 10s);
}

// The exec notice of a short-lived program started now, or nullopt after the wait.
std::optional<ProcessNotice> announcedExec(ProcessSource& source, const std::string& mark) {
  auto got = std::make_shared<Collected>();
  source.Subscribe([got](const std::vector<ProcessNotice>& batch, uint64_t) {
    std::lock_guard lock(got->mu);
    got->notices.insert(got->notices.end(), batch.begin(), batch.end());
    got->cv.notify_all();
  });
  pid_t pid = testing::Spawn({"/bin/true", mark});
  ::waitpid(pid, nullptr, 0);
  auto exec = [&](const std::vector<ProcessNotice>& n) {
    return std::find_if(n.begin(), n.end(), [&](const ProcessNotice& x) {
      return x.pid == pid && x.kind == ProcessNotice::Kind::kExec;
    });
  };
  if (!got->WaitFor([&](const auto& n) { return exec(n) != n.end(); })) return std::nullopt;
  std::lock_guard lock(got->mu);
  return *exec(got->notices);
}

TEST(ProcessSource, EachSourceStandsOnItsOwn) {
  struct Case {
    const char* name;
    SourceOptions options;
    bool live;
  } cases[] = {
      {"probe and exec watch", {.connector = false}, true},
      {"exec watch alone", {.connector = false, .bpf = false}, true},
      {"nothing", {.connector = false, .exec_watch = false, .bpf = false}, false},
  };
  for (const auto& c : cases) {
    auto source = ProcessSource::Start(c.options);
    if (c.live && !source->Live()) {
      ADD_FAILURE() << c.name << ": " << source->Description();
      continue;
    }
    EXPECT_EQ(source->Live(), c.live) << c.name;
    if (!c.live) continue;
    auto exec = announcedExec(*source, std::string("kesti-alone-") + c.name);
    ASSERT_TRUE(exec) << c.name << ": " << source->Description();
    EXPECT_EQ(exec->exe, "/usr/bin/true") << c.name;
    if (source->Description().starts_with("fanotify exec, eBPF exec")) {
      EXPECT_EQ(exec->argv,
                (std::vector<std::string>{"/bin/true", std::string("kesti-alone-") + c.name}));
      EXPECT_EQ(exec->ppid, ::getpid());
      // The environment the program was given, as the probe read it at the exec; none when it
      // is larger than the probe reads.
      std::string env;
      for (char** e = ::environ; *e; ++e) env.append(*e).push_back('\0');
      if (env.size() <= KESTI_EXEC_ENV_MAX) {
        EXPECT_EQ(exec->env, env);
      } else {
        EXPECT_FALSE(exec->env);
      }
    }
    source->Stop();
  }
}

// A script opens two files for one exec (itself, then its interpreter): a program the script then
// execs is paired with its own file, never with the interpreter opened before it.
TEST(ProcessSource, AProgramAScriptExecsIsPairedWithItsOwnFile) {
  auto source = ProcessSource::Start({.connector = false});
  if (!source->Description().starts_with("fanotify exec, eBPF exec")) {
    GTEST_SKIP() << source->Description();
  }
  testing::TempDir dir;
  const std::string wrapper = dir / "wrapper";
  ASSERT_TRUE(base::WriteFileAtomic(wrapper, "#!/bin/sh\nexec \"$@\"\n", 0755));
  auto got = std::make_shared<Collected>();
  source->Subscribe([got](const std::vector<ProcessNotice>& batch, uint64_t) {
    std::lock_guard lock(got->mu);
    got->notices.insert(got->notices.end(), batch.begin(), batch.end());
    got->cv.notify_all();
  });
  pid_t pid = testing::Spawn({wrapper, "/usr/bin/true", "kesti-wrapped"});
  ::waitpid(pid, nullptr, 0);
  auto execs = [&](const std::vector<ProcessNotice>& n) {
    std::vector<ProcessNotice> out;
    for (const auto& x : n) {
      if (x.pid == pid && x.kind == ProcessNotice::Kind::kExec) out.push_back(x);
    }
    return out;
  };
  ASSERT_TRUE(got->WaitFor([&](const auto& n) { return execs(n).size() >= 2; }));
  source->Stop();
  std::lock_guard lock(got->mu);
  const auto seen = execs(got->notices);
  EXPECT_EQ(seen[0].exe, "/usr/bin/dash");  // the script, run by its interpreter
  EXPECT_EQ(seen[1].exe, "/usr/bin/true");
  EXPECT_EQ(seen[1].argv, (std::vector<std::string>{"/usr/bin/true", "kesti-wrapped"}));
}

TEST(ProcessSource, InANetworkNamespaceOfItsOwnTheExecSourcesStillAnnounce) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  // Started from a thread in a network namespace of its own, as an agent in a container is: the
  // process connector refuses it, the other sources do not.
  std::shared_ptr<ProcessSource> source;
  std::thread([&] {
    if (::unshare(CLONE_NEWNET) == 0) source = ProcessSource::Start();
  }).join();
  ASSERT_TRUE(source);
  EXPECT_NE(source->Description().find("without process connector"), std::string::npos)
      << source->Description();
  ASSERT_TRUE(source->Live()) << source->Description();
  auto exec = announcedExec(*source, "kesti-netns");
  ASSERT_TRUE(exec) << source->Description();
  EXPECT_EQ(exec->exe, "/usr/bin/true");
  source->Stop();
}

// Run by the test below as PID 1 of a PID namespace of its own, with its own /proc: the processes
// it starts are announced with the numbers it knows them by, whichever source sees them.
TEST(ProcessSource, InsideAPidNamespaceNumbersAreThoseOfTheNamespace) {
  if (!std::getenv("KESTI_TEST_IN_PIDNS")) GTEST_SKIP() << "run by the test in a PID namespace";
  ASSERT_EQ(::getpid(), 1);
  struct Case {
    const char* name;
    SourceOptions options;
  } cases[] = {
      {"probe", {.exec_watch = false}},
      {"exec watch", {.bpf = false}},
  };
  for (const auto& c : cases) {
    auto source = ProcessSource::Start(c.options);
    // The connector would announce the host's numbers to this namespace, or nothing.
    EXPECT_NE(source->Description().find("not in the initial PID namespace"), std::string::npos)
        << c.name << ": " << source->Description();
    ASSERT_TRUE(source->Live()) << c.name << ": " << source->Description();
    auto exec = announcedExec(*source, std::string("kesti-pidns-") + c.name);
    ASSERT_TRUE(exec) << c.name << ": " << source->Description();
    EXPECT_EQ(exec->exe, "/usr/bin/true") << c.name;
    if (c.options.bpf) {
      EXPECT_EQ(exec->ppid, 1) << c.name;
    }
    source->Stop();
  }
}

TEST(ProcessSource, InAPidNamespaceOfItsOwnTheSourcesAnnounceItsNumbers) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  testing::TempDir dir;
  const std::string out = dir / "inner.out";
  pid_t pid = ::fork();
  if (pid == 0) {
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    ::setenv("KESTI_TEST_IN_PIDNS", "1", 1);
    ::execlp("unshare", "unshare", "-p", "-f", "-m", "--mount-proc", self,
             "--gtest_filter=ProcessSource.InsideAPidNamespaceNumbersAreThoseOfTheNamespace",
             nullptr);
    ::_exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  const std::string inner = base::ReadFile(out).value_or("");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << inner;
  EXPECT_NE(inner.find("[  PASSED  ] 1 test"), std::string::npos) << inner;
}

// The loader's open at each exec stays in the kernel: a group that hears the program's open never
// gets the loader's (a dynamically linked program opens both).
TEST(ExecWatch, TheLoaderOfEveryExecIsIgnoredByTheKernel) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  auto watch = ExecWatch::Open();
  ASSERT_TRUE(watch) << watch.error().Message();
  int probe = ::fanotify_init(FAN_CLASS_NOTIF | FAN_CLOEXEC, O_RDONLY);
  ASSERT_GE(probe, 0);
  EXPECT_GT(IgnoreLoaders(probe), 0u) << "no dynamic loader found in the usual places";
  ::close(probe);
  // The opens are queued while the exec runs, before its wait returns.
  pid_t p = ::fork();
  if (p == 0) {
    ::execl("/bin/true", "true", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::waitpid(p, nullptr, 0);
  std::vector<ExecOpen> heard;
  uint64_t lost = 0;
  (*watch)->Read(heard, lost);
  ASSERT_TRUE(std::any_of(heard.begin(), heard.end(),
                          [](const ExecOpen& e) { return e.path == "/usr/bin/true"; }));
  for (const auto& e : heard) EXPECT_FALSE(IsLoader(e.path)) << e.path;
}

// An exec storm under a descriptor limit near what the process already holds: each read opens at
// most kMaxHeld descriptors and closes them, so every exec is heard (a read of thousands of
// events at once needed thousands of descriptors, past a service's limit).
TEST(ExecWatch, AStormIsReadWithinADescriptorLimitAndEveryDescriptorClosed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  pid_t child = ::fork();
  if (child == 0) {
    auto watch = ExecWatch::Open();
    if (!watch) ::_exit(2);
    int open_now = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
      (void)e;
      ++open_now;
    }
    constexpr int kStorm = 600;
    // Queued while nobody reads: a read may then take the whole storm at once.
    for (int i = 0; i < kStorm; ++i) {
      pid_t p = ::fork();
      if (p == 0) {
        ::execl("/bin/true", "true", static_cast<char*>(nullptr));
        ::_exit(127);
      }
      ::waitpid(p, nullptr, 0);
    }
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = static_cast<rlim_t>(open_now + ExecWatch::kMaxHeld + 8);
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(3);
    std::vector<ExecOpen> heard;
    uint64_t lost = 0;
    (*watch)->Read(heard, lost);
    const auto mine = std::count_if(heard.begin(), heard.end(), [](const ExecOpen& e) {
      return e.path == "/usr/bin/true" || e.path == "/bin/true";
    });
    int open_after = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
      (void)e;
      ++open_after;
    }
    ::_exit(mine >= kStorm && lost == 0 && open_after <= open_now + 1 ? 0 : 10);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace kesti::kernel
