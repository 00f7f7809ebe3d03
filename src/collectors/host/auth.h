// "auth": the host's authentication surface, one event per cycle. Failed logins written since the
// previous cycle (the first cycle: among the latest 100 lines) in the authentication log (auth.log,
// else secure, followed by inode and offset; without either the journal's authentication entries,
// followed by cursor, and only those the journal shows were sent by sshd, su, sudo or login
// themselves); more than ten failures dated within the last minute, some of them new, are a brute
// force, named by its source addresses and accounts; a successful login from an address that
// failed more than ten times in the five minutes before it is a login after a brute force;
// accounts that appeared in the account database since the start; a changed sudo policy file;
// SSH authorised-key files changed in the last five minutes. It reads files and the journal only.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "collector/collector.h"
#include "logsource/followed.h"
#include "logsource/journal.h"

namespace kesti::collectors {

// The account names of a passwd text: the part before the first ":" of each line that is not
// empty or a comment.
std::set<std::string> ParsePasswdUsers(std::string_view text);
// Whether a log line tells of a failed login ("failed password", "authentication failure" or
// "invalid user", in any letter case).
bool IsFailedLoginLine(std::string_view line);
// Whether the journal shows that an entry was sent by the real sshd, su, sudo or login: its
// executable is that program in a system directory, or its command name or unit is that
// program's and it ran as root. What any user can write (logger -t sshd) is not.
bool IsTrustedAuthEntry(const logsource::JournalRecord& r);

// The time stamp a log line starts with: RFC 3339 (rsyslog's, or the journal's rendering with a
// "+hhmm" offset), or the traditional "Mmm dd hh:mm:ss" in local time, in the year that does not
// put it more than a day after now; zero when it has none.
base::Time AuthLineTime(std::string_view line, base::Time now);

// One line of the authentication log, as far as logins go.
struct AuthLine {
  base::Time at{};            // AuthLineTime, zero when the line has none
  bool failed = false;        // IsFailedLoginLine
  bool accepted = false;      // "Accepted <method> for <user> from <address>"
  std::string user, address;  // "" when the line does not say
};
AuthLine ParseAuthLine(std::string_view line, base::Time now);

class AuthCollector : public collector::TickCollector {
 public:
  static constexpr size_t kTailLines = 100;         // the first cycle's window
  static constexpr size_t kMaxEntries = 20000;      // journal entries a cycle reads; the rest waits
  static constexpr size_t kMaxListed = 50;          // failed logins listed in one event
  static constexpr int kMaxDepth = 8;               // of the walk under /home
  static constexpr size_t kMaxWalkEntries = 20000;  // entries the walk looks at per cycle
  static constexpr auto kFailureWindow = std::chrono::seconds(60);    // of a brute force
  static constexpr auto kLoginAfterWindow = std::chrono::minutes(5);  // failures before a login
  static constexpr int kBruteForceMin = 11;                           // failures in the window
  static constexpr size_t kMaxFailuresKept = 20000;
  static constexpr size_t kMaxSources = 10;  // addresses listed, the most failing first
  struct Options {
    std::string root = "/";     // where /etc, /home, /root and /var/log are read
    std::string journal_dir{};  // "" for the local journal
  };

  // Takes the sudo policy's time and the accounts known at start.
  explicit AuthCollector(base::Duration interval);
  AuthCollector(base::Duration interval, Options options);
  std::string_view Name() const override { return "auth"; }
  collector::result CollectOnce(const ucef::HostInfo& host, std::stop_token token = {}) override;

 private:
  std::string path(std::string_view p) const;
  std::set<std::string> readUsers() const;
  struct KeyFile {
    std::string path;  // as the host names it
    base::Time mtime;
  };
  void walkKeys(const std::string& shown, int depth, size_t& seen, base::Time cutoff,
                std::vector<KeyFile>& found) const;

  // The lines of the authentication log, or the journal's entries, since the previous cycle.
  std::vector<std::string> newLines(std::string& source);

  const Options opt_;
  std::mutex read_mu_;  // guards the followers and the cursor
  logsource::FollowedFile auth_log_, secure_log_;
  bool first_reading_ = true;
  std::string cursor_;
  struct Failure {
    base::Time at;
    std::string address, user;
  };
  std::mutex mu_;                 // guards sudoers_mtime_, known_users_, walk_cut_said_, failures_
  std::deque<Failure> failures_;  // by their time stamps, the last kLoginAfterWindow
  base::Time sudoers_mtime_{};
  std::set<std::string> known_users_;
  bool walk_cut_said_ = false;
};

}  // namespace kesti::collectors
