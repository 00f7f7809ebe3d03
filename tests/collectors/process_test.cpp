#include "collectors/host/process.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "base/loss.h"
#include "collectors/host/process_events.h"
#include "collectors/host/process_facts.h"
#include "proc_fixture.h"
#include "testutil.h"

namespace kesti::collectors {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeProcess;
using testing::ProcFixture;

constexpr pid_t kNotUs = 999999;  // the agent's PID as the collectors see it, outside the fixture

json detailsOf(const collector::result& r) {
  EXPECT_TRUE(r.ev);
  EXPECT_FALSE(r.err) << r.err->Message();
  if (!r.ev) return {};
  return json::parse(*ucef::Marshal(*r.ev))["details"];
}

json byPid(const json& list, int pid) {
  for (const auto& p : list) {
    if (p["pid"] == pid) return p;
  }
  return {};
}

// --- process snapshot ------------------------------------------------------------------------

TEST(ProcessCollector, SuspicionTestsInOrderAndAnomalousGroups) {
  ProcFixture t;
  t.Add(FakeProcess(1, "systemd").Ppid(0).Exe("/usr/lib/systemd/systemd"));
  t.Add(FakeProcess(10, "procdump-mimikatz").Exe("/tmp/x/procdump"));
  t.Add(FakeProcess(20, "Word").Exe("/opt/office/word"));
  t.Add(FakeProcess(21, "bash").Ppid(20).Exe("/usr/bin/bash"));
  t.Add(FakeProcess(22, "sh").Ppid(20).Exe("/usr/bin/sh"));
  t.Add(FakeProcess(23, "less").Ppid(20).Exe("/usr/bin/less"));
  t.Add(FakeProcess(30, "updater").Exe("/tmp/Updater.bin"));
  t.Add(FakeProcess(40, "cron").Exe("/usr/sbin/cron"));
  auto c = std::make_shared<ProcessCollector>(10s, nullptr, t.root(), kNotUs);
  auto r = c->CollectOnce({});
  auto d = detailsOf(r);
  EXPECT_EQ(r.ev->severity, ucef::Severity::kHigh);
  EXPECT_EQ(r.ev->summary, "Processus : 4 suspects sur 8 — 1 apps avec comportement anormal");
  EXPECT_EQ(r.ev->event_type, ucef::EventType::kProcess);
  EXPECT_EQ(r.ev->anomaly_category, ucef::AnomalyCategory::kBehavioral);
  EXPECT_EQ(d["suspicious_count"], 4);
  EXPECT_EQ(byPid(d["processes"], 10)["suspicious_reason"],
            "nom de processus malveillant connu : mimikatz");
  EXPECT_EQ(byPid(d["processes"], 21)["suspicious_reason"],
            "relation parent-enfant suspecte : word → bash");
  EXPECT_EQ(byPid(d["processes"], 30)["suspicious_reason"],
            "exécuté depuis un répertoire temporaire : /tmp/Updater.bin");
  EXPECT_FALSE(byPid(d["processes"], 23).contains("suspicious"));
  // Suspicious processes come first.
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(d["processes"][i]["suspicious"], true) << i;

  ASSERT_EQ(d["anomalous_apps"].size(), 1u);
  const auto& g = d["anomalous_apps"][0];
  EXPECT_EQ(g["app_name"], "word");
  EXPECT_EQ(g["root_pid"], 20);
  EXPECT_EQ(g["anomalies"], json::array({"word (PID 20) a spawné bash (PID 21)",
                                         "word (PID 20) a spawné sh (PID 22)"}));
  EXPECT_EQ(g["children"][0],
            json::parse(R"({"pid":21,"ppid":20,"name":"bash","exe":"","cmdline":"","username":"",)"
                        R"("status":"","cpu_percent":0,"memory_mb":0,"create_time_unix":0})"));
}

TEST(ProcessCollector, ListsEverySuspiciousOneAndTheHeaviestOthers) {
  struct Case {
    int total, suspicious;
    size_t listed;
    bool truncated;
    int omitted;
  } cases[] = {
      {100, 3, 80, true, 20},
      {150, 90, 90, true, 60},
      {30, 30, 30, false, 0},
      {50, 0, 50, false, 0},
  };
  for (const auto& c : cases) {
    ProcFixture t;
    for (int i = 0; i < c.total; ++i) {
      bool bad = i < c.suspicious;
      t.Add(FakeProcess(100 + i, bad ? "ncat" : "worker")
                .Exe("/usr/bin/w")
                .CpuTicks(static_cast<uint64_t>(i)));
    }
    auto d = detailsOf(
        std::make_shared<ProcessCollector>(10s, nullptr, t.root(), kNotUs)->CollectOnce({}));
    EXPECT_EQ(d["processes"].size(), c.listed) << c.total << "/" << c.suspicious;
    EXPECT_EQ(d.value("truncated", false), c.truncated);
    EXPECT_EQ(d.value("omitted_count", 0), c.omitted);
    EXPECT_EQ(d["count"], c.total);
    if (c.suspicious < 80 && c.total > 80) {
      // The others kept are the heaviest: the last PIDs burn the most.
      EXPECT_EQ(d["processes"][c.suspicious]["pid"], 100 + c.total - 1);
    }
  }
}

TEST(ProcessCollector, AProcessWhoseFilesCannotBeReadIsCountedNotDropped) {
  ProcFixture t;
  t.Add(FakeProcess(1, "systemd").Ppid(0));
  t.Add(FakeProcess(50, "sshd").Ppid(1));
  t.Write("/proc/77/stat", "not a stat line");  // there, but unreadable as a process
  auto c = std::make_shared<ProcessCollector>(10s, nullptr, t.root(), kNotUs);
  auto d = detailsOf(c->CollectOnce({}));
  EXPECT_EQ(d["count"], 3);
  EXPECT_EQ(d["unreadable_count"], 1);
  EXPECT_EQ(d["processes"].size(), 2u);
}

TEST(ProcessCollector, RecordFieldsAncestryAndQuietSummary) {
  ProcFixture t;
  t.Add(FakeProcess(1, "systemd").Ppid(0));
  t.Add(FakeProcess(50, "sshd").Ppid(1));
  t.Add(FakeProcess(60, "bash").Ppid(50).Uid(1000).State('R'));
  t.Add(FakeProcess(70, "sh").Ppid(60));
  t.Add(FakeProcess(80, "worker")
            .Ppid(70)
            .Exe("/usr/local/bin/worker")
            .Argv({"worker", "--password", "hunter2", "-v"})
            .Uid(1000)
            .StartTicks(5000)
            .CpuTicks(100)
            .RssPages(512));
  auto c = std::make_shared<ProcessCollector>(10s, nullptr, t.root(), kNotUs);
  auto r = c->CollectOnce({});
  auto d = detailsOf(r);
  EXPECT_EQ(r.ev->severity, ucef::Severity::kInfo);
  EXPECT_EQ(r.ev->summary, "Processus : 5 en cours d'exécution");
  EXPECT_EQ(r.ev->anomaly_category, ucef::AnomalyCategory::kBehavioral);
  auto w = byPid(d["processes"], 80);
  const long tck = ::sysconf(_SC_CLK_TCK);
  EXPECT_EQ(w["ancestry"], json::array({"sshd", "bash", "sh"}));
  EXPECT_EQ(byPid(d["processes"], 60)["ancestry"], json::array({"sshd"}));
  EXPECT_FALSE(byPid(d["processes"], 50).contains("ancestry"));
  EXPECT_EQ(w["cmdline"], "worker --password [REDACTED] -v");
  EXPECT_EQ(w["username"], "alice");
  EXPECT_EQ(w["exe"], "/usr/local/bin/worker");
  EXPECT_EQ(w["status"], "sleep");
  EXPECT_EQ(w["create_time_unix"], t.boot * 1000 + 5000 * 1000 / tck);
  EXPECT_DOUBLE_EQ(w["memory_mb"].get<double>(), 512.0 * ::sysconf(_SC_PAGESIZE) / 1048576);
  // 100 ticks of processor time over the 1000 s - 5000 ticks it has lived.
  EXPECT_NEAR(w["cpu_percent"].get<double>(), 100.0 * (100.0 / tck) / (1000 - 5000.0 / tck), 1e-9);
  EXPECT_EQ(d["running_count"], 1);
  EXPECT_EQ(d["unique_users"], 2);
  EXPECT_EQ(d["new_process_count"], 0);

  t.Add(FakeProcess(90, "new1"));
  t.Add(FakeProcess(91, "new2"));
  t.Remove(70);
  EXPECT_EQ(detailsOf(c->CollectOnce({}))["new_process_count"], 2);
}

TEST(ProcessCollector, TheAgentsOwnProcessesAreNotSuspicious) {
  ProcFixture t;
  t.Add(FakeProcess(500, "kesti-agent").Exe("/tmp/build/kesti-agent"));
  t.Add(FakeProcess(501, "netcat").Ppid(500).Exe("/usr/bin/netcat"));
  auto d =
      detailsOf(std::make_shared<ProcessCollector>(10s, nullptr, t.root(), 500)->CollectOnce({}));
  EXPECT_EQ(d["suspicious_count"], 0);
  EXPECT_EQ(d["count"], 2);
}

TEST(ProcessCollector, NewNamesOnceWarmAndUserNamesObserved) {
  ProcFixture t;
  t.Add(FakeProcess(100, "Known").Uid(1000));
  t.Add(FakeProcess(101, "fresh").Uid(0));
  auto prof = std::make_shared<profile::Profile>(0s);
  prof->Observe("process_name", "known");
  auto d =
      detailsOf(std::make_shared<ProcessCollector>(10s, prof, t.root(), kNotUs)->CollectOnce({}));
  EXPECT_EQ(d["new_name_count"], 1);
  EXPECT_EQ(byPid(d["processes"], 101)["name_is_new"], true);
  EXPECT_FALSE(byPid(d["processes"], 100).contains("name_is_new"));
  EXPECT_TRUE(prof->Known("username", "alice"));
  EXPECT_FALSE(prof->Known("process_name", "fresh"));  // fed by the exec/exit collector only

  auto cold = std::make_shared<profile::Profile>(1h);
  auto d2 =
      detailsOf(std::make_shared<ProcessCollector>(10s, cold, t.root(), kNotUs)->CollectOnce({}));
  EXPECT_EQ(d2["new_name_count"], 0);
}

// --- process exec/exit -----------------------------------------------------------------------

struct EventsRig {
  ProcFixture t;
  std::shared_ptr<profile::Profile> prof = std::make_shared<profile::Profile>(0s);
  std::shared_ptr<collector::ProcRegistry> reg =
      std::make_shared<collector::ProcRegistry>(30s, 512);
  std::shared_ptr<ProcessEventsCollector> c;
  explicit EventsRig(pid_t self = kNotUs) {
    t.Add(FakeProcess(1, "systemd").Ppid(0));
    t.Add(FakeProcess(50, "sshd").Ppid(1));
    t.Add(FakeProcess(60, "bash").Ppid(50));
    c = std::make_shared<ProcessEventsCollector>(2s, prof, t.root(), self);
    c->WithProcessRegistry(reg);
  }
  collector::result poll() { return c->CollectOnce({}); }
};

TEST(ProcessEventsCollector, FirstPollIsTheBaselineAndRecordsNothing) {
  EventsRig rig;
  auto r = rig.poll();
  EXPECT_EQ(r.ev->summary, "ProcessEvents: baseline initialisée (3 processus)");
  EXPECT_EQ(r.ev->severity, ucef::Severity::kInfo);
  EXPECT_EQ(r.ev->anomaly_category, ucef::AnomalyCategory::kBehavioral);
  EXPECT_EQ(detailsOf(r), json::parse(R"({"exec_count":0,"exit_count":0,"new_name_count":0,)"
                                      R"("from_temp_count":0,"events":null})"));
  EXPECT_TRUE(rig.reg->Since({}).empty());
  auto quiet = rig.poll();
  EXPECT_EQ(quiet.ev->summary, "ProcessEvents: 0 exec, 0 exit");
  EXPECT_TRUE(detailsOf(quiet)["events"].is_null());
}

TEST(ProcessEventsCollector, StartsAreEnrichedAndRecordedExitsCarryTheirLifetime) {
  EventsRig rig;
  const uint64_t recent = 999 * static_cast<uint64_t>(::sysconf(_SC_CLK_TCK));  // a second ago
  rig.t.Add(FakeProcess(70, "old").Ppid(60).StartTicks(200));
  ASSERT_TRUE(rig.poll().ev);
  rig.t.Remove(70);
  rig.t.Add(FakeProcess(80, "worker")
                .Ppid(60)
                .Exe("/usr/local/bin/worker")
                .Argv({"worker", "--token=abc123", "run"})
                .Uid(1000)
                .StartTicks(recent));
  rig.t.Add(FakeProcess(81, "a-very-long-name").Ppid(80).Exe("/opt/app/a-very-long-name-indeed"));
  auto r = rig.poll();
  auto d = detailsOf(r);
  EXPECT_EQ(r.ev->summary, "ProcessEvents: 2 exec, 1 exit");
  EXPECT_EQ(d["exec_count"], 2);
  EXPECT_EQ(d["exit_count"], 1);
  EXPECT_EQ(d["new_name_count"], 2);
  ASSERT_EQ(d["events"].size(), 3u);
  EXPECT_EQ(d["events"][2]["action"], "exit");  // starts first
  auto w = d["events"][0];
  EXPECT_EQ(w, json::parse(R"({"action":"exec","pid":80,"ppid":60,"causal_root_pid":50,)"
                           R"("name":"worker","exe":"/usr/local/bin/worker",)"
                           R"("cmdline":"worker --token=[REDACTED] run","username":"alice",)"
                           R"("ancestry":["sshd","bash"],"name_is_new":true})"));
  EXPECT_EQ(d["events"][1]["name"], "a-very-long-name-indeed");  // the kernel cut it at 15 bytes
  EXPECT_EQ(d["events"][1]["ancestry"], json::array({"sshd", "bash", "worker"}));
  const long tck = ::sysconf(_SC_CLK_TCK);
  auto exit = d["events"][2];
  EXPECT_EQ(exit["pid"], 70);
  EXPECT_EQ(exit["name"], "old");
  EXPECT_EQ(exit["ppid"], 60);
  int64_t created = rig.t.boot * 1000 + 200 * 1000 / tck;
  int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  EXPECT_NEAR(exit["lifetime_ms"].get<double>(), static_cast<double>(now_ms - created), 5000);

  auto rec = rig.reg->ByPID(80);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->cmdline, "worker --token=[REDACTED] run");
  EXPECT_EQ(rec->causal_root_pid, 50);
  EXPECT_EQ(rec->At,
            base::Time{std::chrono::milliseconds(rig.t.boot * 1000 + recent * 1000 / tck)});
  EXPECT_TRUE(rec->NameIsNew);
  EXPECT_TRUE(rig.prof->Known("process_name", "worker"));
}

