#include "kernel/open_watch.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <unordered_map>

#include "base/files.h"
#include "base/text.h"
#include "base/thread.h"
#include "kernel/exec_watch.h"
#include "kernel/inotify_watch.h"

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

FileOpenWatch::FileOpenWatch(int fan, std::unique_ptr<InotifyWatch> dirs, pid_t ignore_pid,
                             std::vector<std::string> patterns)
    : fan_(fan), dirs_(std::move(dirs)), ignore_pid_(ignore_pid), patterns_(std::move(patterns)) {}

base::Result<std::unique_ptr<FileOpenWatch>> FileOpenWatch::Start(
    const std::vector<std::string>& files, pid_t ignore_pid) {
  // The event's descriptor names the file that was opened, on any filesystem.
  int fan = ::fanotify_init(FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_NONBLOCK,
                            O_RDONLY | O_LARGEFILE | O_CLOEXEC);
  if (fan < 0) return base::ErrnoError("fanotify_init", errno);
  auto dirs = InotifyWatch::Open();
  if (!dirs) {
    ::close(fan);
    return dirs.error();
  }
  std::unique_ptr<FileOpenWatch> w(new FileOpenWatch(fan, std::move(*dirs), ignore_pid, files));
  int ignored = 0;
  w->hears_execs_ = MarkEveryFilesystem(fan, FAN_OPEN_EXEC, ignored) > 0;
  std::set<std::string> watched;
  for (const auto& f : files) {
    const std::string dir = base::DirName(f);
    // A directory that cannot be watched only loses the marking of a file replaced later.
    if (watched.insert(dir).second) (void)w->dirs_->Watch(dir, IN_CREATE | IN_MOVED_TO);
    for (const auto& path : expand(f)) {
      if (w->mark(path)) w->marked_.push_back(path);
    }
  }
  w->stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  w->reader_ = std::thread([p = w.get()] { p->run(); });
  return w;
}

FileOpenWatch::~FileOpenWatch() {
  Stop();
  if (stop_fd_ >= 0) ::close(stop_fd_);
  ::close(fan_);
}

void FileOpenWatch::Stop() {
  stop_.request_stop();
  if (reader_.joinable()) {
    uint64_t one = 1;
    (void)!::write(stop_fd_, &one, sizeof one);
    reader_.join();
  }
  opens_.Close();
}

bool FileOpenWatch::mark(const std::string& path) {
  return ::fanotify_mark(fan_, FAN_MARK_ADD, FAN_OPEN, AT_FDCWD, path.c_str()) == 0;
}

void FileOpenWatch::run() {
  base::NameThread("kesti-openwatch");
  alignas(fanotify_event_metadata) char buf[8 * 1024];
  pollfd fds[3] = {{stop_fd_, POLLIN, 0}, {fan_, POLLIN, 0}, {dirs_->Fd(), POLLIN, 0}};
  auto token = stop_.get_token();
  std::vector<InotifyChange> entries;
  std::unordered_map<int32_t, std::string> program_of;  // the last program each process ran
  for (;;) {
    if (::poll(fds, 3, -1) < 0 && errno != EINTR) return;
    if (fds[0].revents) return;
    if (fds[2].revents) {
      // A file of the list created or moved in: its new inode gets the mark.
      entries.clear();
      uint64_t ignored = 0;
      dirs_->Read(entries, ignored);
      for (const auto& e : entries) {
        const std::string dir = base::DirName(e.path), name = base::BaseName(e.path);
        for (const auto& p : patterns_) {
          if (base::DirName(p) == dir && MatchesFilePattern(base::BaseName(p), name)) {
            (void)mark(e.path);
            break;
          }
        }
      }
    }
    if (!fds[1].revents) continue;
    for (;;) {
      ssize_t n = ::read(fan_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      for (const auto& r : DecodeFanotify(std::string_view(buf, static_cast<size_t>(n)))) {
        if (r.overflow) lost_.fetch_add(1);
        if (r.fd < 0) continue;
        std::string path = readLink("/proc/self/fd/" + std::to_string(r.fd));
        ::close(r.fd);
        if (r.pid == ignore_pid_ || path.empty()) continue;
        if (path.ends_with(" (deleted)")) path.resize(path.size() - 10);
        if ((r.mask & FAN_OPEN_EXEC) && !(r.mask & FAN_OPEN)) {
          if (IsLoader(path)) continue;
          if (program_of.size() >= kProgramsMax) program_of.clear();
          program_of[r.pid] = std::move(path);
          continue;
        }
        FileOpen open;
        open.path = std::move(path);
        open.pid = r.pid;
        if (auto p = program_of.find(r.pid); p != program_of.end()) {
          open.exe = p->second;
          open.name = base::BaseName(open.exe);
        } else if (r.pid > 0) {
          // A process that ran its program before the watch began: /proc, read at once.
          const std::string proc = "/proc/" + std::to_string(r.pid);
          open.exe = readLink(proc + "/exe");
          open.name = std::string(base::TrimSpace(base::ReadFile(proc + "/comm").value_or("")));
        }
        if (opens_.Send(std::move(open), token) != base::SendStatus::kOk) return;
      }
    }
  }
}

}  // namespace kesti::kernel
