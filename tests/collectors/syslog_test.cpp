#include "collectors/host/syslog.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "event_view.h"
#include "fixture.h"
#include "journal_fixture.h"
#include "testutil.h"

namespace kesti::collectors {
namespace {

using namespace std::chrono_literals;

TEST(Syslog, RelevanceAndLevels) {
  struct Case {
    const char* line;
    bool relevant;
    const char* level;
  } cases[] = {
      {"2026-12-17T10:00:00+0000 vm app[1]: segfault at 0 ip error 4", true, "error"},
      {"2026-12-17T10:00:00+0000 vm kernel: CRITICAL temperature reached", true, "critical"},
      {"2026-12-17T10:00:00+0000 vm app[1]: warning: optional file missing", false, "warning"},
      {"2026-12-17T10:00:00+0000 vm app[1]: success", false, "info"},  // "su " needs its space
      {"2026-12-17T10:00:00+0000 vm su[9]: su root by alice", true, "info"},
      {"2026-12-17T10:00:00+0000 vm kernel: Out of memory: Killed process 42", true, "info"},
      {"2026-12-17T10:00:00+0000 vm app[1]: emergency panic", true, "critical"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsSecurityRelevant(c.line), c.relevant) << c.line;
    EXPECT_EQ(ExtractJournalLevel(c.line), c.level) << c.line;
  }
  auto entries =
      ParseJournalLines({"-- No entries --", "", cases[0].line, cases[2].line, "nofields-error"});
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].source, "app[1]:");
  EXPECT_EQ(entries[0].level, "error");
  EXPECT_EQ(entries[0].message, cases[0].line);
  EXPECT_EQ(entries[0].raw, cases[0].line);
  EXPECT_EQ(entries[1].source, "unknown");
}

// Warning-or-worse entries of a real journal: the relevant ones, their levels counted.
TEST(Syslog, TheJournalsWarningOrWorseEntries) {
  if (::access(testing::kJournalRemote, X_OK) != 0) GTEST_SKIP() << "no systemd-journal-remote";
  std::vector<testing::JournalEntry> entries = {
      {.identifier = "app", .message = "segfault at 0 error 4", .priority = 3, .pid = 10},
      {.identifier = "sudo", .message = "authentication failure for bob", .priority = 4},
      {.identifier = "app",
       .message = "plain warning about a missing optional file",
       .priority = 4},
      {.identifier = "sshd", .message = "Failed password for root", .priority = 6},  // info
      {.identifier = "app", .message = std::string(10000, 'e') + " error", .priority = 3},
  };
  testing::TempDir journal;
  ASSERT_TRUE(testing::WriteJournal(journal.path(), entries));
  SyslogCollector c(10s, {.journal_dir = journal.path(), .syslog = "/nonexistent"});
  auto r = c.CollectOnce({});
  auto d = testing::Details(r);
  ASSERT_EQ(d["entries"].size(), 3u) << d.dump();
  EXPECT_EQ(d["entries"][0]["source"], "app[10]:");
  EXPECT_EQ(d["entries"][0]["level"], "error");
  EXPECT_TRUE(d["entries"][0]["message"].get<std::string>().ends_with(
      " vm app[10]: segfault at 0 error 4"));
  EXPECT_EQ(d["entries"][1]["level"], "info");  // "authentication failure": no level word
  // A long line is kept in part, and said.
  EXPECT_EQ(d["entries"][2]["message"].get<std::string>().size(), SyslogCollector::kMaxShown);
  EXPECT_EQ(d["cut_entries"], 1);
  EXPECT_EQ(d["error_count"], 2);
  EXPECT_EQ(d["critical_count"], 0);
  EXPECT_EQ(d["warn_count"], 0);
  EXPECT_EQ(r.ev->severity, ucef::Severity::kInfo);
  EXPECT_EQ(r.ev->summary, "Syslog: 3 entries (2 errors, 0 critical)");
  EXPECT_EQ(r.ev->event_type, ucef::EventType::kLog);
  EXPECT_EQ(r.ev->anomaly_category, ucef::AnomalyCategory::kSoftware);
}

TEST(Syslog, TwentyOneCriticalEntriesAreMedium) {
  if (::access(testing::kJournalRemote, X_OK) != 0) GTEST_SKIP() << "no systemd-journal-remote";
  std::vector<testing::JournalEntry> entries(
      21, {.identifier = "kernel", .message = "critical: thermal shutdown", .priority = 2});
  testing::TempDir journal;
  ASSERT_TRUE(testing::WriteJournal(journal.path(), entries));
  auto r = SyslogCollector(10s, {.journal_dir = journal.path()}).CollectOnce({});
  ASSERT_TRUE(r.ev);
  EXPECT_EQ(r.ev->severity, ucef::Severity::kMedium);
  EXPECT_EQ(r.ev->summary, "Syslog: 21 entrées critiques (emerg/alert/crit) à examiner");
}

// No journal on the host: the syslog file's last lines, at level info; without the file, an error.
TEST(Syslog, TheClassicFileWithoutAJournal) {
  testing::TempDir empty_journal;
  testing::FixtureTree t;
  std::string log;
  for (int i = 0; i < 150; ++i) log += "Dec 17 vm app: line " + std::to_string(i) + " denied\n";
  log += std::string(100 * 1024, 'x') + " error\nDec 17 vm kernel: segfault\n";
  t.Write("/var/log/syslog", log);
  SyslogCollector c(10s,
                    {.journal_dir = empty_journal.path(), .syslog = t.root() + "/var/log/syslog"});
  auto r = c.CollectOnce({});
  auto d = testing::Details(r);
  ASSERT_EQ(d["entries"].size(), 100u);  // the long line skipped, not the end of the reading
  EXPECT_EQ(d["entries"][0]["message"], "Dec 17 vm app: line 51 denied");
  EXPECT_EQ(d["entries"][99]["message"], "Dec 17 vm kernel: segfault");
  EXPECT_EQ(d["entries"][99]["level"], "info");
  EXPECT_EQ(d["entries"][99]["source"], "");
  EXPECT_EQ(d["error_count"], 0);
  EXPECT_EQ(r.ev->summary, "Syslog: 100 entries (0 errors, 0 critical)");

  SyslogCollector none(10s, {.journal_dir = empty_journal.path(), .syslog = t.root() + "/none"});
  auto failed = none.CollectOnce({});
  EXPECT_FALSE(failed.ev);
  ASSERT_TRUE(failed.err);
  EXPECT_NE(failed.err->Message().find("/none"), std::string::npos);
}

}  // namespace
}  // namespace kesti::collectors
