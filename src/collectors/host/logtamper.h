// "logtamper": attempts to erase the host's traces. Watched log files that shrink or disappear
// (an ordinary rotation, by rename or by copy-and-truncate, is not one), log-wiping commands in
// the process list or among the execs the kernel announced since the previous cycle (so that a
// shred that lived 50 ms is seen), and a journal that has been emptied. An event only in a cycle
// that found something.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "collector/collector.h"
#include "collectors/host/exec_lines.h"
#include "kernel/process_source.h"

namespace kesti::collectors {

// Whether text matches pattern, ignoring case: the pieces of pattern between ".*" found in order;
// no other character is special.
bool MatchGlob(std::string_view text, std::string_view pattern);
// The first log-wiping pattern text matches, or nullptr.
const char* LogClearPatternOf(std::string_view text);

class LogTamperCollector : public collector::TickCollector {
 public:
  static constexpr size_t kMaxProcLines = 100;  // per source: the process list, the execs
  static constexpr size_t kMaxLine = 512;
  struct Options {
    std::string root = "/";  // where the watched files are read
    std::vector<std::string> files = DefaultFiles();
    std::string journal_dir{};  // "" for the local journal
    std::string ps = "ps";
    std::string journalctl = "journalctl";
    pid_t self = ::getpid();  // whose execs are not findings
  };
  static std::vector<std::string> DefaultFiles();

  explicit LogTamperCollector(base::Duration interval);
  LogTamperCollector(base::Duration interval, Options options);
  // Matches every exec the source announces (when it is live).
  LogTamperCollector& WithSource(const std::shared_ptr<kernel::ProcessSource>& source);
  std::string_view Name() const override { return "logtamper"; }
  // The sizes at start: the first cycle compares against them.
  void Begin(const ucef::HostInfo& host, collector::EventSink& out) override;
  void SeedBaselines();
  collector::result CollectOnce(const ucef::HostInfo& host, std::stop_token token = {}) override;

 private:
  struct Baseline {
    int64_t size = 0;  // the largest seen
    dev_t dev = 0;
    ino_t ino = 0;
    base::Time checked{};  // when the file was last looked at
  };
  enum Kind : size_t { kClear, kHistory, kKinds };
  std::string path(std::string_view p) const;
  bool rotatedAway(const std::string& file, const Baseline& b) const;
  bool copiedAway(const std::string& file, const Baseline& b) const;
  bool journalCleared(std::stop_token token);
  void onNotices(const std::vector<kernel::ProcessNotice>& notices);

  const Options opt_;
  std::mutex mu_;  // guards baselines_ and journal_seen_
  std::map<std::string, Baseline> baselines_;
  bool journal_seen_ = false;  // the journal held something once
  // Processes that wipe logs (execs and the listing), execs that clear or turn off the shell's
  // history.
  ExecLines lines_;
};

}  // namespace kesti::collectors