TEST(ProcessEventsCollector, ATempDirLaunchIsHigh) {
  EventsRig rig;
  ASSERT_TRUE(rig.poll().ev);
  rig.t.Add(FakeProcess(90, "x")
                .Ppid(1)
                .Exe("/dev/shm/.x/payload")
                .StartTicks(999 * static_cast<uint64_t>(::sysconf(_SC_CLK_TCK))));
  auto r = rig.poll();
  auto d = detailsOf(r);
  EXPECT_EQ(r.ev->severity, ucef::Severity::kHigh);
  EXPECT_EQ(r.ev->summary,
            "ProcessEvents HIGH: 1 process exécuté(s) depuis un répertoire temporaire (dropper "
            "probable)");
  EXPECT_EQ(d["from_temp_count"], 1);
  EXPECT_EQ(d["events"][0]["from_temp_dir"], true);
  EXPECT_FALSE(d["events"][0].contains("ancestry"));  // a child of init
  EXPECT_EQ(d["events"][0]["causal_root_pid"], 90);
  ASSERT_TRUE(rig.reg->ByPID(90));  // started a second ago: within the window
  EXPECT_TRUE(rig.reg->ByPID(90)->FromTemp);
}

TEST(ProcessFacts, AScriptOrAPreloadFromATemporaryDirectoryIsATempLaunch) {
  struct Case {
    std::string exe;
    std::vector<std::string> argv;
    std::string preload, want;
  } cases[] = {
      {"/tmp/x", {"/tmp/x"}, "", "/tmp/x"},
      {"/usr/bin/bash", {"bash", "/tmp/x.sh"}, "", "/tmp/x.sh"},
      {"/usr/bin/dash", {"/bin/sh", "-e", "/tmp/x.sh"}, "", ""},             // -e takes code
      {"/usr/bin/dash", {"/bin/sh", "-x", "/var/tmp/y"}, "", "/var/tmp/y"},  // a shebang script
      {"/usr/bin/python3.11", {"python3", "-u", "/dev/shm/p.py"}, "", "/dev/shm/p.py"},
      {"/usr/bin/bash", {"bash", "-c", "/tmp/x.sh"}, "", ""},
      {"/usr/bin/bash",
       {"bash", "/home/u/ok.sh", "/tmp/arg"},
       "",
       ""},                                            // an argument, not the script
      {"/usr/bin/cat", {"cat", "/tmp/x.sh"}, "", ""},  // cat runs nothing
      {"/usr/bin/sleep", {"sleep", "1"}, "/usr/lib/a.so:/tmp/evil.so", "/tmp/evil.so"},
      {"/usr/bin/sleep", {"sleep", "1"}, "/usr/lib/a.so", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TempLaunchPath(c.exe, c.argv, c.preload), c.want) << c.exe << " " << c.argv.back();
  }
  using namespace std::string_literals;
  EXPECT_EQ(PreloadOf("HOME=/root\0LD_PRELOAD=/tmp/x.so\0PATH=/bin\0"s), "/tmp/x.so");
  EXPECT_EQ(PreloadOf("XLD_PRELOAD=/tmp/x.so\0"s), "");
}

