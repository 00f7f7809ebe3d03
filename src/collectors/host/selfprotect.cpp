#include "collectors/host/selfprotect.h"

#include <fmt/format.h>
#include <string.h>

#include "base/files.h"
#include "base/text.h"
#include "collector/cmdline.h"
#include "logger/logger.h"
#include "sysinfo/sysinfo.h"

namespace kesti::collectors {

namespace {

using namespace std::chrono_literals;

constexpr size_t kMaxLine = 512;

// Kills by name; lower case.
constexpr std::string_view kNameKills[] = {"pkill norva", "pkill kesti-agent", "killall norva",
                                           "killall kesti-agent", "taskkill /im norva"};
// Followed by the agent's PID; lower case.
constexpr std::string_view kPidKills[] = {"kill ", "kill -9 ", "kill -kill ", "taskkill /pid "};
// The service this agent installs, and the other platforms' ones; the last two count only beside
// "norva".
constexpr std::string_view kServiceStops[] = {"sc stop kestiagent", "systemctl stop kesti-agent",
                                              "systemctl stop kestiagent", "launchctl unload",
                                              "stop-service"};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// pattern + pid in text, the PID not followed by another digit.
bool hasPidAfter(std::string_view text, std::string_view pattern, std::string_view pid) {
  const std::string needle = std::string(pattern) + std::string(pid);
  for (size_t at = text.find(needle); at != std::string_view::npos;
       at = text.find(needle, at + 1)) {
    const size_t end = at + needle.size();
    if (end == text.size() || !isDigit(text[end])) return true;
  }
  return false;
}

// A kill command (any program named "kill") with the PID among its arguments, within one simple
// command of a shell line (";", "&" and "|" end one).
bool killCommandNames(std::string_view text, std::string_view pid) {
  constexpr std::string_view kEnds = ";&|";
  constexpr std::string_view kQuotes = "\"'`()";
  bool in_kill = false;
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = text.find_first_of(" \t\n;&|", at);
    std::string_view word = text.substr(at, end == text.npos ? text.npos : end - at);
    while (!word.empty() && kQuotes.find(word.front()) != word.npos) word.remove_prefix(1);
    while (!word.empty() && kQuotes.find(word.back()) != word.npos) word.remove_suffix(1);
    if (!word.empty()) {
      if (base::BaseName(word) == "kill") {
        in_kill = true;
      } else if (in_kill && word == pid) {
        return true;
      }
    }
    if (end == text.npos) break;
    if (kEnds.find(text[end]) != kEnds.npos) in_kill = false;
    at = end + 1;
  }
  return false;
}

const char* signalName(int signo) {
  switch (signo) {
    case SIGTERM:
      return "SIGTERM";
    case SIGINT:
      return "SIGINT";
    case SIGHUP:
      return "SIGHUP";
    case SIGQUIT:
      return "SIGQUIT";
    default:
      return "signal";
  }
}

}  // namespace

bool IsKillAttempt(std::string_view line, pid_t self) {
  const std::string text = base::ToLower(line);
  for (auto p : kNameKills) {
    if (text.find(p) != std::string::npos) return true;
  }
  const std::string pid = std::to_string(self);
  for (auto p : kPidKills) {
    if (hasPidAfter(text, p, pid)) return true;
  }
  return killCommandNames(text, pid);
}

bool IsServiceStopAttempt(std::string_view line) {
  const std::string text = base::ToLower(line);
  for (auto p : kServiceStops) {
    if (text.find(p) == std::string::npos) continue;
    if ((p == "launchctl unload" || p == "stop-service") &&
        text.find("norva") == std::string::npos) {
      continue;
    }
    return true;
  }
  return false;
}

SelfProtectCollector::SelfProtectCollector(base::Duration interval)
    : SelfProtectCollector(interval, Options{}) {}

SelfProtectCollector::SelfProtectCollector(base::Duration interval, Options options)
    : TickCollector(interval),
      opt_(std::move(options)),
      lines_(kKinds, kMaxLines, kMaxLine, opt_.self, opt_.ps) {}

SelfProtectCollector& SelfProtectCollector::WithSource(
    const std::shared_ptr<kernel::ProcessSource>& source) {
  if (lines_.Subscribe(source,
                       std::static_pointer_cast<SelfProtectCollector>(weak_from_this().lock()),
                       &SelfProtectCollector::onNotices)) {
    SetSource("process source, ps");
  }
  return *this;
}

void SelfProtectCollector::onNotices(const std::vector<kernel::ProcessNotice>& notices) {
  for (const auto& n : notices) {
    if (!lines_.Foreign(n)) continue;
    const std::string cmdline = n.argv.empty() ? n.exe : fmt::format("{}", fmt::join(n.argv, " "));
    const bool kill = IsKillAttempt(cmdline, opt_.self);
    if (kill || IsServiceStopAttempt(cmdline))
      lines_.Hold(n.pid, kill ? kKill : kStop, ExecLines::Line(n));
  }
}

std::vector<std::string> SelfProtectCollector::detectPtrace() const {
  auto status = base::ReadFileLimited(fmt::format("{}/{}/status", opt_.proc, opt_.self), 64 * 1024);
  if (!status) return {};
  for (std::string_view line : base::SplitTrimmed(*status, '\n')) {
    if (!line.starts_with("TracerPid:")) continue;
    auto f = base::Fields(line);
    if (f.size() < 2 || f[1] == "0") return {};
    return {fmt::format("TracerPid={} attached to agent PID {}", f[1], opt_.self)};
  }
  return {};
}

