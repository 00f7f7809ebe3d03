#include "collectors/host/auth.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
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

base::Time AuthLineTime(std::string_view line, base::Time now) {
  if (line.size() >= 19 && line[4] == '-' && line[10] == 'T') {
    std::string stamp(line.substr(0, line.find(' ')));
    // The journal's rendering: "+hhmm" for "+hh:mm".
    if (stamp.size() > 5 && (stamp[stamp.size() - 5] == '+' || stamp[stamp.size() - 5] == '-') &&
        stamp.find(':', stamp.size() - 5) == std::string::npos) {
      stamp.insert(stamp.size() - 2, ":");
    }
    auto t = base::ParseRFC3339(stamp);
    return t ? *t : base::Time{};
  }
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  if (line.size() < 15 || line[3] != ' ' || line[6] != ' ' || line[9] != ':' || line[12] != ':') {
    return {};
  }
  const auto month = std::find(std::begin(kMonths), std::end(kMonths), line.substr(0, 3));
  if (month == std::end(kMonths)) return {};
  auto number = [&](size_t at, size_t n) {
    int v = 0;
    for (size_t i = at; i < at + n; ++i) {
      const char c = line[i];
      if (c == ' ' && i == at) continue;
      if (c < '0' || c > '9') return -1;
      v = v * 10 + (c - '0');
    }
    return v;
  };
  const int day = number(4, 2), hour = number(7, 2), minute = number(10, 2), second = number(13, 2);
  if (day < 1 || day > 31 || hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 ||
      second > 60) {
    return {};
  }
  const time_t now_t = std::chrono::system_clock::to_time_t(now);
  tm local{};
  ::localtime_r(&now_t, &local);
  for (int year = local.tm_year; year >= local.tm_year - 1; --year) {
    tm t{};
    t.tm_year = year;
    t.tm_mon = static_cast<int>(month - std::begin(kMonths));
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    t.tm_isdst = -1;
    const time_t at = std::mktime(&t);
    if (at == -1) return {};
    if (at <= now_t + 86400) return std::chrono::system_clock::from_time_t(at);
  }
  return {};
}

namespace {

// The word after marker in text, up to a space, ";" or the end; "" when marker is absent.
std::string wordAfter(std::string_view text, std::string_view marker) {
  const size_t at = text.find(marker);
  if (at == std::string_view::npos) return "";
  std::string_view rest = text.substr(at + marker.size());
  return std::string(rest.substr(0, rest.find_first_of(" ;")));
}

}  // namespace