TEST(ProcessFacts, ANameTheKernelCutIsMadeWholeFromWhatItWasCutFrom) {
  struct Case {
    std::string name, exe;
    std::vector<std::string> argv;
    std::string want;
  } cases[] = {
      // A script run by its interpreter keeps the script's name, not the interpreter's.
      {"kmark_longscrip",
       "/usr/bin/python3.11",
       {"/usr/bin/python3", "/home/u/kmark_longscript.py"},
       "kmark_longscript.py"},
      {"kmark_longscrip",
       "/usr/bin/python3.11",
       {"python3", "-u", "./kmark_longscript.py", "x"},
       "kmark_longscript.py"},
      {"a-long-program-",
       "/opt/a-long-program-name",
       {"a-long-program-name"},
       "a-long-program-name"},
      // Nothing it could have been cut from: kept as it is.
      {"kmark_longscrip", "/usr/bin/python3.11", {"python3", "-c", "pass"}, "kmark_longscrip"},
      {"renamedbyprctl1", "/usr/bin/sleep", {"sleep", "9"}, "renamedbyprctl1"},
      {"python3.11", "/usr/bin/python3.11", {"python3", "/tmp/x.py"}, "python3.11"},  // not cut
      {"bash", "/usr/bin/bash", {"bash"}, "bash"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FullProcessName(c.name, c.exe, c.argv), c.want) << c.name << " " << c.exe;
  }
}

