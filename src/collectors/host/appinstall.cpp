#include "collectors/host/appinstall.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "base/files.h"
#include "base/text.h"
#include "logsource/tail.h"

namespace kesti::collectors {

namespace {

using std::chrono::seconds;

constexpr size_t kMaxLine = 64 * 1024;
constexpr const char* kRiskyWords[] = {
    "netcat",   "ncat",       "nc",        "nmap",      "masscan", "hydra", "john",       "hashcat",
    "aircrack", "metasploit", "burpsuite", "wireshark", "tcpdump", "socat", "proxychains"};

base::Time fromTimeT(std::time_t t) { return base::Time(seconds(t)); }

// "YYYY-MM-DD?HH:MM[:SS]" at the start of s into tm; how many characters it took, or 0.
size_t readDateTime(std::string_view s, std::tm& tm) {
  int y, mo, d, h, mi, sec = 0, used = 0;
  const std::string text(s.substr(0, 32));
  if (std::sscanf(text.c_str(), "%4d-%2d-%2d%*1[ T]%2d:%2d%n", &y, &mo, &d, &h, &mi, &used) != 5) {
    return 0;
  }
  if (static_cast<size_t>(used) < text.size() && text[used] == ':') {
    int more = 0;
    if (std::sscanf(text.c_str() + used, ":%2d%n", &sec, &more) == 1) used += more;
  }
  tm = {};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = sec;
  tm.tm_isdst = -1;
  return static_cast<size_t>(used);
}

// A time with an optional zone after it ("Z", "+0200", "+02:00"); without one, local time.
base::Time parseStamp(std::string_view s) {
  std::tm tm;
  const size_t used = readDateTime(s, tm);
  if (used == 0) return {};
  std::string_view zone = s.substr(used);
  if (zone.starts_with('Z')) return fromTimeT(::timegm(&tm));
  if (zone.size() >= 5 && (zone[0] == '+' || zone[0] == '-')) {
    int hh = 0, mm = 0;
    const std::string z(zone.substr(1, 5));
    if (std::sscanf(z.c_str(), "%2d:%2d", &hh, &mm) == 2 ||
        std::sscanf(z.c_str(), "%2d%2d", &hh, &mm) == 2) {
      const int offset = (hh * 3600 + mm * 60) * (zone[0] == '-' ? -1 : 1);
      return fromTimeT(::timegm(&tm) - offset);
    }
  }
  return fromTimeT(std::mktime(&tm));
}

// yum's "May 01 10:00:00": this year, or the last one for a date ahead of now.
base::Time parseYumTime(std::string_view line) {
  const std::string text(line.substr(0, 16));
  char month[4] = {};
  int d, h, mi, sec;
  if (std::sscanf(text.c_str(), "%3s %2d %2d:%2d:%2d", month, &d, &h, &mi, &sec) != 5) return {};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  int mo = -1;
  for (int i = 0; i < 12; ++i) {
    if (std::string_view(month) == kMonths[i]) mo = i;
  }
  if (mo < 0) return {};
  const std::time_t now = std::time(nullptr);
  std::tm today{};
  ::localtime_r(&now, &today);
  std::tm tm{};
  tm.tm_year = today.tm_year;
  tm.tm_mon = mo;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = sec;
  tm.tm_isdst = -1;
  std::time_t t = std::mktime(&tm);
  if (t > now + 86400) {
    tm.tm_year -= 1;
    tm.tm_isdst = -1;
    t = std::mktime(&tm);
  }
  return fromTimeT(t);
}

}  // namespace

ucef::Json InstalledApp::ToJson() const {
  auto j = ucef::Json::MakeRecord();
  j.Add("name", name);
  if (!version.empty()) j.Add("version", version);
  j.Add("installed_at", base::FormatRFC3339Nano(installed_at))
      .Add("source", "package_manager")
      .Add("risk_level", risk_level);
  return j;
}

std::string RiskForLinuxPackage(std::string_view name) {
  const std::string lower = base::ToLower(name);
  std::vector<std::string_view> parts = {lower};
  size_t start = 0;
  for (size_t i = 0; i <= lower.size(); ++i) {
    if (i == lower.size() || lower[i] == '-' || lower[i] == '_' || lower[i] == '.' ||
        lower[i] == '+') {
      if (i > start) parts.push_back(std::string_view(lower).substr(start, i - start));
      start = i + 1;
    }
  }
  for (std::string_view part : parts) {
    for (const char* w : kRiskyWords) {
      if (part == w) return "high";
    }
  }
  return "low";
}

base::Time ParseDpkgTime(std::string_view line) {
  if (line.size() < 19) return {};
  std::tm tm;
  if (readDateTime(line.substr(0, 19), tm) != 19) return {};
  return fromTimeT(std::mktime(&tm));  // dpkg writes its local time
}

AppInstallCollector::AppInstallCollector(base::Duration interval)
    : AppInstallCollector(interval, Options{}) {}

AppInstallCollector::AppInstallCollector(base::Duration interval, Options options)
    : TickCollector(interval), opt_(std::move(options)) {}

namespace {

// Whether a line dated t (whole seconds; zero when it has none) is new since the previous poll,
// which ended at since.
struct SinceFilter {
  base::Time since;                   // whole seconds; zero at the first poll
  base::Time now;                     // whole seconds
  const std::set<std::string>& seen;  // lines of the second since that the previous poll read
  std::set<std::string>& next;        // lines of the second now, for the next poll

