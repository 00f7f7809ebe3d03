#include "publisher/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "base/files.h"
#include "base/loss.h"
#include "base/thread.h"
#include "logger/logger.h"

namespace kesti::publisher {

namespace {

using namespace std::chrono_literals;
constexpr auto kRetentionPeriod = 6h;

std::string utcDate(base::Time t) {
  time_t secs = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(t));
  struct tm tm;
  gmtime_r(&secs, &tm);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return buf;
}

const char* stepName(int step) {
  static const char* const kNames[] = {"write", "flush", "rotate", "close"};
  return kNames[step];
}

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

FileConfig FileConfig::From(const config::FilePublisherConfig& c) {
  return FileConfig{
      c.output_dir,    c.file_name, c.max_size_mb, c.compress, c.flush_interval_seconds,
      c.retention_days};
}

std::string defaultEventsDir() {
  if (const char* env = std::getenv("NORVA_EVENTS_DIR"); env && *env) return env;
  if (const char* pd = std::getenv("ProgramData"); pd && *pd) {
    return base::JoinPath(base::JoinPath(pd, "Kesti"), "events");
  }
  return "/var/log/kesti/events";
}

FilePublisher::FilePublisher(FileConfig cfg, Now now)
    : cfg_(std::move(cfg)), now_(now ? std::move(now) : [] {
        return std::chrono::time_point_cast<std::chrono::nanoseconds>(
            std::chrono::system_clock::now());
      }) {
  buffer_.reserve(kBufferSize);
}

base::Result<std::unique_ptr<FilePublisher>> FilePublisher::New(FileConfig cfg, Now now) {
  if (cfg.OutputDir.empty()) cfg.OutputDir = defaultEventsDir();
  if (cfg.FileName.empty()) cfg.FileName = "events";
  if (cfg.FlushIntervalSec <= 0) cfg.FlushIntervalSec = 5;
  if (!base::MakeDirs(cfg.OutputDir, 0755)) {
    return base::ErrnoError("mkdir " + cfg.OutputDir, errno);
  }
  std::unique_ptr<FilePublisher> p(new FilePublisher(std::move(cfg), std::move(now)));
  {
    std::lock_guard lock(p->mu_);
    if (auto s = p->openCurrentLocked(false); !s) return s.error();
  }
  p->maintenance_ = std::jthread([raw = p.get()](std::stop_token t) {
    base::NameThread("kesti-filemaint");
    raw->maintenance(t);
  });
  return p;
}

FilePublisher::~FilePublisher() { (void)Close(); }

std::string FilePublisher::nameFor(const std::string& date, int part) const {
  std::string name = cfg_.FileName;
  name += '-';
  name += date;
  if (part > 0) {
    name += '.';
    name += std::to_string(part);
  }
  name += ".jsonl";
  return base::JoinPath(cfg_.OutputDir, name);
}

bool FilePublisher::ownFile(const std::string& name) const {
  return name.starts_with(cfg_.FileName + "-") &&
         (name.ends_with(".jsonl") || name.ends_with(".jsonl.gz"));
}

base::Status FilePublisher::openCurrentLocked(bool next_part) {
  const base::Time now = now_();
  std::string date = utcDate(now);
  int part = 0;
  if (next_part && date == date_) {
    part = part_ + 1;
  } else {
    // Continue the day's last file, or start after it when it has already been archived.
    int last = -1;
    for (int p = 0; exists(nameFor(date, p)) || exists(nameFor(date, p) + ".gz"); ++p) last = p;
    if (last >= 0) part = exists(nameFor(date, last)) ? last : last + 1;
  }
  // A name is never reused once its archive exists.
  while (exists(nameFor(date, part) + ".gz")) ++part;
  std::string path = nameFor(date, part);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::ErrnoError("open " + path, errno);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return base::ErrnoError("stat " + path, err);
  }
  fd_ = fd;
  path_ = path;
  date_ = date;
  day_start_ = std::chrono::floor<std::chrono::days>(now);
  day_end_ = day_start_ + std::chrono::days(1);
  part_ = part;
  size_ = st.st_size;
  return {};
}