// Posing as another program (T1036.005): a kernel thread's name, a daemon's or shell's name away
// from the system directories, a directory of dots or spaces; the system's own programs, and
// other names anywhere, are not.
// What a remote shell runs: a shell, or an interpreter reading its input; not a script run by
// an interpreter, nor code given to it.
TEST(ProcessFacts, InteractiveShellsAndInterpreters) {
  struct Case {
    std::string exe;
    std::vector<std::string> argv;
    bool shell;
  } cases[] = {
      {"/usr/bin/bash", {"bash", "-i"}, true},
      {"/usr/bin/dash", {"sh", "-c", "id"}, true},
      {"/usr/bin/python3.11", {"python3"}, true},
      {"/usr/bin/python3.11", {"python3", "-i", "x.py"}, true},
      {"/usr/bin/python3.11", {"python3", "x.py"}, false},
      {"/usr/bin/perl", {"perl", "-e", "print 1"}, false},
      {"/usr/bin/sleep", {"sleep", "1"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsInteractiveShell(c.exe, c.argv), c.shell) << c.exe << " " << c.argv.size();
  }
}

// A miner by its name, or by a sustained CPU use with a connection to a pool's port.
TEST(MinerReason, ANameOrHardWorkTalkingToAPool) {
  using Remotes = std::vector<std::pair<std::string, uint16_t>>;
  const Remotes pool = {{"198.51.100.4", 443}, {"203.0.113.9", 3333}};
  struct Case {
    std::string name, exe;
    double cpu;
    base::Duration age;
    Remotes remotes;
    std::string reason;
  } cases[] = {
      {"xmrig", "/tmp/.x/xmrig", 197, 60s, {}, "mineur de cryptomonnaie connu : xmrig"},
      {"kworker", "/dev/shm/xmrig-6.21", 5, 1s, {}, "mineur de cryptomonnaie connu : xmrig"},
      {"systemd-helper", "/opt/h", 150, 60s, pool,
       "CPU soutenue et connexion à un port de pool de minage : 203.0.113.9:3333"},
      {"systemd-helper", "/opt/h", 150, 5s, pool, ""},                             // too young
      {"systemd-helper", "/opt/h", 30, 60s, pool, ""},                             // idle
      {"cc1plus", "/usr/lib/gcc/cc1plus", 100, 60s, {{"198.51.100.4", 443}}, ""},  // no pool
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MinerReason(c.name, c.exe, c.cpu, c.age, c.remotes), c.reason) << c.name;
  }
}

