#include "collectors/host/auth.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "event_view.h"
#include "fixture.h"
#include "journal_fixture.h"
#include "testutil.h"

namespace kesti::collectors {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// n failed logins dated ago (now by default), as rsyslog writes them.
std::string failures(int n, std::string_view phrase = "Failed password",
                     std::chrono::seconds ago = 0s, std::string_view from = "203.0.113.5") {
  const std::string stamp = base::FormatRFC3339Local(std::chrono::system_clock::now() - ago, 3);
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += stamp + " vm sshd[40" + std::to_string(i) + "]: " + std::string(phrase) +
           " for root from " + std::string(from) + " port 22 ssh2\n";
  }
  return out;
}

// Sets the modification time of root + p to now - age.
void age(const std::string& root, const std::string& p, std::chrono::seconds ago) {
  const auto t = std::chrono::system_clock::now() - ago;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
  timespec ts[2] = {{static_cast<time_t>(ns.count() / 1000000000), ns.count() % 1000000000},
                    {static_cast<time_t>(ns.count() / 1000000000), ns.count() % 1000000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (root + p).c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << p;
}

void baseFiles(testing::FixtureTree& t) {
  t.Write(
      "/etc/passwd",
      "root:x:0:0:root:/root:/bin/bash\n# a comment\n\nalice:x:1000:1000::/home/alice:/bin/sh\n");
  t.Write("/etc/sudoers", "root ALL=(ALL) ALL\n");
  age(t.root(), "/etc/sudoers", 3600s);
}

TEST(AuthCollector, FailedLoginsOfTheLogTail) {
  const std::string long_line =
      "Dec 17 vm sshd[1]: Failed password for " + std::string(300, 'u') + " from 203.0.113.9\n";
  struct Case {
    std::string log;
    int failed;
    ucef::Severity severity;
    std::string summary;
  } cases[] = {
      {failures(11), 11, ucef::Severity::kHigh, "Auth HIGH: brute-force=true, new accounts=[]"},
      {failures(6), 6, ucef::Severity::kMedium, "Auth: 6 failed logins (possible brute force)"},
      {failures(5), 5, ucef::Severity::kInfo, "Auth: 5 échec(s) de connexion sur la fenêtre — RAS"},
      // Any letter case; a line with two phrases counts once; other lines do not count.
      {failures(2, "FAILED PASSWORD") +
           "vm sudo: pam_unix(sudo:auth): authentication failure; invalid user bob\n" +
           "vm sshd[9]: Accepted publickey for alice\n",
       3, ucef::Severity::kInfo, "Auth: 3 échec(s) de connexion sur la fenêtre — RAS"},
      // Only the latest 100 lines: 20 failures before them are not counted.
      {failures(20) + std::string(95, '\n') + failures(5), 5, ucef::Severity::kInfo,
       "Auth: 5 échec(s) de connexion sur la fenêtre — RAS"},
      // A 100 KiB line does not hide the failures after it.
      {failures(3) + std::string(100 * 1024, 'z') + "\n" + failures(8), 11, ucef::Severity::kHigh,
       "Auth HIGH: brute-force=true, new accounts=[]"},
      {long_line, 1, ucef::Severity::kInfo, "Auth: 1 échec(s) de connexion sur la fenêtre — RAS"},
  };
  for (const auto& c : cases) {
    testing::FixtureTree t;
    baseFiles(t);
    t.Write("/var/log/auth.log", c.log);
    testing::TempDir no_journal;
    AuthCollector a(30s, {.root = t.root(), .journal_dir = no_journal.path()});
    auto r = a.CollectOnce({});
    auto d = testing::Details(r);
    EXPECT_EQ(d["failed_logins"], c.failed) << c.summary;
    EXPECT_EQ(d["brute_force_detected"], c.failed > 10);
    EXPECT_EQ(d["log_source"], "/var/log/auth.log");
    EXPECT_EQ(r.ev->severity, c.severity);
    EXPECT_EQ(r.ev->summary, c.summary);
    EXPECT_EQ(r.ev->event_type, ucef::EventType::kSecurity);
    ASSERT_EQ(d["events"].size(), static_cast<size_t>(c.failed));
    for (const auto& e : d["events"]) {
      EXPECT_EQ(e["type"], "failed_login");
      EXPECT_LE(e["details"].get<std::string>().size(), 200u);
      EXPECT_FALSE(e.contains("user"));
    }
  }
}

// Failures count by their own time stamps: a burst that ended before the last minute, or old
// lines read again, are no brute force; a fresh one names its addresses and accounts, and a
// login from one of them after it is HIGH naming the account and the address.
TEST(AuthCollector, BruteForceByTheLinesOwnTimesAndTheLoginAfterIt) {
  const std::string accepted_stamp = base::FormatRFC3339Local(std::chrono::system_clock::now(), 3);
  struct Case {
    std::string name, log;
    ucef::Severity severity;
    std::string summary;
  } cases[] = {
      {"old burst", failures(30, "Failed password", 90s), ucef::Severity::kInfo,
       "Auth: 30 échec(s) de connexion sur la fenêtre — RAS"},
      {"fresh burst", failures(6, "Failed password", 90s) + failures(12), ucef::Severity::kHigh,
       "Auth HIGH: brute-force=true, new accounts=[]"},
      {"login after it",
       failures(12, "Failed password", 1s) + accepted_stamp +
           " vm sshd[77]: Accepted password for root from 203.0.113.5 port 4242 ssh2\n",
       ucef::Severity::kHigh,
       "Auth HIGH: connexion réussie de root depuis 203.0.113.5 après 12 échec(s) (force brute)"},
      {"login from elsewhere",
       failures(12, "Failed password", 1s) + accepted_stamp +
           " vm sshd[77]: Accepted publickey for alice from 198.51.100.4 port 4242 ssh2\n",
       ucef::Severity::kHigh, "Auth HIGH: brute-force=true, new accounts=[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FixtureTree t;
    baseFiles(t);
    t.Write("/var/log/auth.log", c.log);
    testing::TempDir no_journal;
    AuthCollector a(30s, {.root = t.root(), .journal_dir = no_journal.path()});
    auto r = a.CollectOnce({});
    auto d = testing::Details(r);
    EXPECT_EQ(r.ev->severity, c.severity);
    EXPECT_EQ(r.ev->summary, c.summary);
    if (c.severity == ucef::Severity::kInfo) {
      EXPECT_EQ(d["failed_logins_last_minute"], 0);
      EXPECT_TRUE(r.ev->subjects.empty());
      continue;
    }
    EXPECT_EQ(d["failed_logins_last_minute"], 12);
    ASSERT_EQ(d["brute_force_sources"].size(), 1u);
    EXPECT_EQ(d["brute_force_sources"][0]["address"], "203.0.113.5");
    EXPECT_EQ(d["brute_force_sources"][0]["failures"], 12);
    EXPECT_EQ(d["brute_force_sources"][0]["accounts"], json::array({"root"}));
    if (c.name == "login after it") {
      ASSERT_EQ(d["logins_after_brute_force"].size(), 1u);
      EXPECT_EQ(d["logins_after_brute_force"][0]["user"], "root");
      EXPECT_EQ(d["logins_after_brute_force"][0]["address"], "203.0.113.5");
    } else {
      EXPECT_FALSE(d.contains("logins_after_brute_force"));
    }
    // The next cycle has no new failure: nothing more, however recent the burst.
    auto again = a.CollectOnce({});
    EXPECT_EQ(again.ev->severity, ucef::Severity::kInfo);
  }
}

TEST(AuthCollector, TheLinesTimeAddressAndAccount) {
  const base::Time now = std::chrono::system_clock::now();
  const time_t now_t = std::chrono::system_clock::to_time_t(now);
  tm local{};
  ::localtime_r(&now_t, &local);
  char traditional[32];
  std::strftime(traditional, sizeof traditional, "%b %e %H:%M:%S", &local);
  char journal[40];
  std::strftime(journal, sizeof journal, "%Y-%m-%dT%H:%M:%S%z", &local);
  struct Case {
    std::string line;
    bool dated, failed, accepted;
    std::string user, address;
  } cases[] = {
      {base::FormatRFC3339Local(now, 6) +
           " vm sshd[1]: Failed password for invalid user bob from 203.0.113.5 port 22 ssh2",
       true, true, false, "bob", "203.0.113.5"},
      {std::string(journal) + " vm sshd[1]: Invalid user eve from 198.51.100.7 port 4242", true,
       true, false, "eve", "198.51.100.7"},
      {std::string(traditional) +
           " vm sshd[1]: pam_unix(sshd:auth): authentication failure; logname= uid=0 euid=0 "
           "tty=ssh ruser= rhost=203.0.113.9  user=root",
       true, true, false, "root", "203.0.113.9"},
      {std::string(traditional) +
           " vm sshd[1]: Accepted publickey for alice from 203.0.113.5 port 50000 ssh2: ED25519",
       true, false, true, "alice", "203.0.113.5"},
      {"vm sudo: pam_unix(sudo:auth): authentication failure; logname=bob", false, true, false, "",
       ""},
      {"Dec 99 10:00:00 vm sshd[1]: Failed password for root from 203.0.113.5", false, true, false,
       "root", "203.0.113.5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const AuthLine a = ParseAuthLine(c.line, now);
    if (c.dated) {
      EXPECT_LE(std::chrono::abs(a.at - now), 1s);
    } else {
      EXPECT_EQ(a.at, base::Time{});
    }
    EXPECT_EQ(a.failed, c.failed);
    EXPECT_EQ(a.accepted, c.accepted);
    EXPECT_EQ(a.user, c.user);
    EXPECT_EQ(a.address, c.address);
  }
  // Late December's lines read in early January belong to the year before.
  tm jan{};
  jan.tm_year = 127;
  jan.tm_mday = 1;
  jan.tm_hour = 12;
  jan.tm_isdst = -1;
  const base::Time new_year = std::chrono::system_clock::from_time_t(std::mktime(&jan));
  const time_t got =
      std::chrono::system_clock::to_time_t(AuthLineTime("Dec 31 23:59:00 vm sshd[1]: x", new_year));
  tm back{};
  ::localtime_r(&got, &back);
  EXPECT_EQ(back.tm_year, 126);
  EXPECT_EQ(back.tm_mon, 11);
}

TEST(AuthCollector, SecureWhenThereIsNoAuthLogAndNothingWithoutEither) {
  testing::FixtureTree t;
  baseFiles(t);
  t.Write("/var/log/secure", failures(2));
  testing::TempDir no_journal;
  AuthCollector a(30s, {.root = t.root(), .journal_dir = no_journal.path()});
  auto d = testing::Details(a.CollectOnce({}));
  EXPECT_EQ(d["failed_logins"], 2);
  EXPECT_EQ(d["log_source"], "/var/log/secure");

  testing::FixtureTree bare;
  baseFiles(bare);
  AuthCollector b(30s, {.root = bare.root(), .journal_dir = no_journal.path()});
  auto r = b.CollectOnce({});
  d = testing::Details(r);
  EXPECT_EQ(d["failed_logins"], 0);
  EXPECT_FALSE(d.contains("log_source"));
  EXPECT_FALSE(d.contains("events"));
  EXPECT_EQ(r.ev->severity, ucef::Severity::kInfo);
}

// A host with no auth.log: the journal's authentication entries, the same rules.
TEST(AuthCollector, FailedLoginsFromTheJournalWithoutAnAuthLog) {
  if (::access(testing::kJournalRemote, X_OK) != 0) GTEST_SKIP() << "no systemd-journal-remote";
  struct Case {
    int failures;
    ucef::Severity severity;
  } cases[] = {
      {11, ucef::Severity::kHigh}, {6, ucef::Severity::kMedium}, {5, ucef::Severity::kInfo}};
  for (const auto& c : cases) {
    std::vector<testing::JournalEntry> entries;
    for (int i = 0; i < c.failures; ++i) {
      entries.push_back(
          testing::RealSshdEntry("Failed password for invalid user admin from 203.0.113.5", i));
      // What any user can write: `logger -p auth.notice -t sshd`, or a copy of sshd of its own.
      entries.push_back(testing::LoggerSshdEntry("Failed password for root from 198.51.100.66"));
      entries.push_back({.identifier = "sshd",
                         .message = "Failed password for root from 198.51.100.67",
                         .priority = 5,
                         .facility = 10,
                         .comm = "sshd",
                         .exe = "/home/mallory/sshd",
                         .uid = 1000});
      // Entries of other programs with the same words are not authentication entries.
      entries.push_back({.identifier = "webapp",
                         .message = "Failed password for form user",
                         .priority = 5,
                         .facility = 1});
    }
    entries.push_back({.identifier = "sshd",
                       .message = "Accepted publickey for alice",
                       .priority = 6,
                       .facility = 10});
    testing::TempDir journal;
    ASSERT_TRUE(testing::WriteJournal(journal.path(), entries));
    testing::FixtureTree t;
    baseFiles(t);
    AuthCollector a(30s, {.root = t.root(), .journal_dir = journal.path()});
    auto r = a.CollectOnce({});
    auto d = testing::Details(r);
    EXPECT_EQ(d["failed_logins"], c.failures);
    EXPECT_EQ(d["log_source"], "journal");
    EXPECT_EQ(r.ev->severity, c.severity) << c.failures;
    ASSERT_FALSE(d["events"].empty());
    const std::string first = d["events"][0]["details"];
    EXPECT_NE(first.find(" vm sshd[4000]: Failed password for invalid user admin"),
              std::string::npos)
        << first;
  }
}

TEST(AuthCollector, TrustedJournalFields) {
  auto R = [](std::string comm, std::string exe, std::string unit, int64_t uid) {
    logsource::JournalRecord r;
    r.comm = std::move(comm);
    r.exe = std::move(exe);
    r.unit = std::move(unit);
    r.uid = uid;
    return r;
  };
  struct Case {
    logsource::JournalRecord r;
    bool trusted;
  } cases[] = {
      {R("sshd", "/usr/sbin/sshd", "", 0), true},
      {R("sshd-session", "/usr/lib/openssh/sshd-session", "", 0), true},
      {R("su", "/usr/bin/su", "", 1000), true},  // su runs as its caller
      {R("sudo", "/usr/bin/sudo", "", 1000), true},
      {R("login", "/bin/login", "", 0), true},
      {R("sshd", "", "ssh.service", 0), true},
      {R("", "", "sshd.service", 0), true},
      {R("logger", "/usr/bin/logger", "", 1000), false},
      {R("logger", "/usr/bin/logger", "", 0), false},
      {R("sshd", "/tmp/sshd", "", 1000), false},
      {R("sshd", "/usr/sbin/sshd.evil", "", 1000), false},
      {R("sshd", "", "", 1000), false},
      {R("", "", "ssh.service", 1000), false},
      {R("sshd", "", "", -1), false},  // no user known
      {R("", "/usr/local/bin/sudo", "", 1000), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsTrustedAuthEntry(c.r), c.trusted) << c.r.comm << " " << c.r.exe << " " << c.r.uid;
  }
}

// Every line written since the previous cycle counts, however many harmless ones follow.
TEST(AuthCollector, EveryFailureSinceThePreviousCycleCounts) {
  testing::FixtureTree t;
  baseFiles(t);
  t.Write("/var/log/auth.log", failures(3));
  testing::TempDir no_journal;
  AuthCollector a(30s, {.root = t.root(), .journal_dir = no_journal.path()});
  EXPECT_EQ(testing::Details(a.CollectOnce({}))["failed_logins"], 3);
  std::string harmless;
  for (int i = 0; i < 100; ++i) harmless += "vm CRON[1]: pam_unix(cron:session): session opened\n";
  const std::string log = t.root() + "/var/log/auth.log";
  { std::ofstream(log, std::ios::app) << failures(15) << harmless; }
  auto r = a.CollectOnce({});
  auto d = testing::Details(r);
  EXPECT_EQ(d["failed_logins"], 15);
  EXPECT_EQ(r.ev->severity, ucef::Severity::kHigh);
  EXPECT_EQ(testing::Details(a.CollectOnce({}))["failed_logins"], 0) << "read once";
  // Rotated between two cycles: the rest of the old file, then the new one.
  { std::ofstream(log, std::ios::app) << failures(4); }
  std::filesystem::rename(log, log + ".1");
  t.Write("/var/log/auth.log", failures(2));
  EXPECT_EQ(testing::Details(a.CollectOnce({}))["failed_logins"], 6);
  // A thousand at once: all counted, fifty listed, the rest said.
  { std::ofstream(log, std::ios::app) << failures(1000); }
  d = testing::Details(a.CollectOnce({}));
  EXPECT_EQ(d["failed_logins"], 1000);
  EXPECT_EQ(d["events"].size(), AuthCollector::kMaxListed);
  EXPECT_EQ(d["failed_logins_truncated"], 1000 - AuthCollector::kMaxListed);
}

// In the journal: forged lines raise nothing, and real failures followed by a hundred other
// entries are all counted, read from the saved cursor.
TEST(AuthCollector, TheJournalIsReadFromItsCursorAndOnlyTheRealProgramsCount) {
  if (::access(testing::kJournalRemote, X_OK) != 0) GTEST_SKIP() << "no systemd-journal-remote";
  testing::TempDir journal;
  std::vector<testing::JournalEntry> forged;
  for (int i = 0; i < 12; ++i)
    forged.push_back(testing::LoggerSshdEntry("Failed password for root from 1.2.3.4"));
  ASSERT_TRUE(testing::WriteJournal(journal.path(), forged, "a.journal", 1us));
  testing::FixtureTree t;
  baseFiles(t);
  AuthCollector a(30s, {.root = t.root(), .journal_dir = journal.path()});
  auto r = a.CollectOnce({});
  EXPECT_EQ(testing::Details(r)["failed_logins"], 0);
  EXPECT_EQ(r.ev->severity, ucef::Severity::kInfo);

  std::vector<testing::JournalEntry> later;
  for (int i = 0; i < 15; ++i)
    later.push_back(testing::RealSshdEntry("Failed password for root from x", i));
  for (int i = 0; i < 100; ++i)
    later.push_back(testing::RealSshdEntry("Accepted publickey for alice", i));
  ASSERT_TRUE(testing::WriteJournal(journal.path(), later, "b.journal", 1us));
  r = a.CollectOnce({});
  EXPECT_EQ(testing::Details(r)["failed_logins"], 15) << r.ev->summary;
  EXPECT_EQ(r.ev->severity, ucef::Severity::kHigh);
  EXPECT_EQ(testing::Details(a.CollectOnce({}))["failed_logins"], 0) << "read once";
}

// A real useradd against the fixture's account files: one new account, reported once.
TEST(AuthCollector, ANewAccountIsReportedOnce) {
  testing::FixtureTree t;
  baseFiles(t);
  t.Write("/etc/group", "root:x:0:\n");
  t.Write("/etc/shadow", "root:*:19000:0:99999:7:::\n");
  t.Write("/etc/gshadow", "root:*::\n");
  testing::TempDir no_journal;
  AuthCollector a(30s, {.root = t.root(), .journal_dir = no_journal.path()});
  EXPECT_FALSE(testing::Details(a.CollectOnce({})).contains("new_accounts"));

  if (::geteuid() != 0) GTEST_SKIP() << "useradd needs root";
  cmdutil::Options o;
  o.timeout = 10s;
  auto added = cmdutil::CommandContext(
      {}, {"/usr/sbin/useradd", "--prefix", t.root(), "-M", "-N", "-g", "0", "mallory"}, o);
  ASSERT_TRUE(added && added->Success()) << (added ? added->err : added.error().Message());

  auto r = a.CollectOnce({});
  auto d = testing::Details(r);
  EXPECT_EQ(d["new_accounts"], nlohmann::json::array({"mallory"}));
  EXPECT_EQ(r.ev->severity, ucef::Severity::kHigh);
  EXPECT_EQ(r.ev->summary, "Auth HIGH: brute-force=false, new accounts=[mallory]");
  ASSERT_EQ(d["events"].size(), 1u);
  EXPECT_EQ(d["events"][0],
            nlohmann::json({{"type", "new_account"},
                            {"user", "mallory"},
                            {"details", "nouveau compte détecté dans /etc/passwd"}}));
  EXPECT_FALSE(testing::Details(a.CollectOnce({})).contains("new_accounts"));
}

TEST(AuthCollector, SudoersAndKeyFiles) {
  testing::FixtureTree t;
  baseFiles(t);
  t.Write("/home/alice/.ssh/authorized_keys", "ssh-ed25519 AAAA alice\n");
  t.Write("/home/bob/.ssh/authorized_keys", "ssh-ed25519 AAAA bob\n");
  t.Write("/home/carol/.ssh/authorized_keys/keep", "a directory of that name\n");
  t.Write("/root/.ssh/authorized_keys", "ssh-ed25519 AAAA root\n");
  t.Write("/elsewhere/.ssh/authorized_keys", "behind a link\n");
  std::filesystem::create_directory_symlink(t.root() + "/elsewhere", t.root() + "/home/dave");
  age(t.root(), "/home/alice/.ssh/authorized_keys", 6min);
  age(t.root(), "/home/bob/.ssh/authorized_keys", 2min);
  age(t.root(), "/root/.ssh/authorized_keys", 1h);
  testing::TempDir no_journal;
  AuthCollector a(30s, {.root = t.root(), .journal_dir = no_journal.path()});

  auto r = a.CollectOnce({});
  auto d = testing::Details(r);
  EXPECT_EQ(d["ssh_key_changes"], nlohmann::json::array({"/home/bob/.ssh/authorized_keys"}));
  EXPECT_FALSE(d.contains("sudo_changes"));
  EXPECT_EQ(r.ev->severity, ucef::Severity::kCritical);
  EXPECT_EQ(r.ev->summary,
            "Auth CRITICAL: privilege/SSH key change detected (0 sudo changes, 1 SSH key changes)");
  const std::string key_details = d["events"][0]["details"];
  EXPECT_TRUE(key_details.starts_with("/home/bob/.ssh/authorized_keys modified at 20"))
      << key_details;

  // The sudo policy touched, and an account added by hand, in one cycle: CRITICAL, both listed.
  age(t.root(), "/home/bob/.ssh/authorized_keys", 10min);
  age(t.root(), "/etc/sudoers", 0s);
  t.Write("/etc/passwd",
          "root:x:0:0:root:/root:/bin/bash\nalice:x:1000:1000::/home/alice:/bin/sh\n"
          "eve:x:0:0::/root:/bin/sh\n");
  r = a.CollectOnce({});
  d = testing::Details(r);
  ASSERT_EQ(d["sudo_changes"].size(), 1u);
  EXPECT_TRUE(d["sudo_changes"][0].get<std::string>().starts_with("/etc/sudoers modified at 20"));
  EXPECT_EQ(d["new_accounts"], nlohmann::json::array({"eve"}));
  EXPECT_FALSE(d.contains("ssh_key_changes"));
  EXPECT_EQ(r.ev->severity, ucef::Severity::kCritical);
  EXPECT_EQ(r.ev->summary,
            "Auth CRITICAL: privilege/SSH key change detected (1 sudo changes, 0 SSH key changes)");
  ASSERT_EQ(d["events"].size(), 2u);
  EXPECT_EQ(d["events"][0]["type"], "new_account");
  EXPECT_EQ(d["events"][1]["details"], "/etc/sudoers mtime changed");

  // Reported once.
  r = a.CollectOnce({});
  EXPECT_EQ(r.ev->severity, ucef::Severity::kInfo);
  EXPECT_FALSE(testing::Details(r).contains("sudo_changes"));
}

TEST(AuthCollector, PasswdNames) {
  EXPECT_EQ(ParsePasswdUsers("root:x:0:0::/root:/bin/sh\n  # x:y\n:x:1:\nnocolon\n bob:x:1:1\n"),
            (std::set<std::string>{"root", "bob"}));
}

}  // namespace
}  // namespace kesti::collectors
