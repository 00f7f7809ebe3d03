// "syslog": the latest warning-or-worse entries of the system journal (without a journal, the
// last lines of the classic syslog file) that mention security-relevant words, with their levels
// counted. One event per cycle.
#pragma once

#include <cstddef>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "collector/collector.h"

namespace kesti::collectors {

struct LogEntry {
  std::string timestamp, level, source, message, raw;
  bool cut = false;  // message and raw keep only the start of the line
  ucef::Json ToJson() const;
};

bool IsSecurityRelevant(std::string_view line);
// "critical", "error", "warning" or "info", from the words of the whole line.
std::string ExtractJournalLevel(std::string_view line);
// The relevant entries of journal lines in the short-iso form; banners ("-- ...") are skipped.
std::vector<LogEntry> ParseJournalLines(const std::vector<std::string>& lines);

class SyslogCollector : public collector::TickCollector {
 public:
  static constexpr size_t kEntries = 100;
  // What one entry's message and raw text keep of a long line, so that an event stays far below
  // the broker's limit.
  static constexpr size_t kMaxShown = 2048;
  struct Options {
    std::string journal_dir{};  // "" for the local journal
    std::string syslog = "/var/log/syslog";
  };
  explicit SyslogCollector(base::Duration interval);
  SyslogCollector(base::Duration interval, Options options);
  std::string_view Name() const override { return "syslog"; }
  collector::result CollectOnce(const ucef::HostInfo& host, std::stop_token token = {}) override;

 private:
  base::Result<std::vector<LogEntry>> read() const;
  const Options opt_;
};

}  // namespace kesti::collectors