TEST(MasqueradeOf, NamesAndPathsThatPoseAsTheSystem) {
  struct Case {
    std::string name, exe;
    std::vector<std::string> argv;
    bool flagged;
  } cases[] = {
      {"sh", "/tmp/.../sh", {"sh"}, true},
      {"sh", "/usr/bin/dash", {"sh", "-c", "true"}, false},
      {"[kworker/0:1]", "/var/tmp/k", {"[kworker/0:1]"}, true},
      {"sleep", "/usr/bin/sleep", {"[kworker/0:1]", "9"}, true},  // exec -a
      {"sshd", "/home/u/.cache/sshd", {"sshd"}, true},
      {"sshd", "/usr/sbin/sshd", {"/usr/sbin/sshd", "-D"}, false},
      {"systemd-resolve", "/dev/shm/r", {"systemd-resolved"}, true},
      {"systemd-resolve", "/usr/lib/systemd/systemd-resolved", {"systemd-resolved"}, false},
      {"x", "/home/u/ /x", {"x"}, true},  // a directory of one space
      {"python3", "/home/u/venv/bin/python3", {"python3"}, false},
      {"node", "/home/u/.nvm/node", {"node"}, false},
      {"tool", "/home/u/.local/bin/tool", {"tool"}, false},
      {"", "", {}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(!MasqueradeOf(c.name, c.exe, c.argv).empty(), c.flagged) << c.name << " " << c.exe;
  }
}

TEST(ProcessEventsCollector, AScriptAndAPreloadFromTmpAreHighAndSaySo) {
  EventsRig rig;
  ASSERT_TRUE(rig.poll().ev);
  const uint64_t recent = 999 * static_cast<uint64_t>(::sysconf(_SC_CLK_TCK));
  rig.t.Add(
      FakeProcess(91, "bash").Exe("/usr/bin/bash").Argv({"bash", "/tmp/x.sh"}).StartTicks(recent));
  rig.t.Add(FakeProcess(92, "sleep")
                .Exe("/usr/bin/sleep")
                .Argv({"sleep", "1"})
                .Env({"LD_PRELOAD=/tmp/x.so"})
                .StartTicks(recent));
  auto r = rig.poll();
  EXPECT_EQ(r.ev->severity, ucef::Severity::kHigh);
  auto d = detailsOf(r);
  EXPECT_EQ(d["from_temp_count"], 2);
  std::set<std::string> paths;
  for (const auto& e : d["events"]) paths.insert(e.value("temp_path", ""));
  EXPECT_EQ(paths, (std::set<std::string>{"/tmp/x.sh", "/tmp/x.so"}));
}

// Every start and exit is listed: 200 entries an event, the rest in continuation events of the
// same poll, numbered, each with the poll's exact counts.
TEST(ProcessEventsCollector, EntriesBeyondTwoHundredGoInContinuationParts) {
  struct Case {
    int starts, exits;
    size_t parts;
  } cases[] = {{150, 0, 1}, {250, 0, 2}, {190, 20, 2}, {1000, 0, 5}};
  for (const auto& c : cases) {
    EventsRig rig;
    for (int i = 0; i < c.exits; ++i) rig.t.Add(FakeProcess(5000 + i, "leaving"));
    ASSERT_TRUE(rig.poll().ev);
    for (int i = 0; i < c.exits; ++i) rig.t.Remove(5000 + i);
    for (int i = 0; i < c.starts; ++i) rig.t.Add(FakeProcess(1000 + i, "storm"));
    auto r = rig.poll();
    ASSERT_EQ(r.more.size() + 1, c.parts) << c.starts;
    std::set<int> pids;
    size_t execs = 0, exits = 0;
    for (size_t part = 0; part < c.parts; ++part) {
      const auto& ev = part == 0 ? r.ev : r.more[part - 1];
      auto d = json::parse(*ucef::Marshal(*ev))["details"];
      EXPECT_EQ(d["exec_count"], c.starts);
      EXPECT_EQ(d["exit_count"], c.exits);
      EXPECT_LE(d["events"].size(), ProcessEventsCollector::kMaxEvents);
      if (c.parts > 1) {
        EXPECT_EQ(d["part"], part + 1);
        EXPECT_EQ(d["parts"], c.parts);
      } else {
        EXPECT_FALSE(d.contains("part"));
      }
      EXPECT_FALSE(d.contains("unlisted_count"));
      for (const auto& e : d["events"]) {
        (e["action"] == "exec" ? execs : exits)++;
        pids.insert(e["pid"].get<int>());
      }
    }
    EXPECT_EQ(execs, static_cast<size_t>(c.starts));
    EXPECT_EQ(exits, static_cast<size_t>(c.exits));
    EXPECT_EQ(pids.size(), static_cast<size_t>(c.starts + c.exits)) << "each listed once";
  }
}

// Beyond the budget INFO entries are shed and written to the loss book, never a start that
// raised an alert.
TEST(ProcessEventsCollector, BeyondTheBudgetInfoEntriesAreShedAndAccountedFor) {
  (void)base::Losses().Take();
  EventsRig rig;
  rig.c->WithBudget(100);  // 200 entries a poll of 2 s
  ASSERT_TRUE(rig.poll().ev);
  for (int i = 0; i < 300; ++i) rig.t.Add(FakeProcess(1000 + i, "storm"));
  for (int i = 0; i < 250; ++i) {
    rig.t.Add(FakeProcess(2000 + i, "x").Ppid(1).Exe("/dev/shm/.x/payload" + std::to_string(i)));
  }
  auto r = rig.poll();
  size_t temp = 0, other = 0, events = 0;
  for (size_t part = 0; part <= r.more.size(); ++part) {
    const auto& ev = part == 0 ? r.ev : r.more[part - 1];
    auto d = json::parse(*ucef::Marshal(*ev))["details"];
    EXPECT_EQ(d["exec_count"], 550);
    EXPECT_EQ(d["unlisted_count"], 300);
    for (const auto& e : d["events"]) (e.contains("from_temp_dir") ? temp : other)++;
    ++events;
  }
  EXPECT_EQ(temp, 250u) << "every alerting start is listed, past the budget";
  EXPECT_EQ(other, 0u);
  EXPECT_EQ(events, 2u);
  EXPECT_EQ(r.ev->severity, ucef::Severity::kHigh);
  auto losses = base::Losses().Take();
  ASSERT_EQ(losses.size(), 1u);
  EXPECT_EQ(losses[0].cause, "over_budget");
  EXPECT_EQ(losses[0].collector, "processevents");
  EXPECT_EQ(losses[0].count, 300u);
  EXPECT_EQ(losses[0].alerts, 0u);
}

TEST(ProcessEventsCollector, ReusedPidsAndTheAgentsOwnChildrenAreNotReported) {
  EventsRig rig(60);  // the "bash" of the rig stands for the agent
  rig.t.Add(FakeProcess(70, "before").Ppid(50).StartTicks(100));
  rig.t.Add(FakeProcess(71, "agent-child").Ppid(60));
  ASSERT_TRUE(rig.poll().ev);
  rig.t.Add(FakeProcess(70, "after").Ppid(50).StartTicks(900));  // reused between polls
  rig.t.Remove(71);
  rig.t.Add(FakeProcess(72, "ip").Ppid(60));
  auto d = detailsOf(rig.poll());
  EXPECT_EQ(d["exec_count"], 0);
  EXPECT_EQ(d["exit_count"], 0);
  EXPECT_FALSE(rig.reg->ByPID(72));
}

// Runs argv to its end; its PID.
pid_t runToEnd(std::vector<std::string> argv) {
  pid_t pid = testing::Spawn(std::move(argv));
  ::waitpid(pid, nullptr, 0);
  return pid;
}

TEST(ProcessEventsCollector, AnnouncedProcessesThatLivedBetweenTwoPollsAreListed) {
  auto source = kernel::ProcessSource::Start();
  if (!source->Live()) GTEST_SKIP() << source->Description();
  std::string shm = "/dev/shm/kesti-test-" + std::to_string(::getpid());
  std::filesystem::create_directories(shm);
  struct Cleanup {
    std::string dir;
    ~Cleanup() { std::filesystem::remove_all(dir); }
  } cleanup{shm};
  std::filesystem::copy_file("/usr/bin/true", shm + "/dropper");

  auto prof = std::make_shared<profile::Profile>(0s);
  prof->Observe("process_name", "true");
  auto reg = std::make_shared<collector::ProcRegistry>(30s, 512);
  auto c = std::make_shared<ProcessEventsCollector>(2s, prof, "/", kNotUs);
  c->WithProcessRegistry(reg).WithSource(source);
  ASSERT_TRUE(c->CollectOnce({}).ev);  // the baseline
  std::string mark = "kesti-mark-" + std::to_string(::getpid());
  pid_t plain = runToEnd({"/bin/true", mark, "--password", "hunter2"});
  pid_t dropper = runToEnd({shm + "/dropper", mark});
  // Recorded as soon as announced, long before the next poll.
  for (int i = 0; i < 200 && !reg->ByPID(dropper); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(reg->ByPID(plain));
  EXPECT_TRUE(reg->ByPID(dropper)->FromTemp);
  for (int i = 0; i < 200 && reg->ByPID(dropper)->ExitedAt == base::Time{}; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  auto r = c->CollectOnce({});
  source->Stop();
  auto d = detailsOf(r);
  EXPECT_EQ(r.ev->severity, ucef::Severity::kHigh);
  std::vector<json> ours;
  for (const auto& e : d["events"]) {
    if (e["pid"] == plain || e["pid"] == dropper) ours.push_back(e);
  }
  ASSERT_EQ(ours.size(), 4u) << d.dump();
  // Launches from temporary directories lead the list (other tests may run some of their own
  // there meanwhile), then the other starts, then the exits.
  EXPECT_EQ(d["events"][0]["from_temp_dir"], true) << d.dump();
  EXPECT_EQ(ours[0]["pid"], dropper) << d.dump();
  EXPECT_EQ(ours[0]["from_temp_dir"], true);
  EXPECT_EQ(ours[0]["name_is_new"], true);
  EXPECT_EQ(ours[1]["pid"], plain);
  EXPECT_EQ(ours[2]["action"], "exit");
  EXPECT_EQ(ours[3]["action"], "exit");
  json plain_exec, plain_exit;
  for (const auto& e : ours) {
    if (e["pid"] == plain) (e["action"] == "exec" ? plain_exec : plain_exit) = e;
  }
  EXPECT_EQ(plain_exec["cmdline"], "/bin/true " + mark + " --password [REDACTED]") << d.dump();
  EXPECT_EQ(plain_exec["exe"], "/usr/bin/true");
  EXPECT_EQ(plain_exec["ppid"], ::getpid());
  EXPECT_FALSE(plain_exec.contains("name_is_new"));
  EXPECT_GE(plain_exit["lifetime_ms"].get<int64_t>(), 1);
  EXPECT_GE(d["exec_count"].get<int>(), 2);
  EXPECT_GE(d["exit_count"].get<int>(), 2);
}

TEST(ProcessEventsCollector, AProcessThatRunsSeveralProgramsIsListedEachTimeAndCountedOnce) {
  auto source = kernel::ProcessSource::Start();
  if (!source->Live()) GTEST_SKIP() << source->Description();
  auto reg = std::make_shared<collector::ProcRegistry>(30s, 512);
  auto c = std::make_shared<ProcessEventsCollector>(2s, nullptr, "/", kNotUs);
  c->WithProcessRegistry(reg).WithSource(source);
  ASSERT_TRUE(c->CollectOnce({}).ev);  // the baseline
  std::string mark = "kesti-twice-" + std::to_string(::getpid());
  // A shell that becomes /bin/true: one process, two programs.
  pid_t pid = runToEnd({"/bin/sh", "-c", "exec /bin/true " + mark});
  for (int i = 0; i < 200 && (!reg->ByPID(pid) || reg->ByPID(pid)->PreviousExes.empty()); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  auto r = c->CollectOnce({});
  source->Stop();
  ASSERT_TRUE(reg->ByPID(pid));
  EXPECT_EQ(reg->ByPID(pid)->exe, "/usr/bin/true") << detailsOf(r).dump();
  EXPECT_EQ(reg->ByPID(pid)->PreviousExes, std::vector<std::string>{"/usr/bin/dash"});
  auto d = detailsOf(r);
  std::vector<std::string> ours;
  std::set<int> started;
  for (const auto& e : d["events"]) {
    if (e["action"] != "exec") continue;
    started.insert(e["pid"].get<int>());
    if (e["pid"] == pid) ours.push_back(e.value("exe", ""));
  }
  // Each exec with its own program, in order.
  EXPECT_EQ(ours, (std::vector<std::string>{"/usr/bin/dash", "/usr/bin/true"})) << d.dump();
  // Counted per process: never more than the processes listed (other tests may start some).
  ASSERT_LT(d["events"].size(), 200u);
  EXPECT_LE(d["exec_count"].get<size_t>(), started.size()) << d.dump();
}

TEST(ExecTime, ZeroMeansNow) {
  EXPECT_EQ(execTime(1700000000123), base::Time{std::chrono::milliseconds(1700000000123)});
  EXPECT_LT(std::chrono::system_clock::now() - execTime(0), 5s);
  EXPECT_LT(std::chrono::system_clock::now() - execTime(-4), 5s);
}

}  // namespace
}  // namespace kesti::collectors
