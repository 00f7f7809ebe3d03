// "downloads": watches the top level of the users' download and desktop directories. A file
// created or written there is analysed once it has been quiet for a moment: its type from its
// first bytes, its digest, disguises and lures, scored on four levels. Files above "low" raise
// an event of their own; once a minute a summary lists every file analysed since the last one.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/time.h"
#include "collector/collector.h"
#include "collector/settle.h"
#include "kernel/file_events.h"

namespace kesti::collectors {

struct DownloadedFile {
  std::string Path;
  std::string Filename;
  double SizeMB = 0;
  std::string Extension;  // lower-cased, with its dot; "" when none
  std::string DetectedType;
  std::string SHA256;  // "" when the file could not be hashed
  bool IsExecutable = false;
  bool ExtensionMismatch = false;
  bool DoubleExtension = false;
  std::string RiskLevel;
  std::vector<std::string> RiskReasons;
  base::Time DetectedAt{};
  // Why SHA256 is empty (a file past the hashing limit, a read error); "" otherwise.
  std::string HashError;

  ucef::Json ToJson() const;
};

// The type told by up to 512 leading bytes, "unknown" when none matches.
std::string detectMagic(std::string_view head);
// Whether the (lower-cased) extension is not one of those the type is known by.
bool detectMismatch(std::string_view ext, std::string_view type);
// Whether the name still holds a dot once its last extension is removed.
bool hasDoubleExtension(std::string_view name);
// The risk level and its reasons.
std::pair<std::string, std::vector<std::string>> scoreRisk(const DownloadedFile& f);
// Whether path names one of the agent's own programs, or the running executable.
bool isOwnBinary(const std::string& path);
// Types, hashes and scores one file, reading it through one descriptor. A file past the hashing
// limit is still analysed, without a digest and with HashError saying so.
base::Result<DownloadedFile> analyzeFile(const std::string& path);

// home/Downloads, home/Desktop (relative when home is ""), then every <home_root>/*/Downloads,
// without repeats.
std::vector<std::string> defaultDownloadDirs(const std::string& home,
                                             const std::string& home_root = "/home");

class DownloadCollector : public collector::Collector {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kProcessEvery = std::chrono::seconds(3);
  static constexpr auto kSummaryEvery = std::chrono::seconds(60);
  // A file is analysed once no change came for this long...
  static constexpr auto kQuiet = std::chrono::seconds(2);
  // ...or, when it keeps changing, this long after the first change, as it stands then.
  static constexpr auto kMaxUnsettled = std::chrono::seconds(30);

  // The directories of defaultDownloadDirs for this process's home.
  DownloadCollector();
  explicit DownloadCollector(std::vector<std::string> dirs) : watchedDirs_(std::move(dirs)) {}
  // The directories are watched through hub (without one, through a hub of its own).
  DownloadCollector& WithFileEvents(std::shared_ptr<kernel::FileEvents> hub);
  std::string_view Name() const override { return "downloads"; }
  void Collect(std::stop_token token, ucef::HostInfo host, collector::EventSink out) override;

  // The steps of the loop (public for tests).
  void noteChange(const std::string& path, Clock::time_point at);
  // Analyses the settled files, until token fires.
  void processPending(collector::EventSink out, const ucef::HostInfo& host, Clock::time_point now,
                      std::stop_token token = {});
  void emitSummary(const std::vector<std::string>& watched, collector::EventSink out,
                   const ucef::HostInfo& host);
  size_t PendingCount();

 private:
  const std::vector<std::string> watchedDirs_;
  std::shared_ptr<kernel::FileEvents> hub_;
  std::mutex mu_;
  collector::Settler pending_{kQuiet, kMaxUnsettled};
  std::vector<DownloadedFile> recentFiles_;
};

}  // namespace kesti::collectors