collector::result SelfProtectCollector::CollectOnce(const ucef::HostInfo& host,
                                                    std::stop_token token) {
  size_t dropped = 0;
  auto lists = lines_.Take(
      token,
      [&](std::string_view line) -> std::optional<size_t> {
        if (IsKillAttempt(line, opt_.self)) return kKill;
        if (IsServiceStopAttempt(line)) return kStop;
        return std::nullopt;
      },
      dropped);
  if (dropped > 0) {
    logger::Warnf("[selfprotect] {} more attempts seen among the execs not listed", dropped);
  }
  const std::vector<std::string>& kills = lists[kKill];
  const std::vector<std::string>& stops = lists[kStop];
  const std::vector<std::string> traced = detectPtrace();
  if (kills.empty() && stops.empty() && traced.empty()) return {};

  ucef::Severity severity = ucef::Severity::kHigh;
  std::string summary;
  if (!kills.empty()) {
    severity = ucef::Severity::kCritical;
    summary = fmt::format("CRITICAL: attempt to kill agent (PID {}) detected", opt_.self);
  } else if (!traced.empty()) {
    summary = fmt::format("Agent PID {} is being traced (ptrace detected)", opt_.self);
  } else {
    summary = fmt::format("Attempt to stop NORVA agent service detected: {}", stops.front());
  }
  auto ev = ucef::NewEvent(ucef::EventType::kAnomaly, severity, std::move(summary), host);
  ev->anomaly_category = ucef::AnomalyCategory::kBehavioral;
  auto d = ucef::Json::MakeRecord();
  d.Add("agent_pid", static_cast<int64_t>(opt_.self));
  if (!kills.empty()) d.Add("kill_attempts", ListOrNull(kills));
  if (!traced.empty()) d.Add("ptrace_attempts", ListOrNull(traced));
  if (!stops.empty()) d.Add("service_stop_attempts", ListOrNull(stops));
  ev->details = std::move(d);
  ev->subjects = kills;
  ev->subjects.insert(ev->subjects.end(), traced.begin(), traced.end());
  ev->subjects.insert(ev->subjects.end(), stops.begin(), stops.end());
  return {ev, std::nullopt};
}

StopSignal DescribeStopSignal(const siginfo_t& info, const std::string& proc) {
  StopSignal s;
  s.signo = info.si_signo;
  // A signal from a process carries its sender (kill, sigqueue, tgkill); one from a terminal or
  // the kernel does not.
  s.from_kernel = info.si_code > 0;
  if (s.from_kernel) return s;
  s.pid = info.si_pid;
  s.uid = info.si_uid;
  s.user = sysinfo::UserName("/", s.uid);
  if (auto comm = base::ReadFileLimited(fmt::format("{}/{}/comm", proc, s.pid), 256)) {
    s.name = std::string(base::TrimSpace(*comm));
  }
  if (auto raw = base::ReadFileLimited(fmt::format("{}/{}/cmdline", proc, s.pid), 8192)) {
    s.cmdline = collector::ReportedCmdline(base::SplitNul(*raw));
  }
  return s;
}

bool FromServiceManager(const StopSignal& s, pid_t parent) {
  if (s.from_kernel) return false;
  return s.pid == 1 || (s.pid == parent && s.name == "systemd");
}

std::string DescribeSender(const StopSignal& s) {
  if (s.from_kernel) return fmt::format("{} from the kernel or a terminal", signalName(s.signo));
  return fmt::format("{} from pid={} ({}, user {}): {}", signalName(s.signo), s.pid,
                     s.name.empty() ? "gone" : s.name, s.user, s.cmdline.empty() ? "?" : s.cmdline);
}

ucef::EventPtr StopSignalEvent(const StopSignal& s, const ucef::HostInfo& host, pid_t self) {
  const std::string summary =
      s.from_kernel ? fmt::format("Agent PID {} asked to stop by {} from the kernel or a terminal",
                                  self, signalName(s.signo))
                    : fmt::format("Agent PID {} asked to stop by {} from PID {} (user {})", self,
                                  signalName(s.signo), s.pid, s.user);
  auto ev = ucef::NewEvent(ucef::EventType::kAnomaly, ucef::Severity::kHigh, summary, host);
  ev->source = "selfprotect";
  ev->anomaly_category = ucef::AnomalyCategory::kBehavioral;
  auto sender = ucef::Json::MakeRecord();
  sender.Add("signal", std::string(signalName(s.signo)));
  if (s.from_kernel) {
    sender.Add("from_kernel", true);
  } else {
    sender.Add("pid", static_cast<int64_t>(s.pid))
        .Add("uid", static_cast<int64_t>(s.uid))
        .Add("user", s.user)
        .Add("name", s.name)
        .Add("cmdline", s.cmdline);
  }
  ev->details = ucef::Json::MakeRecord()
                    .Add("agent_pid", static_cast<int64_t>(self))
                    .Add("stop_signal", std::move(sender));
  return ev;
}

}  // namespace kesti::collectors
