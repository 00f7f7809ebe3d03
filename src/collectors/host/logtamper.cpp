#include "collectors/host/logtamper.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>

#include "base/files.h"
#include "base/text.h"
#include "cmdutil/cmdutil.h"
#include "logger/logger.h"
#include "logsource/journal.h"

namespace kesti::collectors {

namespace {

using namespace std::chrono_literals;

constexpr const char* kLogClearPatterns[] = {"> /var/log",     "shred.*log",         "wevtutil cl",
                                             "Clear-EventLog", "journalctl.*vacuum", "log erase"};
// Shell history cleared or turned off (T1070.003), as a command line passes it to a shell.
constexpr const char* kHistoryOffPatterns[] = {"history -c", "unset histfile", "histfile=/dev/null",
                                               "histsize=0", "histfilesize=0", "set +o history"};
constexpr auto kCommandTimeout = 5s;
// A rotated copy counts when it changed after the previous look at the file, give or take the
// coarseness of the kernel's file times.
constexpr auto kCopySlack = 100ms;

base::Time ctimeOf(const struct stat& st) {
  return base::Time(std::chrono::seconds(st.st_ctim.tv_sec) +
                    std::chrono::nanoseconds(st.st_ctim.tv_nsec));
}

}  // namespace

namespace {

// MatchGlob on text and pattern both already in lower case.
bool matchLowered(std::string_view t, std::string_view p) {
  size_t from = 0, at = 0;
  for (;;) {
    const size_t sep = p.find(".*", from);
    std::string_view piece = p.substr(from, sep == std::string_view::npos ? sep : sep - from);
    if (!piece.empty()) {
      const size_t found = t.find(piece, at);
      if (found == std::string_view::npos) return false;
      at = found + piece.size();
    }
    if (sep == std::string_view::npos) return true;
    from = sep + 2;
  }
}

}  // namespace

bool MatchGlob(std::string_view text, std::string_view pattern) {
  return matchLowered(base::ToLower(text), base::ToLower(pattern));
}

namespace {

// The patterns on text already in lower case (the patterns are lowered once for the process).
const char* logClearPatternOfLowered(std::string_view t) {
  static const auto* lowered = [] {
    auto* out = new std::vector<std::string>;
    for (const char* p : kLogClearPatterns) out->push_back(base::ToLower(p));
    return out;
  }();
  for (size_t i = 0; i < lowered->size(); ++i) {
    if (matchLowered(t, (*lowered)[i])) return kLogClearPatterns[i];
  }
  return nullptr;
}

bool historyOffLowered(std::string_view t) {
  return std::any_of(std::begin(kHistoryOffPatterns), std::end(kHistoryOffPatterns),
                     [&](const char* p) { return t.find(p) != std::string_view::npos; });
}

}  // namespace

// Every process-list line passes here.
const char* LogClearPatternOf(std::string_view text) {
  return logClearPatternOfLowered(base::ToLower(text));
}

std::vector<std::string> LogTamperCollector::DefaultFiles() {
  return {"/var/log/syslog",
          "/var/log/auth.log",
          "/var/log/kern.log",
          "/var/log/messages",
          "/var/log/secure",
          "/var/log/audit/audit.log",
          "/var/log/kesti/kesti-agent.log"};
}

LogTamperCollector::LogTamperCollector(base::Duration interval)
    : LogTamperCollector(interval, Options{}) {}

LogTamperCollector::LogTamperCollector(base::Duration interval, Options options)
    : TickCollector(interval),
      opt_(std::move(options)),
      lines_(kKinds, kMaxProcLines, kMaxLine, opt_.self, opt_.ps) {}

LogTamperCollector& LogTamperCollector::WithSource(
    const std::shared_ptr<kernel::ProcessSource>& source) {
  if (lines_.Subscribe(source,
                       std::static_pointer_cast<LogTamperCollector>(weak_from_this().lock()),
                       &LogTamperCollector::onNotices)) {
    SetSource("process source, ps, journal");
  }
  return *this;
}

void LogTamperCollector::onNotices(const std::vector<kernel::ProcessNotice>& notices) {
  for (const auto& n : notices) {
    if (!lines_.Foreign(n)) continue;
    // Every exec passes here: its command line is lowered once for both kinds of pattern.
    const std::string lowered =
        base::ToLower(n.argv.empty() ? n.exe : fmt::format("{}", fmt::join(n.argv, " ")));
    const bool history = historyOffLowered(lowered);
    const bool clears = logClearPatternOfLowered(lowered) != nullptr;
    if (!history && !clears) continue;
    const std::string line = ExecLines::Line(n);
    if (history) lines_.Hold(n.pid, kHistory, line);
    if (clears) lines_.Hold(n.pid, kClear, line);
  }
}

std::string LogTamperCollector::path(std::string_view p) const {
  return opt_.root.empty() || opt_.root == "/" ? std::string(p) : base::JoinPath(opt_.root, p);
}

void LogTamperCollector::Begin(const ucef::HostInfo&, collector::EventSink&) { SeedBaselines(); }

void LogTamperCollector::SeedBaselines() {
  std::lock_guard lock(mu_);
  const base::Time now = std::chrono::system_clock::now();
  for (const auto& f : opt_.files) {
    struct stat st;
    if (baselines_.contains(f) || ::stat(path(f).c_str(), &st) != 0) continue;
    baselines_[f] = {st.st_size, st.st_dev, st.st_ino, now};
  }
}

// The file the baseline described now lives under another name in the same directory (a
// rotation by rename: "syslog.1", "syslog-20240501").
bool LogTamperCollector::rotatedAway(const std::string& file, const Baseline& b) const {
  const std::string real = path(file);
  struct stat st;
  if (::stat((real + ".1").c_str(), &st) == 0 && st.st_dev == b.dev && st.st_ino == b.ino) {
    return true;
  }
  DIR* d = ::opendir(base::DirName(real).c_str());
  if (!d) return false;
  bool found = false;
  while (dirent* e = ::readdir(d)) {
    if (e->d_ino == b.ino) {
      found = ::fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == b.dev &&
              st.st_ino == b.ino;
      if (found) break;
    }
  }
  ::closedir(d);
  return found;
}

// The file was cut after its content was copied to a rotated sibling ("syslog.1", "syslog.1.gz",
// "syslog-20240501") that changed since the previous look: a rotation by copy and truncate.
bool LogTamperCollector::copiedAway(const std::string& file, const Baseline& b) const {
  const std::string real = path(file);
  const std::string name = base::BaseName(real);
  DIR* d = ::opendir(base::DirName(real).c_str());
  if (!d) return false;
  bool found = false;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n.size() <= name.size() || !n.starts_with(name) ||
        (n[name.size()] != '.' && n[name.size()] != '-')) {
      continue;
    }
    struct stat st;
    if (::fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
        st.st_ino != b.ino && ctimeOf(st) + kCopySlack >= b.checked) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

bool LogTamperCollector::journalCleared(std::stop_token token) {
  bool empty = false, known = false;
  if (auto j = logsource::Journal::Open(opt_.journal_dir)) {
    if (auto usage = (*j)->Usage()) {
      known = true;
      empty = *usage == 0;
    }
  }
  if (!known) {
    cmdutil::Options o;
    o.timeout = kCommandTimeout;
    o.search_path = std::string(cmdutil::kSystemPath);
    std::vector<std::string> argv = {opt_.journalctl, "--disk-usage"};
    if (!opt_.journal_dir.empty()) argv.push_back("--directory=" + opt_.journal_dir);
    auto out = cmdutil::CommandContext(token, argv, o);
    if (!out || !out->Success()) return false;
    const std::string text = base::ToLower(out->out);
    empty =
        text.find("take up 0 b") != std::string::npos || text.find("0 bytes") != std::string::npos;
  }
  // An empty journal is a cleared one only where it once held entries: a host without journald
  // has none at all.
  std::lock_guard lock(mu_);
  if (!empty) journal_seen_ = true;
  return empty && journal_seen_;
}

collector::result LogTamperCollector::CollectOnce(const ucef::HostInfo& host,
                                                  std::stop_token token) {
  std::vector<std::string> truncated, deleted;
  {
    std::lock_guard lock(mu_);
    const base::Time now = std::chrono::system_clock::now();
    for (const auto& f : opt_.files) {
      struct stat st;
      auto it = baselines_.find(f);
      if (::stat(path(f).c_str(), &st) != 0) {
        if (it != baselines_.end()) {
          deleted.push_back(f);
          baselines_.erase(it);
        }
        continue;
      }
      const Baseline fresh{st.st_size, st.st_dev, st.st_ino, now};
      if (it == baselines_.end()) {
        baselines_[f] = fresh;
        continue;
      }
      Baseline& b = it->second;
      if (st.st_dev != b.dev || st.st_ino != b.ino) {
        // Another file under the name: rotated, or the one the baseline described is gone.
        if (!rotatedAway(f, b)) deleted.push_back(f);
        b = fresh;
        continue;
      }
      if (st.st_size < b.size) {
        if (copiedAway(f, b)) {
          b = fresh;
          continue;
        }
        truncated.push_back(f);
      } else {
        b.size = st.st_size;
      }
      b.checked = now;
    }
  }
  size_t dropped = 0;
  auto lists = lines_.Take(
      token,
      [](std::string_view line) -> std::optional<size_t> {
        if (LogClearPatternOf(line)) return kClear;
        return std::nullopt;
      },
      dropped);
  if (dropped > 0) {
    logger::Warnf("[logtamper] {} more log-clearing execs since the previous cycle not listed",
                  dropped);
  }
  const std::vector<std::string>& procs = lists[kClear];
  const std::vector<std::string>& history = lists[kHistory];
  const bool journald = journalCleared(token);
  if (truncated.empty() && deleted.empty() && procs.empty() && !journald && history.empty()) {
    return {};
  }

  ucef::Severity severity;
  std::string summary;
  if (!deleted.empty() || journald) {
    severity = ucef::Severity::kCritical;
    summary = fmt::format(
        "CRITICAL: Log tampering — deleted={} truncated={} windows_cleared={} journald_cleared={}",
        deleted.size(), truncated.size(), "false", base::BoolText(journald));
  } else if (!truncated.empty()) {
    severity = ucef::Severity::kHigh;
    summary = fmt::format("Log truncation detected: {}", fmt::join(truncated, ", "));
  } else if (!procs.empty()) {
    severity = ucef::Severity::kHigh;
    summary = fmt::format("Suspicious log-clearing process detected: {}", procs.front());
  } else {
    severity = ucef::Severity::kHigh;
    summary = fmt::format("Historique du shell effacé ou désactivé : {}", history.front());
  }
  auto d = ucef::Json::MakeRecord();
  d.Add("truncated_files", ListOrNull(truncated))
      .Add("deleted_files", ListOrNull(deleted))
      .Add("suspicious_procs", ListOrNull(procs))
      .Add("windows_log_cleared", false)
      .Add("journald_cleared", journald);
  if (!history.empty()) {
    d.Add("history_disabled", history)
        .Add("mitre_technique", "T1070.003")
        .Add("mitre_tactic", "defense_evasion");
  }
  auto ev = ucef::NewEvent(ucef::EventType::kAnomaly, severity, std::move(summary), host);
  ev->anomaly_category = ucef::AnomalyCategory::kBehavioral;
  ev->details = std::move(d);
  for (const auto& f : deleted) ev->subjects.push_back("deleted\x1f" + f);
  for (const auto& f : truncated) ev->subjects.push_back("truncated\x1f" + f);
  for (const auto& p : procs) ev->subjects.push_back("process\x1f" + p);
  for (const auto& h : history) ev->subjects.push_back("history\x1f" + h);
  if (journald) ev->subjects.push_back("journald");
  return {ev, std::nullopt};
}

}  // namespace kesti::collectors
