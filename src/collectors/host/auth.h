// "auth": the host's authentication surface, one event per cycle. Failed logins among the latest
// 100 lines of the authentication log (auth.log, else secure, read from the end; without either
// the journal's authentication entries), more than ten of them a brute force; accounts that
// appeared in the account database since the start; a changed sudo policy file; SSH authorised-key
// files changed in the last five minutes. It reads files and the journal only.
#pragma once

#include <cstddef>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "collector/collector.h"

namespace kesti::collectors {

// The account names of a passwd text: the part before the first ":" of each line that is not
// empty or a comment.
std::set<std::string> ParsePasswdUsers(std::string_view text);
// Whether a log line tells of a failed login ("failed password", "authentication failure" or
// "invalid user", in any letter case).
bool IsFailedLoginLine(std::string_view line);

class AuthCollector : public collector::TickCollector {
 public:
  static constexpr size_t kTailLines = 100;
  static constexpr int kMaxDepth = 8;               // of the walk under /home
  static constexpr size_t kMaxWalkEntries = 20000;  // entries the walk looks at per cycle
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

  const Options opt_;
  std::mutex mu_;  // guards sudoers_mtime_, known_users_, walk_cut_said_
  base::Time sudoers_mtime_{};
  std::set<std::string> known_users_;
  bool walk_cut_said_ = false;
};

}  // namespace kesti::collectors
