#include "kernel/open_watch.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/fanotify.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "base/files.h"
#include "base/text.h"
#include "kernel/exec_watch.h"

namespace kesti::kernel {

namespace {

std::string readLink(const std::string& link) {
  char buf[4096];
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// The entries of dir that match the pattern, in name order.
std::vector<std::string> expand(const std::string& pattern) {
  const std::string dir = base::DirName(pattern);
  const std::string last = base::BaseName(pattern);
  if (last.find_first_of("*?[") == std::string::npos) return {pattern};
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (MatchesFilePattern(last, e->d_name)) out.push_back(dir + "/" + e->d_name);
    }
    ::closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

bool MatchesFilePattern(const std::string& pattern, const std::string& name) {
  return ::fnmatch(pattern.c_str(), name.c_str(), FNM_PERIOD) == 0;
}

FileOpenWatch::FileOpenWatch(int fan, pid_t ignore_pid, std::vector<std::string> patterns)
    : fan_(fan), ignore_pid_(ignore_pid), patterns_(std::move(patterns)) {}

base::Result<std::shared_ptr<FileOpenWatch>> FileOpenWatch::Start(
    FileEvents& hub, const std::vector<std::string>& files, pid_t ignore_pid) {
  // The event's descriptor names the file that was opened, on any filesystem.
  int fan = ::fanotify_init(FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_NONBLOCK,
                            O_RDONLY | O_LARGEFILE | O_CLOEXEC);
  if (fan < 0) return base::ErrnoError("fanotify_init", errno);
  std::shared_ptr<FileOpenWatch> w(new FileOpenWatch(fan, ignore_pid, files));
  int ignored = 0;
  w->hears_execs_ = MarkEveryFilesystem(fan, FAN_OPEN_EXEC, ignored) > 0;
  if (w->hears_execs_) (void)IgnoreLoaders(fan);
  w->dirs_ = hub.Subscribe([p = w.get()](const InotifyChange& e) { p->remark(e); });
  std::set<std::string> watched;
  for (const auto& f : files) {
    const std::string dir = base::DirName(f);
    // A directory that cannot be watched only loses the marking of a file replaced later.
    if (watched.insert(dir).second) (void)w->dirs_->Watch(dir, IN_CREATE | IN_MOVED_TO);
    for (const auto& path : expand(f)) {
      if (w->mark(path)) w->marked_.push_back(path);
    }
  }
  w->hub_ = &hub;
  hub.Attach(w);
  return w;
}

FileOpenWatch::~FileOpenWatch() {
  dirs_.reset();  // no re-marking once the group is closed
  ::close(fan_);
}

void FileOpenWatch::Stop() {
  dirs_.reset();
  if (hub_) hub_->Detach(shared_from_this());
  hub_ = nullptr;
  opens_.Close();
}

bool FileOpenWatch::mark(const std::string& path) {
  return ::fanotify_mark(fan_, FAN_MARK_ADD, FAN_OPEN, AT_FDCWD, path.c_str()) == 0;
}

void FileOpenWatch::remark(const InotifyChange& entry) {
  if (entry.path.empty()) return;  // an overflow: the files already marked stay marked
  const std::string dir = base::DirName(entry.path), name = base::BaseName(entry.path);
  for (const auto& p : patterns_) {
    if (base::DirName(p) == dir && MatchesFilePattern(base::BaseName(p), name)) {
      (void)mark(entry.path);
      return;
    }
  }
}

bool FileOpenWatch::ReadReady(std::stop_token token) {
  // At most ExecWatch::kMaxHeld descriptors opened by one read, each closed once its path is read.
  alignas(fanotify_event_metadata) char buf[ExecWatch::kMaxHeld * sizeof(fanotify_event_metadata)];
  for (;;) {
    ssize_t n = ::read(fan_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return true;
    if (n <= 0) {
      opens_.Close();
      return false;
    }
    for (const auto& r : DecodeFanotify(std::string_view(buf, static_cast<size_t>(n)))) {
      if (r.overflow) lost_.fetch_add(1);
      if (r.fd < 0) continue;
      std::string path = names_.Of(r.fd);
      ::close(r.fd);
      if (r.pid == ignore_pid_ || path.empty()) continue;
      if (path.ends_with(" (deleted)")) path.resize(path.size() - 10);
      if ((r.mask & FAN_OPEN_EXEC) && !(r.mask & FAN_OPEN)) {
        if (IsLoader(path)) continue;
        if (program_of_.size() >= kProgramsMax) program_of_.clear();
        program_of_[r.pid] = std::move(path);
        continue;
      }
      FileOpen open;
      open.path = std::move(path);
      open.pid = r.pid;
      if (auto p = program_of_.find(r.pid); p != program_of_.end()) {
        open.exe = p->second;
        open.name = base::BaseName(open.exe);
      } else if (r.pid > 0) {
        // A process that ran its program before the watch began: /proc, read at once.
        const std::string proc = "/proc/" + std::to_string(r.pid);
        open.exe = readLink(proc + "/exe");
        open.name = std::string(base::TrimSpace(base::ReadFile(proc + "/comm").value_or("")));
      }
      if (opens_.Send(std::move(open), token) != base::SendStatus::kOk) return false;
    }
  }
}

}  // namespace kesti::kernel