void FilePublisher::logFailureLocked(Step step, const std::string& why) {
  unsigned bit = 1u << static_cast<unsigned>(step);
  if (failing_ & bit) return;
  failing_ |= bit;
  logger::Printf("file publisher: {}: {}", stepName(static_cast<int>(step)), why);
}

void FilePublisher::reopenIfRemovedLocked() {
  struct stat st;
  if (fd_ < 0 || ::fstat(fd_, &st) != 0 || st.st_nlink > 0) return;
  // The file (or its whole directory) was removed: what is written now would be lost with it.
  std::string gone = path_;
  ::close(fd_);
  fd_ = -1;
  if (!base::MakeDirs(cfg_.OutputDir, 0755)) {
    logFailureLocked(Step::kWrite, "mkdir " + cfg_.OutputDir + ": " + std::strerror(errno));
    return;
  }
  if (auto s = openCurrentLocked(false); !s) {
    logFailureLocked(Step::kWrite, s.error().Message());
    return;
  }
  logger::Printf("file publisher: {} was removed, writing to {}", gone, path_);
}

bool FilePublisher::flushBufferLocked(Step step) {
  if (buffer_.empty()) return true;
  reopenIfRemovedLocked();
  size_t written = 0;
  int err = 0;
  if (fd_ < 0) err = EBADF;
  while (err == 0 && written < buffer_.size()) {
    ssize_t n = ::write(fd_, buffer_.data() + written, buffer_.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      err = n < 0 ? errno : EIO;
      break;
    }
    written += static_cast<size_t>(n);
  }
  if (err == 0) {
    size_ += static_cast<int64_t>(written);
    sent_.fetch_add(buffered_);
    failing_ = 0;
  } else {
    // Only whole lines stay in the file: a torn last line is cut off.
    size_t whole = 0;
    if (written > 0) {
      size_t nl = std::string_view(buffer_.data(), written).rfind('\n');
      whole = nl == std::string_view::npos ? 0 : nl + 1;
    }
    if (whole < written && fd_ >= 0) (void)::ftruncate(fd_, size_ + static_cast<off_t>(whole));
    auto lines = static_cast<int64_t>(std::count(buffer_.begin(), buffer_.begin() + whole, '\n'));
    size_ += static_cast<int64_t>(whole);
    sent_.fetch_add(lines);
    dropped_.fetch_add(buffered_ - lines);
    // The lines not written, each with its number, for the loss record.
    std::string_view lost(buffer_.data() + whole, buffer_.size() - whole);
    while (!lost.empty()) {
      const size_t nl = lost.find('\n');
      const ucef::WireFacts f = ucef::ReadWireFacts(lost.substr(0, nl));
      base::Losses().AddNumbered("write_failed", "file", f.sequence_number, f.alert);
      lost.remove_prefix(nl == std::string_view::npos ? lost.size() : nl + 1);
    }
    logFailureLocked(step, std::strerror(err));
  }
  buffer_.clear();
  buffered_ = 0;
  return err == 0;
}

base::Status FilePublisher::rotateIfNeededLocked() {
  // The day is compared as a time range: no date is formatted for every event.
  const base::Time now = now_();
  const bool same_day = now >= day_start_ && now < day_end_;
  int64_t size = size_ + static_cast<int64_t>(buffer_.size());
  bool full = cfg_.MaxSizeMB > 0 && size >= cfg_.MaxSizeMB * 1048576;
  if (fd_ >= 0 && same_day && !full) return {};
  const std::string today = utcDate(now);
  std::string closed_path;
  if (fd_ >= 0) {
    (void)flushBufferLocked(Step::kRotate);
    ::fsync(fd_);
    ::close(fd_);
    fd_ = -1;
    closed_path = path_;
  }
  if (cfg_.Compress && !closed_path.empty()) {
    std::lock_guard lock(archives_mu_);
    archive_queue_.push_back(closed_path);
    if (!archiver_.joinable()) {
      archiver_ = std::jthread([this](std::stop_token t) {
        base::NameThread("kesti-archiver");
        archiveWorker(t);
      });
    }
    archives_cv_.notify_all();
  }
  return openCurrentLocked(full && today == date_);
}

