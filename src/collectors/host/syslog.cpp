#include "collectors/host/syslog.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/text.h"
#include "base/time.h"
#include "logsource/journal.h"
#include "logsource/tail.h"

namespace kesti::collectors {

namespace {

constexpr const char* kSecurityKeywords[] = {
    "error",     "fail",       "denied",  "unauthorized", "authentication", "sudo",    "su ",
    "privilege", "permission", "exploit", "malware",      "virus",          "trojan",  "rootkit",
    "backdoor",  "segfault",   "oom",     "killed",       "panic",          "critical"};
// Warning (4) or worse.
const logsource::JournalFilter kWarningOrWorse = {.max_priority = 4};

bool containsAny(const std::string& s, std::initializer_list<const char*> words) {
  return std::any_of(words.begin(), words.end(),
                     [&](const char* w) { return s.find(w) != std::string::npos; });
}

LogEntry entryOf(std::string_view line, std::string level, std::string source) {
  LogEntry e;
  e.timestamp = base::FormatRFC3339Local(std::chrono::system_clock::now());
  e.level = std::move(level);
  e.source = std::move(source);
  e.message = std::string(base::CutUTF8(line, SyslogCollector::kMaxShown));
  e.cut = e.message.size() < line.size();
  e.raw = e.message;
  return e;
}

}  // namespace

ucef::Json LogEntry::ToJson() const {
  auto j = ucef::Json::MakeRecord();
  j.Add("timestamp", timestamp)
      .Add("level", level)
      .Add("source", source)
      .Add("message", message)
      .Add("raw", raw);
  return j;
}

bool IsSecurityRelevant(std::string_view line) {
  const std::string lower = base::ToLower(line);
  return std::any_of(std::begin(kSecurityKeywords), std::end(kSecurityKeywords),
                     [&](const char* k) { return lower.find(k) != std::string::npos; });
}

std::string ExtractJournalLevel(std::string_view line) {
  const std::string lower = base::ToLower(line);
  if (containsAny(lower, {"emerg", "panic", "alert", "crit"})) return "critical";
  if (lower.find("err") != std::string::npos) return "error";
  if (lower.find("warn") != std::string::npos) return "warning";
  return "info";
}

std::vector<LogEntry> ParseJournalLines(const std::vector<std::string>& lines) {
  std::vector<LogEntry> out;
  for (const auto& line : lines) {
    if (line.empty() || line.starts_with("--") || !IsSecurityRelevant(line)) continue;
    auto f = base::Fields(line);
    out.push_back(entryOf(line, ExtractJournalLevel(line),
                          f.size() >= 3 ? std::string(f[2]) : std::string("unknown")));
  }
  return out;
}

SyslogCollector::SyslogCollector(base::Duration interval) : SyslogCollector(interval, Options{}) {}

SyslogCollector::SyslogCollector(base::Duration interval, Options options)
    : TickCollector(interval), opt_(std::move(options)) {}

base::Result<std::vector<LogEntry>> SyslogCollector::read() const {
  if (auto j = logsource::Journal::Open(opt_.journal_dir)) {
    auto usage = (*j)->Usage();
    if (usage && *usage > 0) {
      if (auto lines = (*j)->Latest(kEntries, kWarningOrWorse)) {
        SetSource("journal");
        return ParseJournalLines(*lines);
      }
    }
  }
  // No journal on this host: the classic file.
  SetSource(opt_.syslog);
  auto lines = logsource::LastLines(opt_.syslog, kEntries);
  if (!lines) return lines.error();
  std::vector<LogEntry> out;
  for (const auto& line : *lines) {
    if (IsSecurityRelevant(line)) out.push_back(entryOf(line, "info", ""));
  }
  return out;
}

collector::result SyslogCollector::CollectOnce(const ucef::HostInfo& host, std::stop_token) {
  auto entries = read();
  if (!entries) return {nullptr, entries.error()};
  int errors = 0, warnings = 0, critical = 0, cut = 0;
  auto list = entries->empty() ? ucef::Json() : ucef::Json::MakeArray();
  for (const auto& e : *entries) {
    const std::string level = base::ToLower(e.level);
    if (level == "err" || level == "error") {
      ++errors;
    } else if (level == "crit" || level == "critical" || level == "alert" || level == "emerg") {
      ++critical;
    } else if (level == "warn" || level == "warning") {
      ++warnings;
    }
    cut += e.cut ? 1 : 0;
    list.Push(e.ToJson());
  }
  ucef::Severity severity = ucef::Severity::kInfo;
  std::string summary;
  if (critical > 20) {
    severity = ucef::Severity::kMedium;
    summary = fmt::format("Syslog: {} entrées critiques (emerg/alert/crit) à examiner", critical);
  } else {
    summary = fmt::format("Syslog: {} entries ({} errors, {} critical)", entries->size(), errors,
                          critical);
  }
  auto d = ucef::Json::MakeRecord();
  d.Add("entries", std::move(list))
      .Add("error_count", errors)
      .Add("warn_count", warnings)
      .Add("critical_count", critical);
  if (cut > 0) d.Add("cut_entries", cut);
  auto ev = ucef::NewEvent(ucef::EventType::kLog, severity, std::move(summary), host);
  ev->anomaly_category = ucef::AnomalyCategory::kSoftware;
  ev->details = std::move(d);
  return {ev, std::nullopt};
}

}  // namespace kesti::collectors
