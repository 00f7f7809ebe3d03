// "yarascan": watches the top level of a few drop locations and scans every file created or
// written there that is an executable or a script by its content (whatever its name), has an
// execute bit, or has a risky type's extension, against YARA rules, in-process. A file is taken
// once it has been left alone for a moment, or 2 s after its first change when it keeps changing
// (and again after later changes); each content (by digest) is scanned at most once a day, its
// verdict kept with its digest (a copy of matching bytes is reported where it lies), and what is
// scanned is read from the descriptor that was hashed. A rule is reported once per file within
// its severity's alert window, however often the file changes. The rules are compiled at the
// start and again whenever a rule file changes.
#pragma once

#include <chrono>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/time.h"
#include "collector/collector.h"
#include "collector/settle.h"
#include "collectors/files/yara_rules.h"
#include "kernel/file_events.h"

namespace kesti::collectors {

// Whether a path's lower-cased final extension is one of those scanned (none at all is one).
bool isScannedExtension(const std::string& path);
// Whether a file is an executable or a script by its first bytes (ELF, PE, Mach-O, "#!") or has
// an execute bit in mode.
bool isExecutableContent(std::string_view head, mode_t mode);
// "CRITICAL" when a tag speaks of ransomware, a wiper, a rootkit or lateral movement, else "HIGH".
ucef::Severity yaraSeverity(const std::vector<YARAMatch>& matches);

// The contents already scanned, by digest, with when and what matched: the least recently seen
// go first beyond kMax (100 000 digests, about 25 MiB), and any older than a day at a purge.
class ScanCache {
 public:
  static constexpr size_t kMax = 100000;
  // Records digest as scanned at now with no match; false when it was already there (it becomes
  // the most recently seen, and keeps its time and verdict).
  bool Insert(const std::string& digest, base::Time now);
  // What the scan of digest matched.
  void SetVerdict(const std::string& digest, std::vector<YARAMatch> matches);
  // The verdict of digest, which becomes the most recently seen; nullptr when it is not there.
  const std::vector<YARAMatch>* Find(const std::string& digest);
  void Erase(const std::string& digest);
  void Purge(base::Time older_than);
  size_t Size() const { return index_.size(); }

 private:
  struct Entry {
    std::string digest;
    base::Time at;
    std::vector<YARAMatch> matches;
  };
  std::list<Entry> order_;  // most recently seen first
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
};

class YARAScanCollector : public collector::Collector {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kSettle = std::chrono::milliseconds(150);
  static constexpr auto kLongestUnsettled = std::chrono::seconds(2);
  static constexpr size_t kMaxAlerted = 10000;  // (file, rule) pairs remembered
  static constexpr auto kScanTimeout = std::chrono::seconds(30);
  static constexpr auto kRulesCheckEvery = std::chrono::seconds(5);
  static constexpr auto kPurgeEvery = std::chrono::minutes(30);
  static constexpr auto kCacheAge = std::chrono::hours(24);

  // max_file_mb below 1 means 50 MiB.
  YARAScanCollector(std::vector<std::string> paths, std::string rules_path, int64_t max_file_mb);
  // The paths are watched through hub (without one, through a hub of its own).
  YARAScanCollector& WithFileEvents(std::shared_ptr<kernel::FileEvents> hub);
  // How long a rule that matched a file is not reported again for that file, by the severity
  // of the match (the deduplication cooldowns; zero: reported at every matching content).
  YARAScanCollector& WithAlertWindows(base::Duration high, base::Duration critical);
  std::string_view Name() const override { return "yarascan"; }
  void Collect(std::stop_token token, ucef::HostInfo host, collector::EventSink out) override;

  // The steps of the loop (public for tests and the benchmark).
  // Compiles the rules when they changed since the last compilation; false when there are none
  // usable (the reason is logged).
  bool loadRules();
  void noteChange(const std::string& path, Clock::time_point at);
  // Handles every change left alone for kSettle at now, until token fires.
  void processPending(collector::EventSink out, const ucef::HostInfo& host, Clock::time_point now,
                      std::stop_token token = {});
  // One file: hashed, looked up in the cache, scanned; an event when a rule matches.
  void handle(const std::string& path, collector::EventSink out, const ucef::HostInfo& host);
  // The matches of a content at path, told once per rule and file within its window.
  void report(const std::string& path, const std::string& digest, int64_t size,
              std::vector<YARAMatch> matches, bool changed, collector::EventSink out,
              const ucef::HostInfo& host);
  void purge(base::Time now);
  const ScanCache& Cache() const { return cache_; }
  int64_t MaxFileSize() const { return maxFileSize_; }

 private:
  const std::vector<std::string> paths_;
  const std::string rulesPath_;
  const int64_t maxFileSize_;
  std::shared_ptr<const YaraRules> rules_;
  std::string rules_fingerprint_;
  std::vector<std::string> rules_included_;  // what the last compilation included
  // The contents scanned. Used by the event loop alone.
  ScanCache cache_;
  collector::Settler pending_{kSettle, kLongestUnsettled};
  std::shared_ptr<kernel::FileEvents> hub_;
  // When each (file, rule) was last reported; used by the event loop alone.
  std::map<std::pair<std::string, std::string>, Clock::time_point> alerted_;
  base::Duration high_window_ = std::chrono::minutes(3), critical_window_ = std::chrono::minutes(1);
};

}  // namespace kesti::collectors
