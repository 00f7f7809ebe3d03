#include "collectors/host/auth.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "base/files.h"
#include "base/text.h"
#include "logger/logger.h"
#include "logsource/journal.h"
#include "logsource/tail.h"

namespace kesti::collectors {

namespace {

constexpr size_t kMaxPasswd = 16 << 20;
constexpr size_t kDetailsMax = 200;
constexpr auto kKeyWindow = std::chrono::seconds(300);
constexpr const char* kFailedPhrases[] = {"failed password", "authentication failure",
                                          "invalid user"};
// The journal's authentication entries: the auth and authpriv facilities, and the programs that
// log logins and privilege changes.
const logsource::JournalFilter kAuthEntries = {.facilities = {4, 10},
                                               .identifiers = {"sshd", "sudo", "login", "su"}};

base::Time mtimeOf(const struct stat& st) {
  return base::Time(std::chrono::seconds(st.st_mtim.tv_sec) +
                    std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

ucef::Json authEvent(std::string_view type, std::string user, std::string details) {
  auto j = ucef::Json::MakeRecord();
  j.Add("type", type);
  if (!user.empty()) j.Add("user", std::move(user));
  if (!details.empty()) j.Add("details", std::move(details));
  return j;
}

}  // namespace

std::set<std::string> ParsePasswdUsers(std::string_view text) {
  std::set<std::string> users;
  for (std::string_view line : base::SplitTrimmed(text, '\n')) {
    if (line.starts_with('#')) continue;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) continue;
    users.emplace(line.substr(0, colon));
  }
  return users;
}

bool IsFailedLoginLine(std::string_view line) {
  const std::string lower = base::ToLower(line);
  return std::any_of(std::begin(kFailedPhrases), std::end(kFailedPhrases),
                     [&](const char* p) { return lower.find(p) != std::string::npos; });
}

AuthCollector::AuthCollector(base::Duration interval) : AuthCollector(interval, Options{}) {}

bool IsTrustedAuthEntry(const logsource::JournalRecord& r) {
  static constexpr std::string_view kPrograms[] = {"sshd", "sshd-session", "su", "sudo", "login"};
  static constexpr std::string_view kSystemDirs[] = {"/usr/sbin/", "/usr/bin/", "/sbin/", "/bin/",
                                                     "/usr/lib/openssh/"};
  auto program = [](std::string_view name) {
    return std::find(std::begin(kPrograms), std::end(kPrograms), name) != std::end(kPrograms);
  };
  // su and sudo run as whoever called them: their executable says who they are.
  if (const size_t slash = r.exe.rfind('/'); slash != std::string::npos) {
    const std::string_view exe = r.exe, dir = exe.substr(0, slash + 1);
    if (program(exe.substr(slash + 1)) &&
        std::find(std::begin(kSystemDirs), std::end(kSystemDirs), dir) != std::end(kSystemDirs)) {
      return true;
    }
  }
  if (r.uid != 0) return false;
  std::string unit = r.unit;
  if (unit.ends_with(".service")) unit.resize(unit.size() - std::string_view(".service").size());
  return program(r.comm) || unit == "ssh" || program(unit);
}

namespace {
constexpr logsource::FollowedFile::Limits kAuthLogLimits{.max_line = 64 * 1024};
}  // namespace

AuthCollector::AuthCollector(base::Duration interval, Options options)
    : TickCollector(interval),
      opt_(std::move(options)),
      auth_log_(path("/var/log/auth.log"), kAuthLogLimits),
      secure_log_(path("/var/log/secure"), kAuthLogLimits) {
  struct stat st;
  if (::stat(path("/etc/sudoers").c_str(), &st) == 0) sudoers_mtime_ = mtimeOf(st);
  known_users_ = readUsers();
}

std::string AuthCollector::path(std::string_view p) const {
  return opt_.root.empty() || opt_.root == "/" ? std::string(p) : base::JoinPath(opt_.root, p);
}

std::set<std::string> AuthCollector::readUsers() const {
  auto text = base::ReadFileLimited(path("/etc/passwd"), kMaxPasswd);
  return text ? ParsePasswdUsers(*text) : std::set<std::string>{};
}

// Depth first, entries in name order, links never followed.
void AuthCollector::walkKeys(const std::string& shown, int depth, size_t& seen, base::Time cutoff,
                             std::vector<KeyFile>& found) const {
  const std::string dir = path(shown);
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    if (seen >= kMaxWalkEntries) return;
    ++seen;
    const std::string p = shown + "/" + n;
    struct stat st;
    if (::lstat(path(p).c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      if (depth < kMaxDepth) walkKeys(p, depth + 1, seen, cutoff, found);
    } else if (n == "authorized_keys" && mtimeOf(st) > cutoff) {
      found.push_back({p, mtimeOf(st)});
    }
  }
}

std::vector<std::string> AuthCollector::newLines(std::string& source) {
  std::lock_guard lock(read_mu_);
  std::vector<std::string> lines;
  auto add = [&](std::string_view line) { lines.emplace_back(line); };
  if (auth_log_.Read(add)) {
    source = "/var/log/auth.log";
  } else if (secure_log_.Read(add)) {
    source = "/var/log/secure";
  } else if (auto j = logsource::Journal::Open(opt_.journal_dir)) {
    auto usage = (*j)->Usage();
    if (usage && *usage > 0) {
      source = "journal";
      if (auto entries = (*j)->Since(cursor_, kAuthEntries, kTailLines, kMaxEntries)) {
        for (auto& e : *entries) {
          if (IsTrustedAuthEntry(e)) lines.push_back(std::move(e.line));
        }
      }
    }
  }
  // The first reading is the window of the latest lines; later ones are whole.
  if (first_reading_ && lines.size() > kTailLines) {
    lines.erase(lines.begin(), lines.end() - kTailLines);
  }
  first_reading_ = false;
  return lines;
}

collector::result AuthCollector::CollectOnce(const ucef::HostInfo& host, std::stop_token) {
  // Failed logins, from the log file or else the journal.
  std::string source;
  const std::vector<std::string> lines = newLines(source);
  SetSource(source.empty() ? "no authentication log" : source);
  int failed = 0;
  auto events = ucef::Json::MakeArray();
  bool any_event = false;
  for (const auto& line : lines) {
    if (!IsFailedLoginLine(line)) continue;
    ++failed;
    any_event = true;
    if (static_cast<size_t>(failed) > kMaxListed) continue;
    events.Push(authEvent("failed_login", "", std::string(base::CutUTF8(line, kDetailsMax))));
  }
  const bool brute_force = failed > 10;

  std::vector<std::string> new_accounts, sudo_changes, key_changes;
  {
    std::lock_guard lock(mu_);
    for (const auto& user : readUsers()) {
      if (!known_users_.insert(user).second) continue;
      new_accounts.push_back(user);
      events.Push(authEvent("new_account", user, "nouveau compte détecté dans /etc/passwd"));
      any_event = true;
    }
    struct stat st;
    if (::stat(path("/etc/sudoers").c_str(), &st) == 0 && mtimeOf(st) > sudoers_mtime_) {
      sudoers_mtime_ = mtimeOf(st);
      sudo_changes.push_back("/etc/sudoers modified at " +
                             base::FormatRFC3339Local(sudoers_mtime_));
      events.Push(authEvent("sudo_change", "", "/etc/sudoers mtime changed"));
      any_event = true;
    }
    const base::Time cutoff = std::chrono::system_clock::now() - kKeyWindow;
    std::vector<KeyFile> found;
    size_t seen = 0;
    walkKeys("/home", 1, seen, cutoff, found);
    if (seen >= kMaxWalkEntries && !walk_cut_said_) {
      walk_cut_said_ = true;
      logger::Printf("[auth] /home holds more than {} entries: the key-file walk stops there",
                     kMaxWalkEntries);
    }
    const char* root_keys = "/root/.ssh/authorized_keys";
    if (::lstat(path(root_keys).c_str(), &st) == 0 && !S_ISDIR(st.st_mode) &&
        mtimeOf(st) > cutoff) {
      found.push_back({root_keys, mtimeOf(st)});
    }
    for (auto& k : found) {
      events.Push(
          authEvent("ssh_key_change", "",
                    fmt::format("{} modified at {}", k.path, base::FormatRFC3339Local(k.mtime))));
      key_changes.push_back(std::move(k.path));
      any_event = true;
    }
  }

  ucef::Severity severity;
  std::string summary;
  if (!sudo_changes.empty() || !key_changes.empty()) {
    severity = ucef::Severity::kCritical;
    summary = fmt::format(
        "Auth CRITICAL: privilege/SSH key change detected ({} sudo changes, {} SSH key changes)",
        sudo_changes.size(), key_changes.size());
  } else if (!new_accounts.empty() || brute_force) {
    severity = ucef::Severity::kHigh;
    summary = fmt::format("Auth HIGH: brute-force={}, new accounts={}", base::BoolText(brute_force),
                          base::List(new_accounts));
  } else if (failed > 5) {
    severity = ucef::Severity::kMedium;
    summary = fmt::format("Auth: {} failed logins (possible brute force)", failed);
  } else {
    severity = ucef::Severity::kInfo;
    summary = fmt::format("Auth: {} échec(s) de connexion sur la fenêtre — RAS", failed);
  }

  auto d = ucef::Json::MakeRecord();
  d.Add("failed_logins", failed);
  if (static_cast<size_t>(failed) > kMaxListed) {
    d.Add("failed_logins_truncated", static_cast<int64_t>(failed - kMaxListed));
  }
  if (!new_accounts.empty()) d.Add("new_accounts", new_accounts);
  if (!sudo_changes.empty()) d.Add("sudo_changes", sudo_changes);
  if (!key_changes.empty()) d.Add("ssh_key_changes", key_changes);
  d.Add("brute_force_detected", brute_force);
  if (any_event) d.Add("events", std::move(events));
  if (!source.empty()) d.Add("log_source", source);
  auto ev = ucef::NewEvent(ucef::EventType::kSecurity, severity, std::move(summary), host);
  ev->anomaly_category = ucef::AnomalyCategory::kBehavioral;
  ev->details = std::move(d);
  return {ev, std::nullopt};
}

}  // namespace kesti::collectors
