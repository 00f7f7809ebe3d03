// FilePublisher: events as JSON Lines, one file per UTC day (and follow-on files of the same day
// when a size limit is set), finished files optionally gzipped, old files optionally removed.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/time.h"
#include "config/config.h"
#include "publisher/publisher.h"

namespace kesti::publisher {

struct FileConfig {
  std::string OutputDir;
  std::string FileName;
  int64_t MaxSizeMB = 0;
  bool Compress = false;
  int64_t FlushIntervalSec = 0;
  int64_t RetentionDays = 0;

  static FileConfig From(const config::FilePublisherConfig& c);
};

// NORVA_EVENTS_DIR, else %ProgramData%/Kesti/events, else /var/log/kesti/events.
std::string defaultEventsDir();

class FilePublisher : public EventPublisher {
 public:
  using Now = std::function<base::Time()>;
  static constexpr size_t kBufferSize = 65536;

  // now gives the wall-clock time used for dates and retention (tests move it).
  static base::Result<std::unique_ptr<FilePublisher>> New(FileConfig cfg, Now now = {});
  ~FilePublisher() override;

  base::Status Close(Deadline by = Deadline::max()) override;
  void Publish(const ucef::EventPtr& ev) override;
  // The batch under one lock.
  void PublishBatch(const std::vector<ucef::EventPtr>& events) override;
  Counts Stats() const override;

  std::string CurrentPath() const;
  // Removes this publisher's files (base name, .jsonl or .jsonl.gz) not modified after now minus
  // RetentionDays, except the current file. Runs every 6 hours by itself.
  void SweepRetention();
  // Waits until every archive started so far is written.
  void WaitArchives();

 private:
  // What a failed write was doing; each is logged once until a write succeeds again.
  enum class Step { kWrite, kFlush, kRotate, kClose };
  FilePublisher(FileConfig cfg, Now now);
  base::Status openCurrentLocked(bool next_part);
  base::Status rotateIfNeededLocked();
  // Writes the buffered lines, counting them as sent when they reached the file and as dropped
  // otherwise; a short write is cut back to the last whole line.
  bool flushBufferLocked(Step step);
  void publishLocked(const ucef::EventPtr& ev, std::string& scratch);
  void reopenIfRemovedLocked();
  void logFailureLocked(Step step, const std::string& why);
  void maintenance(std::stop_token token);
  void archiveWorker(std::stop_token token);
  void archive(const std::string& path);
  std::string nameFor(const std::string& date, int part) const;
  bool ownFile(const std::string& name) const;

  const FileConfig cfg_;
  const Now now_;
  mutable std::mutex mu_;
  int fd_ = -1;
  std::string path_;
  std::string date_;
  base::Time day_start_{}, day_end_{};  // the UTC day of date_
  int part_ = 0;      // follow-on number within the day; 0 is the plain daily name
  int64_t size_ = 0;  // bytes of the current file on disk
  std::string buffer_;
  int64_t buffered_ = 0;  // events whose lines are in buffer_
  unsigned failing_ = 0;  // steps whose failure has been logged, one bit each
  std::atomic<int64_t> sent_{0}, dropped_{0};
  bool closed_ = false;
  // Finished files waiting to be archived, by one worker started with the first of them.
  std::mutex archives_mu_;
  std::condition_variable_any archives_cv_;
  std::vector<std::string> archive_queue_;
  bool archiving_ = false;
  std::jthread archiver_;
  std::jthread maintenance_;
};

}  // namespace kesti::publisher
