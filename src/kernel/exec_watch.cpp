#include "kernel/exec_watch.h"

#include <fcntl.h>
#include <glob.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <set>

#include "sysinfo/sysinfo.h"

namespace kesti::kernel {

namespace {

// Filesystems nothing is executed from.
bool pseudo(std::string_view type) {
  static const std::set<std::string_view> kTypes = {
      "proc",      "sysfs",      "cgroup",   "cgroup2",    "devpts",   "mqueue",  "debugfs",
      "tracefs",   "securityfs", "pstore",   "bpf",        "configfs", "fusectl", "binfmt_misc",
      "hugetlbfs", "autofs",     "efivarfs", "rpc_pipefs", "nsfs"};
  return kTypes.count(type) > 0;
}

}  // namespace

std::vector<FanotifyRecord> DecodeFanotify(std::string_view buf) {
  std::vector<FanotifyRecord> out;
  const char* p = buf.data();
  size_t left = buf.size();
  while (left >= FAN_EVENT_METADATA_LEN) {
    fanotify_event_metadata md;
    std::memcpy(&md, p, sizeof md);
    if (md.vers != FANOTIFY_METADATA_VERSION || md.event_len < FAN_EVENT_METADATA_LEN ||
        md.event_len > left) {
      break;
    }
    FanotifyRecord r;
    r.mask = md.mask;
    r.pid = md.pid;
    r.fd = md.fd;
    r.overflow = (md.mask & FAN_Q_OVERFLOW) != 0;
    out.push_back(r);
    p += md.event_len;
    left -= md.event_len;
  }
  return out;
}

size_t MarkEveryFilesystem(int fd, uint64_t mask, int& last_err) {
  size_t marks = 0;
  std::set<std::string> done;
  for (const auto& m : sysinfo::ReadMounts("/").value_or(std::vector<sysinfo::Partition>{})) {
    const std::string& point = m.mountpoint;
    if (pseudo(m.fstype) || !done.insert(point).second) continue;
    // A filesystem mark covers every mount of that filesystem; a mount mark is the fallback
    // where the filesystem cannot take one.
    if (::fanotify_mark(fd, FAN_MARK_ADD | FAN_MARK_FILESYSTEM, mask, AT_FDCWD, point.c_str()) ==
            0 ||
        ::fanotify_mark(fd, FAN_MARK_ADD | FAN_MARK_MOUNT, mask, AT_FDCWD, point.c_str()) == 0) {
      ++marks;
    } else {
      last_err = errno;
    }
  }
  return marks;
}

bool IsLoader(std::string_view path) {
  return path.find("/ld-linux") != std::string_view::npos ||
         path.find("/ld-musl") != std::string_view::npos;
}

size_t IgnoreLoaders(int fd) {
  static constexpr const char* kPlaces[] = {"/lib*/ld-linux*.so*", "/lib/*/ld-linux*.so*",
                                            "/usr/lib*/ld-linux*.so*", "/usr/lib/*/ld-linux*.so*",
                                            "/lib/ld-musl-*.so*"};
  size_t marked = 0;
  for (const char* place : kPlaces) {
    glob_t found{};
    if (::glob(place, GLOB_NOSORT, nullptr, &found) == 0) {
      for (size_t i = 0; i < found.gl_pathc; ++i) {
        // The link names the loader's file: the mark is on that inode, whatever name it is run by.
        if (::fanotify_mark(fd, FAN_MARK_ADD | FAN_MARK_IGNORED_MASK | FAN_MARK_IGNORED_SURV_MODIFY,
                            FAN_OPEN_EXEC, AT_FDCWD, found.gl_pathv[i]) == 0) {
          ++marked;
        }
      }
    }
    ::globfree(&found);
  }
  return marked;
}

DescriptorNames::DescriptorNames()
    : dir_(::open("/proc/self/fd", O_PATH | O_DIRECTORY | O_CLOEXEC)) {}

DescriptorNames::~DescriptorNames() {
  if (dir_ >= 0) ::close(dir_);
}

std::string DescriptorNames::Of(int fd) const {
  char name[16], path[4096];
  auto [end, ec] = std::to_chars(name, name + sizeof name - 1, fd);
  *end = '\0';
  ssize_t n = -1;
  if (dir_ >= 0) {
    n = ::readlinkat(dir_, name, path, sizeof path);
  } else {
    n = ::readlink(("/proc/self/fd/" + std::string(name)).c_str(), path, sizeof path);
  }
  return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

base::Result<std::unique_ptr<ExecWatch>> ExecWatch::Open() {
  int fd = ::fanotify_init(FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_NONBLOCK,
                           O_RDONLY | O_LARGEFILE | O_CLOEXEC);
  if (fd < 0) return base::ErrnoError("fanotify_init", errno);
  int last_err = 0;
  const size_t marks = MarkEveryFilesystem(fd, FAN_OPEN_EXEC, last_err);
  if (marks == 0) {
    ::close(fd);
    return base::ErrnoError("fanotify_mark", last_err ? last_err : ENOENT);
  }
  (void)IgnoreLoaders(fd);
  return std::unique_ptr<ExecWatch>(new ExecWatch(fd, marks));
}

ExecWatch::~ExecWatch() { ::close(fd_); }

void ExecWatch::Read(std::vector<ExecOpen>& out, uint64_t& lost) {
  // Each event of a read arrives with a descriptor the kernel opened for it: a read takes at most
  // kMaxHeld events, and each descriptor is closed as soon as its path is read, so an exec storm
  // never holds more than that many (a larger read held thousands, past a service's limit).
  alignas(fanotify_event_metadata) char buf[kMaxHeld * sizeof(fanotify_event_metadata)];
  for (;;) {
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (n == 0) return;
    for (const auto& r : DecodeFanotify(std::string_view(buf, static_cast<size_t>(n)))) {
      if (r.overflow) ++lost;
      if (r.fd < 0) continue;
      std::string path = names_.Of(r.fd);
      struct stat st {};
      const bool known = ::fstat(r.fd, &st) == 0;
      ::close(r.fd);
      // PID 0: a process outside this PID namespace.
      if (!path.empty() && r.pid > 0) {
        out.push_back({r.pid, std::move(path), known ? static_cast<uint64_t>(st.st_dev) : 0,
                       known ? static_cast<uint64_t>(st.st_ino) : 0});
      }
    }
  }
}

}  // namespace kesti::kernel
