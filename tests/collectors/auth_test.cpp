#include "collectors/host/auth.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "event_view.h"
#include "fixture.h"
#include "journal_fixture.h"
#include "testutil.h"

namespace kesti::collectors {
namespace {

using namespace std::chrono_literals;

std::string failures(int n, std::string_view phrase = "Failed password") {
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += "2026-12-17T10:00:0" + std::to_string(i % 10) + " vm sshd[40" + std::to_string(i) +
           "]: " + std::string(phrase) + " for root from 203.0.113.5 port 22 ssh2\n";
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
      entries.push_back({.identifier = "sshd",
                         .message = "Failed password for invalid user admin from 203.0.113.5",
                         .priority = 5,
                         .facility = 10,
                         .pid = 4000 + i});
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
