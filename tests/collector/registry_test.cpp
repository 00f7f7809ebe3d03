#include "collector/registry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "fixture.h"

namespace kesti::collector {
namespace {

using namespace std::chrono_literals;

struct TestClock {
  std::shared_ptr<base::Time> now =
      std::make_shared<base::Time>(base::Time{std::chrono::seconds(1800000000)});
  ProcRegistry::NowFn fn() const {
    return [n = now] { return *n; };
  }
};

ProcExec exec(int32_t pid, base::Time at, std::string name = "proc") {
  ProcExec e;
  e.pid = pid;
  e.name = std::move(name);
  e.At = at;
  return e;
}

TEST(ProcRegistry, RecordFillsTheTimeAndKeepsTheNewestWithinTheLimit) {
  TestClock clock;
  ProcRegistry reg(30s, 512, clock.fn());
  reg.Record(exec(7, {}));
  ASSERT_TRUE(reg.ByPID(7));
  EXPECT_EQ(reg.ByPID(7)->At, *clock.now);
  for (int i = 0; i < 600; ++i) reg.Record(exec(1000 + i, *clock.now));
  auto all = reg.Since(*clock.now - 1s);
  ASSERT_EQ(all.size(), 512u);
  EXPECT_FALSE(reg.ByPID(1087));  // among the oldest dropped
  EXPECT_TRUE(reg.ByPID(1088));
  EXPECT_TRUE(reg.ByPID(1599));
}

TEST(ProcRegistry, PrunesTheStaleHeadAndOldExits) {
  TestClock clock;
  ProcRegistry reg(30s, 512, clock.fn());
  reg.Record(exec(1, *clock.now - 31s));
  reg.Record(exec(2, *clock.now - 5s));
  reg.Record(exec(3, *clock.now - 40s));  // stale but behind a fresh one: stays for now
  EXPECT_FALSE(reg.ByPID(1));
  EXPECT_TRUE(reg.ByPID(3));
  EXPECT_EQ(reg.Since(*clock.now - 10s).size(), 1u);  // readers filter by time

  reg.RecordExit(2, *clock.now);
  EXPECT_EQ(reg.ByPID(2)->ExitedAt, *clock.now);
  EXPECT_EQ(reg.Since(*clock.now - 10s)[0].ExitedAt, *clock.now);
  *clock.now += 31s;
  reg.Record(exec(4, *clock.now));
  EXPECT_FALSE(reg.ByPID(2));
  EXPECT_FALSE(reg.ByPID(3));  // the head is stale now, so it all goes
  reg.Record(exec(2, *clock.now));
  EXPECT_EQ(reg.ByPID(2)->ExitedAt, base::Time{});  // the old exit went with its window
}

TEST(ProcRegistry, SinceIsInclusiveNewestFirstAndByPIDTakesTheLatestStart) {
  TestClock clock;
  ProcRegistry reg(30s, 512, clock.fn());
  base::Time t = *clock.now - 10s;
  reg.Record(exec(10, t, "first"));
  reg.Record(exec(11, t + 2s));
  reg.Record(exec(10, t + 5s, "reused"));
  reg.Record(exec(12, t - 1ns));
  auto since = reg.Since(t);
  ASSERT_EQ(since.size(), 3u);
  EXPECT_EQ(since[0].name, "reused");
  EXPECT_EQ(since[2].name, "first");
  EXPECT_EQ(reg.ByPID(10)->name, "reused");
  EXPECT_FALSE(reg.ByPID(0));
  EXPECT_FALSE(reg.ByPID(-5));

  ProcRegistry* none = nullptr;
  Record(none, exec(1, t));
  EXPECT_TRUE(Since(none, t).empty());
  EXPECT_FALSE(ByPID(none, 1));
}

TEST(ProcRegistry, AProcessIsOneEntryWithTheProgramsItRanBefore) {
  TestClock clock;
  ProcRegistry reg(30s, 512, clock.fn());
  const base::Time start = *clock.now - 2s;
  // nsenter becomes a shell, which becomes python3: one process, three programs.
  for (const char* exe : {"/usr/bin/nsenter", "/usr/bin/dash", "/usr/bin/python3"}) {
    ProcExec e = exec(40, start, base::BaseName(exe));
    e.exe = exe;
    e.FromTemp = std::string(exe) == "/usr/bin/dash";  // what was suspect stays
    reg.Record(e);
  }
  auto since = reg.Since(start);
  ASSERT_EQ(since.size(), 1u);
  EXPECT_EQ(since[0].exe, "/usr/bin/python3");
  EXPECT_EQ(since[0].PreviousExes, (std::vector<std::string>{"/usr/bin/nsenter", "/usr/bin/dash"}));
  EXPECT_TRUE(since[0].FromTemp);
  // A later process under the same PID is another entry.
  ProcExec reused = exec(40, start + 1s, "sleep");
  reused.exe = "/usr/bin/sleep";
  reg.Record(reused);
  ASSERT_EQ(reg.Since(start).size(), 2u);
  EXPECT_TRUE(reg.ByPID(40)->PreviousExes.empty());
  // The list keeps the latest programs.
  for (int i = 0; i < 12; ++i) {
    ProcExec e = exec(41, start, "p");
    e.exe = "/bin/p" + std::to_string(i);
    reg.Record(e);
  }
  auto many = reg.ByPID(41);
  ASSERT_EQ(many->PreviousExes.size(), ProcExec::kPreviousMax);
  EXPECT_EQ(many->PreviousExes.front(), "/bin/p3");
  EXPECT_EQ(many->PreviousExes.back(), "/bin/p10");
}

TEST(RankProcessCandidates, ScoresReasonsAndOrder) {
  base::Time write = base::Time{std::chrono::seconds(1800000000)};
  ProcExec dropper = exec(100, write - 2s, "dropper");
  dropper.FromTemp = true;
  dropper.NameIsNew = true;
  dropper.cmdline = "/tmp/dropper --out /srv/data/report.docx";
  ProcExec gone = exec(101, write - 1s, "gone");
  gone.ExitedAt = write - 500ms;
  ProcExec edge = exec(102, write - 30s, "edge");
  ProcExec late = exec(103, write - 30s - 1ns, "late");
  ProcExec nameless = exec(104, write, "");
  ProcExec twin_old = exec(105, write - 3s, "twin");
  ProcExec twin_young = exec(106, write - 3s, "twin");

  auto ranked = rankProcessCandidates({dropper, gone, edge, late, nameless, twin_old, twin_young},
                                      write, 10, "/srv/data/report.docx");
  ASSERT_EQ(ranked.size(), 5u);
  EXPECT_EQ(ranked[0].pid, 100);
  EXPECT_NEAR(ranked[0].Score, 1 - 2.0 / 30 + 0.6 + 0.5 + 3.0, 1e-9);
  EXPECT_EQ(ranked[0].Reasons,
            (std::vector<std::string>{"a démarré 2 s avant l'écriture",
                                      "binaire lancé depuis un dossier temporaire",
                                      "nom de processus jamais observé sur cette machine",
                                      "sa ligne de commande nomme le fichier écrit"}));
  EXPECT_EQ(ranked[0].AgeMs, 2000);
  EXPECT_EQ(ranked[1].pid, 105);  // equal scores keep the input order
  EXPECT_EQ(ranked[2].pid, 106);
  EXPECT_EQ(ranked[3].pid, 101);  // 1 - 1/30 - 0.8
  EXPECT_EQ(ranked[3].Reasons.back(), "déjà terminé au moment de l'écriture");
  EXPECT_EQ(ranked[4].pid, 102);
  EXPECT_DOUBLE_EQ(ranked[4].Score, 0.0);

  std::vector<ProcExec> eight;
  for (int i = 0; i < 8; ++i) eight.push_back(exec(200 + i, write - 1s, "p"));
  EXPECT_EQ(rankProcessCandidates(eight, write, 0, "").size(), 5u);
  // One process is one hypothesis, however many entries name it.
  EXPECT_EQ(rankProcessCandidates(std::vector<ProcExec>(8, dropper), write, 0, "").size(), 1u);
  // Equal scores: the younger first, whatever the input order.
  ProcExec older = exec(5, write - 3s);  // 1 - 3/30 + 0.6
  older.FromTemp = true;
  ProcExec younger = exec(6, write);  // 1 + 0.5
  younger.NameIsNew = true;
  auto tie = rankProcessCandidates({older, younger}, write, 5, "");
  ASSERT_EQ(tie[0].Score, tie[1].Score);
  EXPECT_EQ(tie[0].pid, 6);
}

TEST(RankProcessCandidates, JsonOmitsEmptyMembers) {
  base::Time write = base::Time{std::chrono::seconds(1800000000)};
  auto c = rankProcessCandidates({exec(9, write - 250ms, "sh")}, write, 5, "")[0];
  std::string text;
  ASSERT_TRUE(c.ToJson().AppendTo(text));
  EXPECT_EQ(text,
            R"({"pid":9,"name":"sh","age_ms":250,"reasons":["a démarré 250 ms avant l'écriture"],)"
            R"("score":0.9916666666666667})");
}

TEST(DominantCausalRoot, NeedsAStrictMajority) {
  auto roots = [](std::vector<int32_t> r) {
    std::vector<ProcessCandidate> out;
    for (int32_t x : r) {
      ProcessCandidate c;
      c.causal_root_pid = x;
      out.push_back(c);
    }
    return out;
  };
  EXPECT_EQ(dominantCausalRoot(roots({100, 100, 200})), 100);
  EXPECT_FALSE(dominantCausalRoot(roots({100, 200})));
  EXPECT_FALSE(dominantCausalRoot(roots({100, 100, 200, 200})));
  EXPECT_EQ(dominantCausalRoot(roots({0, 0, 300})), 300);
  EXPECT_FALSE(dominantCausalRoot(roots({})));
  EXPECT_FALSE(dominantCausalRoot(roots({0})));
}

TEST(ComputeCausalRoot, ChainsInitAndLoops) {
  PidMap parents = {{500, 400}, {400, 300}, {300, 1}, {600, 1}, {700, 0}};
  PidMap cache;
  EXPECT_EQ(ComputeCausalRoot(1, parents, &cache), 1);
  EXPECT_EQ(ComputeCausalRoot(500, parents, &cache), 300);
  EXPECT_EQ(cache.at(400), 300);
  EXPECT_EQ(ComputeCausalRoot(400, parents, nullptr), 300);
  EXPECT_EQ(ComputeCausalRoot(600, parents, &cache), 600);
  EXPECT_EQ(ComputeCausalRoot(700, parents, &cache), 700);
  EXPECT_EQ(ComputeCausalRoot(42, parents, &cache), 42);  // not listed

  // A snapshot taken across PID reuse: 20 -> 21 -> 22 -> 20.
  PidMap loop = {{20, 21}, {21, 22}, {22, 20}, {30, 20}};
  EXPECT_EQ(ComputeCausalRoot(20, loop, nullptr), 22);
  EXPECT_EQ(ComputeCausalRoot(30, loop, nullptr), 22);
}

TEST(HumanizeAge, MillisecondsThenWholeSeconds) {
  EXPECT_EQ(humanizeAge(250ms), "250 ms");
  EXPECT_EQ(humanizeAge(999ms), "999 ms");
  EXPECT_EQ(humanizeAge(1900ms), "1 s");
  EXPECT_EQ(humanizeAge(30s), "30 s");
}

TEST(BuildProcTable, ReadsNamesParentsAndStartTimes) {
  testing::FixtureTree t;
  t.Write("/proc/stat", "cpu 1 2 3 4\nbtime 1700000000\n");
  // starttime (field 22) in clock ticks after boot.
  auto stat = [](int pid, const std::string& name, int ppid, int start) {
    return std::to_string(pid) + " (" + name + ") S " + std::to_string(ppid) +
           " 0 0 0 -1 0 0 0 0 0 1 1 0 0 20 0 1 0 " + std::to_string(start) + " 100 10\n";
  };
  t.Write("/proc/1/stat", stat(1, "systemd", 0, 1));
  t.Write("/proc/42/stat", stat(42, "Web Content (x)", 1, 250));
  t.Write("/proc/43/stat", "");  // gone mid-read
  auto table = buildProcTable(t.root());
  ASSERT_TRUE(table) << table.error().Message();
  EXPECT_EQ(table->current.size(), 2u);
  const long tck = ::sysconf(_SC_CLK_TCK);
  EXPECT_EQ(table->current.at(42).createTime, 1700000000000 + 250 * 1000 / tck);
  EXPECT_EQ(table->current.at(42).name, "Web Content (x)");
  EXPECT_EQ(table->nameByPID.at(42), "web content (x)");
  EXPECT_EQ(table->ppidByPID.at(42), 1);
  EXPECT_FALSE(buildProcTable(t.root() + "/missing"));
}

}  // namespace
}  // namespace kesti::collector