// Each call ends with the bytes in the file (one write for a whole burst), so that an alert is
// in the stream as soon as it is published; the periodic flush is the fsync.
void FilePublisher::Publish(const ucef::EventPtr& ev) {
  std::string scratch;
  std::lock_guard lock(mu_);
  publishLocked(ev, scratch);
  (void)flushBufferLocked(Step::kWrite);
}

void FilePublisher::PublishBatch(const std::vector<ucef::EventPtr>& events) {
  std::string scratch;
  std::lock_guard lock(mu_);
  for (const auto& ev : events) publishLocked(ev, scratch);
  (void)flushBufferLocked(Step::kWrite);
}

void FilePublisher::publishLocked(const ucef::EventPtr& ev, std::string& scratch) {
  if (!ev) return;
  if (auto s = rotateIfNeededLocked(); !s) {
    logFailureLocked(Step::kRotate, s.error().Message());
    dropped_.fetch_add(1);
    base::Losses().AddNumbered("write_failed", "file", ev->sequence_number,
                               ev->severity >= ucef::Severity::kMedium);
    return;
  }
  auto bytes = WireBytes(*ev, scratch);
  if (!bytes) {
    logger::Warnf("file publisher: marshal: {}", bytes.error().Message());
    dropped_.fetch_add(1);
    base::Losses().AddNumbered("unencodable", "file", ev->sequence_number,
                               ev->severity >= ucef::Severity::kMedium);
    return;
  }
  if (buffer_.size() + bytes->size() + 1 > kBufferSize) (void)flushBufferLocked(Step::kWrite);
  buffer_.append(*bytes);
  buffer_ += '\n';
  ++buffered_;
  if (buffer_.size() >= kBufferSize) (void)flushBufferLocked(Step::kWrite);
}

Counts FilePublisher::Stats() const { return {sent_.load(), dropped_.load()}; }

std::string FilePublisher::CurrentPath() const {
  std::lock_guard lock(mu_);
  return path_;
}

void FilePublisher::maintenance(std::stop_token token) {
  std::mutex mu;
  std::condition_variable_any cv;
  auto flush_every = std::chrono::seconds(cfg_.FlushIntervalSec);
  auto next_flush = std::chrono::steady_clock::now() + flush_every;
  auto next_sweep = std::chrono::steady_clock::now() + kRetentionPeriod;
  std::unique_lock lock(mu);
  while (!token.stop_requested()) {
    cv.wait_until(lock, token, std::min(next_flush, next_sweep), [] { return false; });
    if (token.stop_requested()) break;
    auto now = std::chrono::steady_clock::now();
    if (now >= next_flush) {
      // The fsync waits for the disk: on a descriptor of its own, outside the lock, so that
      // events are written meanwhile (a rotation may close the file's own descriptor).
      int sync_fd = -1;
      {
        std::lock_guard file_lock(mu_);
        reopenIfRemovedLocked();
        if (flushBufferLocked(Step::kFlush) && fd_ >= 0) sync_fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
      }
      if (sync_fd >= 0) {
        const int rc = ::fsync(sync_fd);
        const int err = errno;
        ::close(sync_fd);
        if (rc != 0) {
          std::lock_guard file_lock(mu_);
          logFailureLocked(Step::kFlush, std::strerror(err));
        }
      }
      next_flush = now + flush_every;
    }
    if (now >= next_sweep) {
      if (cfg_.RetentionDays > 0) SweepRetention();
      next_sweep = now + kRetentionPeriod;
    }
  }
}

void FilePublisher::SweepRetention() {
  if (cfg_.RetentionDays <= 0) return;
  const auto cutoff = now_() - std::chrono::hours(24 * cfg_.RetentionDays);
  const std::string current = CurrentPath();
  DIR* d = ::opendir(cfg_.OutputDir.c_str());
  if (!d) return;
  std::vector<std::string> victims;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (!ownFile(name)) continue;
    std::string path = base::JoinPath(cfg_.OutputDir, name);
    if (path == current) continue;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    base::Time mtime{std::chrono::seconds(st.st_mtim.tv_sec) +
                     std::chrono::nanoseconds(st.st_mtim.tv_nsec)};
    if (mtime <= cutoff) victims.push_back(path);
  }
  ::closedir(d);
  for (const auto& v : victims) ::unlink(v.c_str());
}