AuthLine ParseAuthLine(std::string_view line, base::Time now) {
  AuthLine a;
  a.at = AuthLineTime(line, now);
  a.failed = IsFailedLoginLine(line);
  a.accepted = !a.failed && line.find(": Accepted ") != std::string_view::npos;
  if (!a.failed && !a.accepted) return a;
  // sshd: "... for [invalid user] <user> from <address> port ...", "Invalid user <user> from
  // <address>"; PAM: "... rhost=<address> user=<user>".
  a.address = wordAfter(line, " from ");
  if (a.address.empty()) a.address = wordAfter(line, "rhost=");
  a.user = wordAfter(line, "invalid user ");
  if (a.user.empty()) a.user = wordAfter(line, "Invalid user ");
  if (a.user.empty()) a.user = wordAfter(line, " user=");
  if (a.user.empty()) a.user = wordAfter(line, " for ");
  if (a.user == "from") a.user.clear();  // "Invalid user  from": an empty name
  return a;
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
  const base::Time now = std::chrono::system_clock::now();
  int failed = 0;
  auto events = ucef::Json::MakeArray();
  bool any_event = false;
  std::vector<Failure> fresh, logins;
  for (const auto& line : lines) {
    AuthLine a = ParseAuthLine(line, now);
    // A line without a time stamp is taken as written now.
    const base::Time at = a.at == base::Time{} ? now : a.at;
    if (a.accepted) {
      if (!a.address.empty()) logins.push_back({at, std::move(a.address), std::move(a.user)});
      continue;
    }
    if (!a.failed) continue;
    ++failed;
    any_event = true;
    fresh.push_back({at, std::move(a.address), std::move(a.user)});
    if (static_cast<size_t>(failed) > kMaxListed) continue;
    events.Push(authEvent("failed_login", "", std::string(base::CutUTF8(line, kDetailsMax))));
  }

  std::vector<std::string> new_accounts, sudo_changes, key_changes;
  int window_failed = 0;
  // The addresses of the window's failures, the most failing first, with their accounts.
  struct Source {
    std::string address;
    int failures = 0;
    std::set<std::string> users;
  };
  std::vector<Source> sources;
  auto logins_after = ucef::Json::MakeArray();
  int64_t logins_after_cut = 0;
  std::vector<std::string> subjects;
  std::string login_summary;
  {
    std::lock_guard lock(mu_);
    for (auto& f : fresh) failures_.push_back(std::move(f));
    std::sort(failures_.begin(), failures_.end(),
              [](const Failure& a, const Failure& b) { return a.at < b.at; });
    while (!failures_.empty() && (failures_.front().at <= now - kLoginAfterWindow ||
                                  failures_.size() > kMaxFailuresKept)) {
      failures_.pop_front();
    }
    std::map<std::string, Source> by_address;
    for (const auto& f : failures_) {
      if (f.at <= now - kFailureWindow) continue;
      ++window_failed;
      auto& src = by_address[f.address];
      src.address = f.address;
      ++src.failures;
      if (!f.user.empty() && src.users.size() < kMaxListed) src.users.insert(f.user);
    }
    for (auto& [address, src] : by_address) sources.push_back(std::move(src));
    std::sort(sources.begin(), sources.end(),
              [](const Source& a, const Source& b) { return a.failures > b.failures; });
    if (sources.size() > kMaxSources) sources.resize(kMaxSources);
    // A login from an address that failed more than ten times in the five minutes before it.
    for (const auto& login : logins) {
      const auto n = std::count_if(failures_.begin(), failures_.end(), [&](const Failure& f) {
        return f.address == login.address && f.at <= login.at &&
               f.at > login.at - kLoginAfterWindow;
      });
      if (n < kBruteForceMin) continue;
      if (logins_after.Size() >= kMaxListed) {
        ++logins_after_cut;
        continue;
      }
      logins_after.Push(ucef::Json::MakeRecord()
                            .Add("user", login.user)
                            .Add("address", login.address)
                            .Add("failures_before", static_cast<int64_t>(n))
                            .Add("at", base::FormatRFC3339Local(login.at)));
      events.Push(authEvent(
          "login_after_brute_force", login.user,
          fmt::format("connexion réussie depuis {} après {} échec(s)", login.address, n)));
      subjects.push_back("login\x1f" + login.user + "\x1f" + login.address);
      if (login_summary.empty()) {
        login_summary = fmt::format(
            "Auth HIGH: connexion réussie de {} depuis {} après {} échec(s) (force brute)",
            login.user.empty() ? "?" : login.user, login.address, n);
      }
      any_event = true;
    }
    for (const auto& user : readUsers()) {
      if (!known_users_.insert(user).second) continue;
      new_accounts.push_back(user);
      subjects.push_back("account\x1f" + user);
      events.Push(authEvent("new_account", user, "nouveau compte détecté dans /etc/passwd"));
      any_event = true;
    }
    struct stat st;
    if (::stat(path("/etc/sudoers").c_str(), &st) == 0 && mtimeOf(st) > sudoers_mtime_) {
      sudoers_mtime_ = mtimeOf(st);
      sudo_changes.push_back("/etc/sudoers modified at " +
                             base::FormatRFC3339Local(sudoers_mtime_));
      subjects.push_back("sudoers\x1f" + sudo_changes.back());
      events.Push(authEvent("sudo_change", "", "/etc/sudoers mtime changed"));
      any_event = true;
    }
    const base::Time cutoff = now - kKeyWindow;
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
      subjects.push_back("key\x1f" + k.path);
      key_changes.push_back(std::move(k.path));
      any_event = true;
    }
  }
  // A brute force is the window's failures, some of them new: old lines read again, or a burst
  // that ended before the window, are none.
  const bool brute_force = window_failed >= kBruteForceMin && failed > 0;
  const bool failing = window_failed > 5 && failed > 0;
  if (brute_force || failing) {
    for (const auto& src : sources) {
      subjects.push_back((brute_force ? "brute_force\x1f" : "failures\x1f") + src.address);
    }
  }

  ucef::Severity severity;
  std::string summary;
  if (!sudo_changes.empty() || !key_changes.empty()) {
    severity = ucef::Severity::kCritical;
    summary = fmt::format(
        "Auth CRITICAL: privilege/SSH key change detected ({} sudo changes, {} SSH key changes)",
        sudo_changes.size(), key_changes.size());
  } else if (!login_summary.empty()) {
    severity = ucef::Severity::kHigh;
    summary = std::move(login_summary);
  } else if (!new_accounts.empty() || brute_force) {
    severity = ucef::Severity::kHigh;
    summary = fmt::format("Auth HIGH: brute-force={}, new accounts={}", base::BoolText(brute_force),
                          base::List(new_accounts));
  } else if (failing) {
    severity = ucef::Severity::kMedium;
    summary = fmt::format("Auth: {} failed logins (possible brute force)", window_failed);
  } else {
    severity = ucef::Severity::kInfo;
    summary = fmt::format("Auth: {} échec(s) de connexion sur la fenêtre — RAS", failed);
  }

  auto d = ucef::Json::MakeRecord();
  d.Add("failed_logins", failed);
  if (static_cast<size_t>(failed) > kMaxListed) {
    d.Add("failed_logins_truncated", static_cast<int64_t>(failed - kMaxListed));
  }
  d.Add("failed_logins_last_minute", window_failed);
  if (!new_accounts.empty()) d.Add("new_accounts", new_accounts);
  if (!sudo_changes.empty()) d.Add("sudo_changes", sudo_changes);
  if (!key_changes.empty()) d.Add("ssh_key_changes", key_changes);
  d.Add("brute_force_detected", brute_force);
  if ((brute_force || failing) && !sources.empty()) {
    auto list = ucef::Json::MakeArray();
    for (const auto& src : sources) {
      list.Push(ucef::Json::MakeRecord()
                    .Add("address", src.address)
                    .Add("failures", src.failures)
                    .Add("accounts", std::vector<std::string>(src.users.begin(), src.users.end())));
    }
    d.Add("brute_force_sources", std::move(list));
  }
  if (logins_after.Size() > 0) d.Add("logins_after_brute_force", std::move(logins_after));
  if (logins_after_cut > 0) d.Add("logins_after_brute_force_truncated", logins_after_cut);
  if (any_event) d.Add("events", std::move(events));
  if (!source.empty()) d.Add("log_source", source);
  auto ev = ucef::NewEvent(ucef::EventType::kSecurity, severity, std::move(summary), host);
  ev->anomaly_category = ucef::AnomalyCategory::kBehavioral;
  ev->details = std::move(d);
  ev->subjects = std::move(subjects);
  return {ev, std::nullopt};
}

}  // namespace kesti::collectors
