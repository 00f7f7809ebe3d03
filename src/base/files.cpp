#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>

#include "base/time.h"

namespace kesti::base {

Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("write", errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

std::string DirName(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

namespace {

// Reads fd to its end, or to one byte past max_bytes.
Result<std::string> readAll(int fd, const std::string& path, size_t max_bytes) {
  std::string out;
  char buf[65536];
  while (out.size() <= max_bytes) {
    size_t want = std::min(sizeof buf, max_bytes + 1 - out.size());
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("read " + path, errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Closes a descriptor when it goes out of scope.
struct FdCloser {
  int fd;
  ~FdCloser() { ::close(fd); }
};

}  // namespace

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ErrnoError("open " + path, errno);
  FdCloser closer{fd};
  return readAll(fd, path, std::numeric_limits<size_t>::max() - 1);
}

Result<std::string> ReadFilePrefix(const std::string& path, size_t max_bytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ErrnoError("open " + path, errno);
  FdCloser closer{fd};
  auto out = readAll(fd, path, max_bytes);
  if (out && out->size() > max_bytes) out->resize(max_bytes);
  return out;
}

namespace {

// Owned by root or by this process's user, and not writable by group or others.
bool closedToOthers(const struct stat& st) {
  return (st.st_uid == 0 || st.st_uid == ::geteuid()) && (st.st_mode & 022) == 0;
}

// A regular file of at most max_bytes; when trusted, also not a link and closed to others.
Result<std::string> readRegular(const std::string& path, size_t max_bytes, bool trusted) {
  auto f = RegularFile::Open(path, trusted);
  if (!f) return f.error();
  if (trusted && !closedToOthers(f->Stat())) {
    return Error(path + ": writable by another user", ErrorKind::kInvalid);
  }
  return f->ReadAll(max_bytes);
}

}  // namespace

Result<RegularFile> RegularFile::Open(const std::string& path, bool no_follow) {
  int fd = ::open(path.c_str(),
                  O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | (no_follow ? O_NOFOLLOW : 0));
  if (fd < 0) return ErrnoError("open " + path, errno);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return ErrnoError("stat " + path, err);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Error(path + ": not a regular file", ErrorKind::kInvalid);
  }
  // Reads of a regular file never wait; the flag only served the open.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return RegularFile(fd, st, path);
}

RegularFile::~RegularFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::string> RegularFile::ReadAll(size_t max_bytes) {
  auto out = readAll(fd_, path_, max_bytes);
  if (out && out->size() > max_bytes) {
    return Error(path_ + ": larger than " + std::to_string(max_bytes) + " bytes",
                 ErrorKind::kInvalid);
  }
  return out;
}

Result<std::string> ReadFileLimited(const std::string& path, size_t max_bytes) {
  return readRegular(path, max_bytes, false);
}

Result<std::string> ReadTrustedFile(const std::string& path, size_t max_bytes) {
  if (path.empty() || path[0] != '/') {
    return Error(path + ": not an absolute path", ErrorKind::kInvalid);
  }
  struct stat dir;
  std::string parent = DirName(path);
  if (::stat(parent.c_str(), &dir) != 0) return ErrnoError("stat " + parent, errno);
  if (!closedToOthers(dir)) {
    return Error(parent + ": writable by another user", ErrorKind::kInvalid);
  }
  return readRegular(path, max_bytes, true);
}

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  std::string tmp = path + ".tmp-XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return ErrnoError("create temporary file for " + path, errno);
  auto fail = [&](Error e) -> Status {
    ::close(fd);
    ::unlink(tmp.c_str());
    return Error::Wrap("write " + path, e);
  };
  if (::fchmod(fd, mode) != 0) return fail(ErrnoError("chmod", errno));
  if (Status s = WriteAll(fd, data); !s) return fail(s.error());
  if (::fsync(fd) != 0) return fail(ErrnoError("fsync", errno));
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Error::Wrap("write " + path, ErrnoError("close", err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Error::Wrap("write " + path, ErrnoError("rename", err));
  }
  // The rename is durable only once the directory entry is on disk.
  int dfd = ::open(DirName(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

bool MakeDirs(const std::string& dir, mode_t mode) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  size_t slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0 && !MakeDirs(dir.substr(0, slash), mode)) {
    return false;
  }
  if (::mkdir(dir.c_str(), mode) == 0) return true;
  return errno == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Result<std::string> MoveAside(const std::string& path) {
  std::string aside = path + ".damaged-" +
                      FormatRFC3339(std::chrono::time_point_cast<std::chrono::nanoseconds>(
                          std::chrono::system_clock::now()));
  if (::rename(path.c_str(), aside.c_str()) != 0) return ErrnoError("rename " + path, errno);
  return aside;
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && out.back() != '/') out += '/';
  out.append(name);
  return out;
}

std::string HomeDir() {
  const char* home = std::getenv("HOME");
  return home ? home : "";
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t dotdot_floor = 0;  // leading ".." of a relative path are kept
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (parts.size() > dotdot_floor) {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
        dotdot_floor = parts.size();
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out.append(parts[k]);
  }
  if (out.empty()) return ".";
  return out;
}

}  // namespace kesti::base