void FilePublisher::archive(const std::string& path) {
  int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (in < 0) {
    logger::Warnf("file publisher: archive open {}: {}", path, std::strerror(errno));
    return;
  }
  std::string gz = path + ".gz";
  // Never over an existing archive, and no wider than the file it archives.
  int out = ::open(gz.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (out < 0) {
    logger::Warnf("file publisher: archive create {}: {}", gz, std::strerror(errno));
    ::close(in);
    return;
  }
  auto fail = [&](const char* what, const std::string& why) {
    logger::Printf("file publisher: archive {} {}: {}", what, gz, why);
    ::close(in);
    ::close(out);
    ::unlink(gz.c_str());
  };
  z_stream zs{};
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    return fail("copy", "zlib init failed");
  }
  std::string inbuf(65536, '\0'), outbuf(65536, '\0');
  bool ok = true;
  std::string why;
  for (bool done = false; ok && !done;) {
    ssize_t n = ::read(in, inbuf.data(), inbuf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      why = std::strerror(errno);
      break;
    }
    done = n == 0;
    zs.next_in = reinterpret_cast<Bytef*>(inbuf.data());
    zs.avail_in = static_cast<uInt>(n);
    do {
      zs.next_out = reinterpret_cast<Bytef*>(outbuf.data());
      zs.avail_out = static_cast<uInt>(outbuf.size());
      if (deflate(&zs, done ? Z_FINISH : Z_NO_FLUSH) == Z_STREAM_ERROR) {
        ok = false;
        why = "deflate failed";
        break;
      }
      size_t have = outbuf.size() - zs.avail_out;
      if (auto s = base::WriteAll(out, std::string_view(outbuf.data(), have)); !s) {
        ok = false;
        why = s.error().Message();
        break;
      }
    } while (zs.avail_out == 0);
  }
  deflateEnd(&zs);
  if (!ok) return fail("copy", why);
  if (::fsync(out) != 0 || ::close(out) != 0) {
    logger::Warnf("file publisher: archive gz close {}: {}", gz, std::strerror(errno));
    ::close(in);
    ::unlink(gz.c_str());
    return;
  }
  ::close(in);
  if (::unlink(path.c_str()) != 0) {
    logger::Warnf("file publisher: archive remove {}: {}", path, std::strerror(errno));
  }
}

void FilePublisher::archiveWorker(std::stop_token token) {
  std::unique_lock lock(archives_mu_);
  for (;;) {
    // Every queued file is archived, a stop request included: none is left half-written.
    archives_cv_.wait(lock, [&] { return !archive_queue_.empty() || token.stop_requested(); });
    if (archive_queue_.empty()) return;
    std::string path = archive_queue_.front();
    archive_queue_.erase(archive_queue_.begin());
    archiving_ = true;
    lock.unlock();
    archive(path);
    lock.lock();
    archiving_ = false;
    archives_cv_.notify_all();
  }
}

void FilePublisher::WaitArchives() {
  std::unique_lock lock(archives_mu_);
  archives_cv_.wait(lock, [&] { return archive_queue_.empty() && !archiving_; });
}

base::Status FilePublisher::Close(Deadline) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return {};
    closed_ = true;
  }
  maintenance_.request_stop();
  if (maintenance_.joinable()) maintenance_.join();
  base::Status result;
  {
    std::lock_guard lock(mu_);
    if (fd_ >= 0) {
      bool flushed = flushBufferLocked(Step::kClose);
      if (::fsync(fd_) != 0) {
        result = base::ErrnoError("sync " + path_, errno);
      } else if (!flushed) {
        result = base::Error("close " + path_ + ": events lost on write");
      }
      if (::close(fd_) != 0 && result) {
        result = base::ErrnoError("close " + path_, errno);
      }
      fd_ = -1;
    }
  }
  // Archives are finished before the publisher goes, so none is left half-written.
  {
    std::lock_guard lock(archives_mu_);
    archiver_.request_stop();
    archives_cv_.notify_all();
  }
  if (archiver_.joinable()) archiver_.join();
  return result;
}

}  // namespace kesti::publisher
