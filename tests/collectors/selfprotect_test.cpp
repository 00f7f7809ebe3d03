#include "collectors/host/selfprotect.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/files.h"
#include "collector/hashing.h"
#include "collectors/host/binary_integrity.h"
#include "event_view.h"
#include "fixture.h"
#include "security/signing.h"
#include "test_paths.h"
#include "testutil.h"

namespace kesti::collectors {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(SelfProtect, KillAndStopPatterns) {
  struct Case {
    const char* line;
    bool kill, stop;
  } cases[] = {
      {"root 900 0.0 kill 123", true, false},
      {"root 900 0.0 kill -9 123", true, false},
      {"root 900 0.0 KILL -KILL 123", true, false},
      {"root 900 0.0 /bin/kill -0 123", true, false},  // any kill command naming the PID
      {"root 900 0.0 /usr/bin/kill -s TERM 77 123", true, false},
      {"root 900 0.0 sh -c kill -TERM 123;sleep 1", true, false},
      {"root 900 0.0 kill 1234", false, false},  // another PID that begins with the agent's
      {"root 900 0.0 kill 12", false, false},
      {"root 900 0.0 kill -9 1123", false, false},
      {"root 900 0.0 sh -c kill 5; sleep 123", false, false},  // 123 is not the kill's
      {"root 900 0.0 sleep 123", false, false},
      {"root 900 0.0 killall Kesti-Agent", true, false},
      {"root 900 0.0 pkill norva", true, false},
      {"root 900 0.0 systemctl stop KestiAgent", false, true},
      {"root 900 0.0 systemctl stop kestiagent.service", false, true},
      {"root 900 0.0 systemctl stop kesti-agent", false, true},
      {"root 900 0.0 launchctl unload com.other.plist", false, false},
      {"root 900 0.0 launchctl unload com.norva.agent.plist", false, true},
      {"root 900 0.0 systemctl stop nginx", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsKillAttempt(c.line, 123), c.kill) << c.line;
    EXPECT_EQ(IsServiceStopAttempt(c.line), c.stop) << c.line;
  }
}

// A fake ps printing the given lines.
std::string fakePs(const testing::TempDir& dir, const std::string& lines) {
  const std::string path = dir.path() + "/ps";
  EXPECT_TRUE(base::WriteFileAtomic(path, "#!/bin/sh\ncat <<'EOF'\n" + lines + "EOF\n", 0755));
  return path;
}

TEST(SelfProtect, ProcessListFindingsAndSeverities) {
  testing::TempDir dir;
  testing::FixtureTree proc;
  proc.Write("/4242/status", "Name:\tkesti-agent\nTracerPid:\t0\n");
  const std::string ps = fakePs(dir,
                                "USER PID COMMAND\n"
                                "root 4242 0.0 kesti-agent\n"
                                "root 10 0.0 systemctl stop KestiAgent --password=hunter2\n"
                                "root 11 0.0 kill 42420\n");
  SelfProtectCollector c(30s, {.ps = ps, .proc = proc.root(), .self = 4242});
  auto r = c.CollectOnce({});
  ASSERT_TRUE(r.ev);
  EXPECT_EQ(r.ev->severity, ucef::Severity::kHigh);
  EXPECT_EQ(r.ev->summary,
            "Attempt to stop NORVA agent service detected: root 10 0.0 systemctl stop KestiAgent "
            "--password=[REDACTED]");
  auto d = testing::Details(r);
  EXPECT_EQ(d["agent_pid"], 4242);
  EXPECT_FALSE(d.contains("kill_attempts"));

  // A tracer, then a kill too: the kill decides.
  proc.Write("/4242/status", "Name:\tkesti-agent\nTracerPid:\t77\n");
  SelfProtectCollector traced(30s, {.ps = "/bin/true", .proc = proc.root(), .self = 4242});
  r = traced.CollectOnce({});
  ASSERT_TRUE(r.ev);
  EXPECT_EQ(r.ev->summary, "Agent PID 4242 is being traced (ptrace detected)");
  EXPECT_EQ(testing::Details(r)["ptrace_attempts"][0], "TracerPid=77 attached to agent PID 4242");

  const std::string killer = fakePs(dir, "root 12 0.0 kill -9 4242\n");
  SelfProtectCollector both(30s, {.ps = killer, .proc = proc.root(), .self = 4242});
  r = both.CollectOnce({});
  ASSERT_TRUE(r.ev);
  EXPECT_EQ(r.ev->severity, ucef::Severity::kCritical);
  EXPECT_EQ(r.ev->summary, "CRITICAL: attempt to kill agent (PID 4242) detected");
  d = testing::Details(r);
  EXPECT_EQ(d["kill_attempts"][0], "root 12 0.0 kill -9 4242");
  EXPECT_EQ(d["ptrace_attempts"].size(), 1u);

  // Nothing: no event.
  proc.Write("/4242/status", "Name:\tkesti-agent\nTracerPid:\t0\n");
  SelfProtectCollector clean(30s, {.ps = "/bin/true", .proc = proc.root(), .self = 4242});
  EXPECT_FALSE(clean.CollectOnce({}).ev);
}

// A /bin/kill that lives milliseconds, gone long before the next cycle: heard from the kernel.
TEST(SelfProtect, AShortKillAimedAtTheAgentIsHeardAsItRuns) {
  auto source = kernel::ProcessSource::Start();
  if (!source->Live()) GTEST_SKIP() << source->Description();
  // The "agent": a sleeping child, so that the kill's signal 0 reaches nothing of the test's.
  pid_t agent = testing::Spawn({"/bin/sleep", "30"});
  testing::ChildGuard guard(agent);
  auto c = std::make_shared<SelfProtectCollector>(
      30s, SelfProtectCollector::Options{.ps = "/bin/true", .self = agent});
  c->WithSource(source);
  pid_t killer = testing::Spawn({"/bin/kill", "-0", std::to_string(agent)});
  ::waitpid(killer, nullptr, 0);
  std::string line;
  for (int i = 0; i < 100 && line.empty(); ++i) {
    std::this_thread::sleep_for(50ms);
    auto r = c->CollectOnce({});
    if (!r.ev) continue;
    EXPECT_EQ(r.ev->severity, ucef::Severity::kCritical);
    line = testing::Details(r)["kill_attempts"][0];
  }
  source->Stop();
  EXPECT_EQ(line, "exec pid=" + std::to_string(killer) + ": /bin/kill -0 " + std::to_string(agent));
}

// With the kernel's announcements, the process listing is read at the first cycle only (what ran
// before the agent), not at every cycle.
TEST(SelfProtect, TheListingOnlyCatchesUpWhenTheSourceIsLive) {
  auto source = kernel::ProcessSource::Start();
  if (!source->Live()) GTEST_SKIP() << source->Description();
  testing::TempDir dir;
  const std::string runs = dir.path() + "/runs", ps = dir.path() + "/ps";
  ASSERT_TRUE(base::WriteFileAtomic(
      ps, "#!/bin/sh\necho run >>" + runs + "\necho 'root 12 0.0 kill -9 4242'\n", 0755));
  auto c = std::make_shared<SelfProtectCollector>(
      30s, SelfProtectCollector::Options{.ps = ps, .self = 4242});
  c->WithSource(source);
  auto first = c->CollectOnce({});
  ASSERT_TRUE(first.ev);
  EXPECT_EQ(testing::Details(first)["kill_attempts"][0], "root 12 0.0 kill -9 4242");
  EXPECT_FALSE(c->CollectOnce({}).ev);
  source->Stop();
  EXPECT_EQ(base::ReadFile(runs).value_or(""), "run\n");
  // Without a source, every cycle reads it.
  SelfProtectCollector polled(30s, {.ps = ps, .self = 4242});
  EXPECT_TRUE(polled.CollectOnce({}).ev);
  EXPECT_TRUE(polled.CollectOnce({}).ev);
}

TEST(SelfProtect, StopSignalSender) {
  // The sender: a child of the test, still alive when it is described. The sleep it starts
  // outlives it: it holds no descriptor of the test's, or the test's runner would wait for it.
  pid_t sender = testing::Spawn({"/bin/sh", "-c", "exec >/dev/null 2>&1; sleep 30; : --token=abc"});
  testing::ChildGuard guard(sender);
  for (auto until = std::chrono::steady_clock::now() + 10s;  // its exec done
       base::ReadFile("/proc/" + std::to_string(sender) + "/comm").value_or("") != "sh\n";) {
    ASSERT_LT(std::chrono::steady_clock::now(), until);
    std::this_thread::yield();
  }
  siginfo_t info{};
  info.si_signo = SIGTERM;
  info.si_code = SI_USER;
  info.si_pid = sender;
  info.si_uid = 0;
  StopSignal s = DescribeStopSignal(info);
  EXPECT_EQ(s.pid, sender);
  EXPECT_EQ(s.user, "root");
  EXPECT_EQ(s.name, "sh");
  EXPECT_EQ(s.cmdline, "/bin/sh -c exec >/dev/null 2>&1; sleep 30; : --token=[REDACTED]");
  EXPECT_FALSE(FromServiceManager(s, ::getpid()));
  auto ev = StopSignalEvent(s, {}, 4242);
  EXPECT_EQ(ev->severity, ucef::Severity::kHigh);
  EXPECT_EQ(ev->source, "selfprotect");
  EXPECT_EQ(ev->summary, "Agent PID 4242 asked to stop by SIGTERM from PID " +
                             std::to_string(sender) + " (user root)");
  auto d = testing::Details(ev);
  EXPECT_EQ(d["stop_signal"]["pid"], sender);
  EXPECT_EQ(d["stop_signal"]["cmdline"],
            "/bin/sh -c exec >/dev/null 2>&1; sleep 30; : --token=[REDACTED]");

  // The service manager: PID 1, or a systemd parent.
  s.pid = 1;
  EXPECT_TRUE(FromServiceManager(s, 77));
  s.pid = 77;
  s.name = "systemd";
  EXPECT_TRUE(FromServiceManager(s, 77));
  EXPECT_FALSE(FromServiceManager(s, 78));
  info.si_code = SI_KERNEL;
  s = DescribeStopSignal(info);
  EXPECT_TRUE(s.from_kernel);
  EXPECT_FALSE(FromServiceManager(s, 1));
}

// The binary checked is a copy of a real executable; its record in the test's own state places.
struct Integrity {
  testing::TempDir dir;
  std::string exe = dir.path() + "/agent-copy";
  std::string etc = dir.path() + "/etc-kesti";
  std::string key = std::string(32, 'k');
  Integrity() { fs::copy_file("/bin/true", exe); }
  std::string record() const { return etc + "/agent.sha256"; }
  BinaryIntegrityCollector make(std::string seal_key) {
    return BinaryIntegrityCollector(
        1h, {.executable = exe, .state = {{etc, "relative/.kesti"}}, .seal_key = seal_key});
  }
  BinaryIntegrityCollector make() { return make(key); }
};

TEST(BinaryIntegrity, FirstRunRecordsThenAChangeIsCriticalAtEveryCheck) {
  Integrity t;
  auto c = t.make();
  auto first = c.check({});
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_TRUE(*first);
  EXPECT_EQ((*first)->severity, ucef::Severity::kInfo);
  EXPECT_EQ((*first)->summary, "Baseline binaire établie");
  auto d = testing::Details(*first);
  EXPECT_EQ(d["matches"], true);
  EXPECT_EQ(d["stored_hash"], d["current_hash"]);
  EXPECT_EQ(d["binary_path"], t.exe);
  // Written with its seal, private.
  const std::string text = *base::ReadFile(t.record());
  EXPECT_EQ(text, d["current_hash"].get<std::string>() + "\n");
  EXPECT_EQ(fs::status(t.record()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(security::VerifyEvent(text, t.key, *base::ReadFile(t.record() + ".sig")));

  auto again = c.check({});
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);

  // Changed: CRITICAL, and again at the next check (the record stays).
  std::ofstream(t.exe, std::ios::app) << "patched";
  for (int i = 0; i < 2; ++i) {
    auto changed = t.make().check({});
    ASSERT_TRUE(changed);
    ASSERT_TRUE(*changed);
    EXPECT_EQ((*changed)->severity, ucef::Severity::kCritical);
    EXPECT_EQ((*changed)->summary, "ALERTE CRITIQUE : Binaire agent modifié ou remplacé");
    auto cd = testing::Details(*changed);
    EXPECT_EQ(cd["matches"], false);
    EXPECT_EQ(cd["stored_hash"], d["current_hash"]);
    EXPECT_NE(cd["current_hash"], d["current_hash"]);
  }
  EXPECT_EQ(*base::ReadFile(t.record()), text);
}

TEST(BinaryIntegrity, ARecordWithoutAValidSealIsCritical) {
  struct Case {
    const char* name;
    bool write_seal;  // a seal beside the forged record
    bool remove_record;
  } cases[] = {{"no seal", false, false},
               {"seal of other bytes", true, false},
               {"record removed, seal left", false, true}};
  for (const auto& cs : cases) {
    Integrity t;
    ASSERT_TRUE(t.make().check({}));  // the real record and seal
    auto digest = collector::sha256File(t.exe);
    std::ofstream(t.exe, std::ios::app) << "patched";
    // The attacker records the new digest without the key.
    auto forged = *collector::sha256File(t.exe) + "\n";
    if (cs.remove_record) {
      fs::remove(t.record());
    } else {
      ASSERT_TRUE(base::WriteFileAtomic(t.record(), forged, 0600));
      if (!cs.write_seal) fs::remove(t.record() + ".sig");
    }
    auto r = t.make().check({});
    ASSERT_TRUE(r) << cs.name;
    ASSERT_TRUE(*r) << cs.name;
    EXPECT_EQ((*r)->severity, ucef::Severity::kCritical) << cs.name;
    EXPECT_EQ((*r)->summary, "ALERTE CRITIQUE : empreinte de référence du binaire agent altérée");
    auto d = testing::Details(*r);
    EXPECT_EQ(d["matches"], false);
    EXPECT_EQ(d["baseline_file"], t.record());
    EXPECT_FALSE(d["reason"].get<std::string>().empty());
  }
}

TEST(BinaryIntegrity, NoAbsoluteWritablePlaceIsAnError) {
  testing::TempDir dir;
  fs::copy_file("/bin/true", dir.path() + "/exe");
  // Only relative places (HOME unset): never written, never read.
  BinaryIntegrityCollector c(
      1h,
      {.executable = dir.path() + "/exe", .state = {{".kesti"}}, .seal_key = std::string(32, 'k')});
  auto r = c.check({});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "write baseline hash: no writable path for hash storage");
  EXPECT_FALSE(fs::exists(".kesti/agent.sha256"));

  BinaryIntegrityCollector missing(1h, {.executable = dir.path() + "/none"});
  r = missing.check({});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("read binary: ")) << r.error().Message();
}

// The package's maintainer scripts remove the record and its seal on every install and upgrade,
// so that the new executable is recorded at its next start.
TEST(BinaryIntegrity, PackageScriptsRemoveTheRecord) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  testing::TempDir dir;
  const std::string script = std::string(KESTI_SOURCE_DIR) + "/packaging/postinst";
  const std::string ns = std::string(KESTI_SOURCE_DIR) + "/tests/e2e/ns-run.sh";
  const std::string cmd =
      "echo abc > /etc/kesti/agent.sha256 && echo sig > /etc/kesti/agent.sha256.sig && "
      "echo keep > /etc/kesti/agent.key && sh " +
      script + " configure && test ! -e /etc/kesti/agent.sha256 && " +
      "test ! -e /etc/kesti/agent.sha256.sig && test -e /etc/kesti/agent.key";
  pid_t pid = testing::Spawn({"/bin/bash", ns, dir.path() + "/ns", "/bin/sh", "-c", cmd});
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace kesti::collectors
