#include "collectors/host/logtamper.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "event_view.h"
#include "fixture.h"
#include "journal_fixture.h"
#include "logcapture.h"
#include "testutil.h"

namespace kesti::collectors {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(LogTamper, Patterns) {
  struct Case {
    const char* line;
    const char* pattern;  // nullptr: none matches
  } cases[] = {
      {"root 12 0.0 sh -c echo > /var/log/syslog", "> /var/log"},
      {"root 13 0.0 shred -u /var/log/auth.log", "shred.*log"},
      {"root 14 0.0 journalctl --vacuum-time=1s", "journalctl.*vacuum"},
      {"root 15 0.0 pwsh clear-eventlog -logname security", "Clear-EventLog"},
      {"root 16 0.0 wevtutil cl system", "wevtutil cl"},
      {"root 17 0.0 log erase --all", "log erase"},
      {"root 18 0.0 tail -f /var/log/log.txt shred", nullptr},  // log comes before shred only
      {"root 19 0.0 vim /etc/hosts", nullptr},
      {"root 20 0.0 cat /var/log/syslog", nullptr},  // the "." and ">" are literal
  };
  for (const auto& c : cases) {
    const char* got = LogClearPatternOf(c.line);
    if (c.pattern) {
      ASSERT_NE(got, nullptr) << c.line;
      EXPECT_STREQ(got, c.pattern) << c.line;
    } else {
      EXPECT_EQ(got, nullptr) << c.line << " matched " << got;
    }
  }
  EXPECT_TRUE(MatchGlob("abc", ".*"));
  EXPECT_TRUE(MatchGlob("x.y", "x.y"));
  EXPECT_FALSE(MatchGlob("xzy", "x.y"));
}

// Watched files in a fixture tree; no process list, an empty journal.
struct Files {
  testing::FixtureTree t;
  testing::TempDir journal;
  std::shared_ptr<LogTamperCollector> c;
  // Watches present (written now) and absent (not there at the start).
  explicit Files(std::vector<std::string> present, const std::vector<std::string>& absent = {}) {
    for (const auto& f : present) t.Write(f, std::string(1000, 'l'));
    std::vector<std::string> files = present;
    files.insert(files.end(), absent.begin(), absent.end());
    c = std::make_shared<LogTamperCollector>(
        30s, LogTamperCollector::Options{.root = t.root(),
                                         .files = std::move(files),
                                         .journal_dir = journal.path(),
                                         .ps = "/bin/true"});
    c->SeedBaselines();
  }
  std::string real(const std::string& p) const { return t.root() + p; }
  void resize(const std::string& p, size_t size) { fs::resize_file(real(p), size); }
  void append(const std::string& p, const std::string& data) {
    std::ofstream(real(p), std::ios::app) << data;
  }
  collector::result cycle() { return c->CollectOnce({}); }
};

TEST(LogTamper, RotationsAreNotTampering) {
  // By rename, as logrotate's create: the old file is syslog.1, a new empty syslog.
  Files f({"/var/log/syslog", "/var/log/auth.log", "/var/log/kern.log"});
  fs::rename(f.real("/var/log/syslog"), f.real("/var/log/syslog.1"));
  f.t.Write("/var/log/syslog", "");
  // Dated, into another name of the directory.
  fs::rename(f.real("/var/log/kern.log"), f.real("/var/log/kern.log-20261217"));
  f.t.Write("/var/log/kern.log", "x");
  // By copy and truncate: the content copied to auth.log.1, the file cut in place.
  fs::copy_file(f.real("/var/log/auth.log"), f.real("/var/log/auth.log.1"));
  f.resize("/var/log/auth.log", 0);
  EXPECT_FALSE(f.cycle().ev);
  // The baselines start again at the new sizes: the new files grow, and a cut is judged from there.
  std::this_thread::sleep_for(200ms);  // the next cycle: the copy is older than the last look
  f.append("/var/log/syslog", std::string(10, 's'));
  f.append("/var/log/auth.log", std::string(10, 'a'));
  EXPECT_FALSE(f.cycle().ev);
  f.resize("/var/log/auth.log", 5);
  auto r = f.cycle();
  ASSERT_TRUE(r.ev);
  EXPECT_EQ(r.ev->summary, "Log truncation detected: /var/log/auth.log");
}

TEST(LogTamper, TruncationInPlaceIsReportedUntilTheFileGrowsPastItsSize) {
  Files f({"/var/log/syslog", "/var/log/auth.log"});
  // An old rotated copy that did not change does not make a cut a rotation.
  f.t.Write("/var/log/syslog.2.gz", "old");
  std::this_thread::sleep_for(200ms);  // older than the next look by more than the margin
  f.cycle();
  f.resize("/var/log/syslog", 10);
  for (int i = 0; i < 2; ++i) {
    auto r = f.cycle();
    ASSERT_TRUE(r.ev);
    EXPECT_EQ(r.ev->severity, ucef::Severity::kHigh);
    EXPECT_EQ(r.ev->summary, "Log truncation detected: /var/log/syslog");
    EXPECT_EQ(r.ev->event_type, ucef::EventType::kAnomaly);
    auto d = testing::Details(r);
    EXPECT_EQ(d["truncated_files"], nlohmann::json::array({"/var/log/syslog"}));
    EXPECT_TRUE(d["deleted_files"].is_null());
    EXPECT_TRUE(d["suspicious_procs"].is_null());
    EXPECT_EQ(d["windows_log_cleared"], false);
    EXPECT_EQ(d["journald_cleared"], false);
  }
  f.t.Write("/var/log/syslog", std::string(1001, 'g'));  // replaced: a new inode...
  // ... with no rotated sibling holding the old one: the file the baseline described is gone.
  auto r = f.cycle();
  ASSERT_TRUE(r.ev);
  EXPECT_EQ(testing::Details(r)["deleted_files"], nlohmann::json::array({"/var/log/syslog"}));
  EXPECT_FALSE(f.cycle().ev);
}

TEST(LogTamper, RemovalIsCriticalOnceAndARecreatedFileStartsAgain) {
  Files f({"/var/log/syslog", "/var/log/auth.log"}, {"/var/log/messages"});
  fs::remove(f.real("/var/log/auth.log"));
  auto r = f.cycle();
  ASSERT_TRUE(r.ev);
  EXPECT_EQ(r.ev->severity, ucef::Severity::kCritical);
  EXPECT_EQ(r.ev->summary,
            "CRITICAL: Log tampering — deleted=1 truncated=0 windows_cleared=false "
            "journald_cleared=false");
  EXPECT_EQ(testing::Details(r)["deleted_files"], nlohmann::json::array({"/var/log/auth.log"}));
  EXPECT_FALSE(f.cycle().ev);
  f.t.Write("/var/log/auth.log", "new");
  EXPECT_FALSE(f.cycle().ev);
  // A file absent at the start and created later is not a finding either.
  f.t.Write("/var/log/messages", "x");
  EXPECT_FALSE(f.cycle().ev);
}

TEST(LogTamper, AJournalThatHeldEntriesAndIsEmptiedIsCleared) {
  if (::access(testing::kJournalRemote, X_OK) != 0) GTEST_SKIP() << "no systemd-journal-remote";
  Files f({"/var/log/syslog"});
  EXPECT_FALSE(f.cycle().ev);  // empty from the start: no journald here, nothing cleared
  ASSERT_TRUE(testing::WriteJournal(f.journal.path(), {{.identifier = "x", .message = "m"}}));
  EXPECT_FALSE(f.cycle().ev);
  fs::remove(f.journal / "remote.journal");
  auto r = f.cycle();
  ASSERT_TRUE(r.ev);
  EXPECT_EQ(r.ev->severity, ucef::Severity::kCritical);
  EXPECT_EQ(r.ev->summary,
            "CRITICAL: Log tampering — deleted=0 truncated=0 windows_cleared=false "
            "journald_cleared=true");
  EXPECT_EQ(testing::Details(r)["journald_cleared"], true);
}

// A process of the test's own whose command line looks like a wipe: found in the real process
// list, its secret redacted.
TEST(LogTamper, ALogWipingCommandInTheProcessList) {
  testing::TempDir journal;
  LogTamperCollector c(30s, {.files = {}, .journal_dir = journal.path()});
  // The shell's sleep holds no descriptor of the test's: it outlives the shell by its seconds.
  pid_t wiper = testing::Spawn({"/bin/sh", "-c", "sleep 5 </dev/null >/dev/null 2>&1", "shred",
                                "--token=hunter2", "/var/log/kesti-test.log"});
  std::this_thread::sleep_for(200ms);
  auto r = c.CollectOnce({});
  ::kill(wiper, SIGKILL);
  ::waitpid(wiper, nullptr, 0);
  ASSERT_TRUE(r.ev);
  EXPECT_EQ(r.ev->severity, ucef::Severity::kHigh);
  auto procs = testing::Details(r)["suspicious_procs"];
  std::string ours;
  for (const auto& p : procs) {
    if (p.get<std::string>().find("kesti-test.log") != std::string::npos) ours = p;
  }
  ASSERT_FALSE(ours.empty()) << procs.dump();
  EXPECT_EQ(ours.find("hunter2"), std::string::npos) << ours;
  EXPECT_NE(ours.find("--token=[REDACTED]"), std::string::npos) << ours;
  EXPECT_NE(ours.find(" " + std::to_string(wiper) + " "), std::string::npos) << ours;
  EXPECT_TRUE(r.ev->summary.starts_with("Suspicious log-clearing process detected: "))
      << r.ev->summary;
}

// A shred that lives a few milliseconds, long gone at the next cycle: heard from the kernel.
TEST(LogTamper, AShortLivedShredIsHeardAsItRuns) {
  auto source = kernel::ProcessSource::Start();
  if (!source->Live()) GTEST_SKIP() << source->Description();
  testing::LogCapture log;
  testing::FixtureTree t;
  t.Write("/var/log/token=s3cret.log", std::string(4096, 'x'));
  testing::TempDir journal;
  auto c = std::make_shared<LogTamperCollector>(
      30s, LogTamperCollector::Options{.files = {}, .journal_dir = journal.path(), .self = -1});
  c->WithSource(source);
  const std::string victim = t.root() + "/var/log/token=s3cret.log";
  pid_t shred = testing::Spawn({"/usr/bin/shred", "-u", victim});
  ::waitpid(shred, nullptr, 0);
  ASSERT_FALSE(fs::exists(victim));
  std::string ours;
  for (int i = 0; i < 100 && ours.empty(); ++i) {
    std::this_thread::sleep_for(50ms);
    auto r = c->CollectOnce({});
    if (!r.ev) continue;
    const auto procs = testing::Details(r)["suspicious_procs"];
    for (const auto& p : procs) {
      if (p.get<std::string>().find("shred -u") != std::string::npos) ours = p;
    }
  }
  source->Stop();
  EXPECT_EQ(ours, "exec pid=" + std::to_string(shred) + ": /usr/bin/shred -u " + t.root() +
                      "/var/log/token=[REDACTED]");
}

}  // namespace
}  // namespace kesti::collectors