  bool New(base::Time t, std::string_view line) const {
    if (t == base::Time{}) return since == base::Time{};  // undated: the first poll only
    if (t >= now) next.emplace(line);
    if (t < since) return false;
    return t > since || !seen.contains(std::string(line));
  }
};

}  // namespace

std::vector<InstalledApp> AppInstallCollector::readLogs() {
  std::vector<InstalledApp> out;
  const base::Time read_at = std::chrono::system_clock::now();
  const base::Time since = std::chrono::floor<seconds>(last_checked_);
  SinceFilter filter{since, std::chrono::floor<seconds>(read_at), boundary_lines_,
                     next_boundary_lines_};
  next_boundary_lines_.clear();
  auto read = [&](const char* log, auto&& parse) {
    const std::string p =
        opt_.root.empty() || opt_.root == "/" ? std::string(log) : base::JoinPath(opt_.root, log);
    struct stat st;
    if (::stat(p.c_str(), &st) != 0) return;
    // Logs only grow between rotations: one unchanged since the previous poll holds nothing new.
    if (since != base::Time{} && base::Time(seconds(st.st_mtim.tv_sec)) < since) return;
    (void)logsource::ForEachLine(p, kMaxLine,
                                 [&](std::string_view line) { parse(line, filter, out); });
  };
  read("/var/log/dpkg.log",
       [](std::string_view line, const SinceFilter& f, std::vector<InstalledApp>& apps) {
         if (line.find(" install ") == std::string_view::npos &&
             line.find(" upgrade ") == std::string_view::npos) {
           return;
         }
         const base::Time t = ParseDpkgTime(line);
         if (!f.New(t, line)) return;
         auto fields = base::Fields(line);
         if (fields.size() < 4) return;
         InstalledApp a;
         a.name = std::string(fields[3].substr(0, fields[3].find(':')));
         if (fields.size() >= 5) a.version = std::string(fields.back());
         a.installed_at = t;
         a.risk_level = RiskForLinuxPackage(a.name);
         apps.push_back(std::move(a));
       });
  auto rpm = [&](std::string_view line, const SinceFilter& f, std::vector<InstalledApp>& apps,
                 base::Time t) {
    if (base::ToLower(line).find("installed") == std::string::npos) return;
    auto fields = base::Fields(line);
    if (fields.size() < 2 || !f.New(t, line)) return;
    InstalledApp a;
    a.name = std::string(fields.back());
    a.installed_at = read_at;
    apps.push_back(std::move(a));
  };
  read("/var/log/dnf.log",
       [&](std::string_view line, const SinceFilter& f, std::vector<InstalledApp>& apps) {
         rpm(line, f, apps, parseStamp(line));
       });
  read("/var/log/yum.log",
       [&](std::string_view line, const SinceFilter& f, std::vector<InstalledApp>& apps) {
         rpm(line, f, apps, parseYumTime(line));
       });
  read("/var/log/pacman.log",
       [&](std::string_view line, const SinceFilter& f, std::vector<InstalledApp>& apps) {
         if (line.find("[ALPM] installed") == std::string_view::npos) return;
         auto fields = base::Fields(line);
         const base::Time t = line.starts_with('[') ? parseStamp(line.substr(1)) : base::Time{};
         if (fields.size() < 4 || !f.New(t, line)) return;
         InstalledApp a;
         a.name = std::string(fields[3]);
         if (fields.size() >= 5) {
           std::string_view v = fields[4];
           if (v.starts_with('(')) v.remove_prefix(1);
           if (v.ends_with(')')) v.remove_suffix(1);
           a.version = std::string(v);
         }
         a.installed_at = read_at;
         a.risk_level = RiskForLinuxPackage(a.name);
         apps.push_back(std::move(a));
       });
  last_checked_ = read_at;
  boundary_lines_.swap(next_boundary_lines_);
  return out;
}

collector::result AppInstallCollector::CollectOnce(const ucef::HostInfo& host, std::stop_token) {
  std::vector<InstalledApp> apps;
  {
    std::lock_guard lock(mu_);
    apps = readLogs();
  }
  if (apps.empty()) return {};
  const int high = static_cast<int>(std::count_if(
      apps.begin(), apps.end(), [](const auto& a) { return a.risk_level == "high"; }));
  auto list = ucef::Json::MakeArray();
  // A list cut to its limit keeps the risky ones first.
  if (apps.size() > kMaxListed) {
    std::stable_partition(apps.begin(), apps.end(),
                          [](const auto& a) { return a.risk_level == "high"; });
  }
  for (size_t i = 0; i < apps.size() && i < kMaxListed; ++i) list.Push(apps[i].ToJson());
  auto d = ucef::Json::MakeRecord();
  d.Add("new_apps", std::move(list))
      .Add("total_count", static_cast<int64_t>(apps.size()))
      .Add("high_risk_count", high);
  if (apps.size() > kMaxListed) d.Add("new_apps_truncated", true);
  auto ev = ucef::NewEvent(
      ucef::EventType::kLog, high > 0 ? ucef::Severity::kMedium : ucef::Severity::kInfo,
      high > 0 ? fmt::format("AppInstall: {} installation(s) à examiner", high)
               : fmt::format("AppInstall: {} application(s) installée(s)", apps.size()),
      host);
  ev->anomaly_category = ucef::AnomalyCategory::kSoftware;
  ev->details = std::move(d);
  for (const auto& a : apps) {
    if (a.risk_level == "high") ev->subjects.push_back(a.name + "\x1f" + a.version);
  }
  return {ev, std::nullopt};
}

}  // namespace kesti::collectors
