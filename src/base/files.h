// File helpers: whole-file reads, atomic replacement and path pieces.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace kesti::base {

// Reads a whole file; a missing file is an error of kind kNotFound.
Result<std::string> ReadFile(const std::string& path);

// Reads at most the first max_bytes of a file (a kernel file whose size is not known ahead).
Result<std::string> ReadFilePrefix(const std::string& path, size_t max_bytes);

// Reads a configuration or state file: it must be a regular file (a device, FIFO or directory is
// "<path>: not a regular file") of at most max_bytes ("<path>: larger than N bytes"), both of kind
// kInvalid. Never blocks on a FIFO and never reads without end.
Result<std::string> ReadFileLimited(const std::string& path, size_t max_bytes);

// Reads a file that decides what the agent trusts (a key, a security state): the path must be
// absolute, the file regular and not a symbolic link, and the file and its directory owned by
// root or by this process's user and writable by nobody else; otherwise an error of kind
// kInvalid (kNotFound when it does not exist), at most max_bytes as ReadFileLimited.
Result<std::string> ReadTrustedFile(const std::string& path, size_t max_bytes);

inline constexpr size_t kStateFileMax = 4096;

// A regular file opened read-only, close-on-exec and without waiting on the open (a FIFO put in
// its place cannot stall the reader), its status taken from the descriptor: what is read from it
// is the file that was checked. Anything else is "<path>: not a regular file", of kind kInvalid.
class RegularFile {
 public:
  // no_follow: a symbolic link in the last element is refused.
  static Result<RegularFile> Open(const std::string& path, bool no_follow = false);
  RegularFile(RegularFile&& o) noexcept : fd_(o.fd_), st_(o.st_), path_(std::move(o.path_)) {
    o.fd_ = -1;
  }
  RegularFile& operator=(RegularFile&&) = delete;
  ~RegularFile();
  int fd() const { return fd_; }
  // The status at the open.
  const struct stat& Stat() const { return st_; }
  uint64_t size() const { return static_cast<uint64_t>(st_.st_size); }
  // The rest of the file from where the descriptor stands; more than max_bytes is
  // "<path>: larger than N bytes", of kind kInvalid, even for a file that grows while read.
  Result<std::string> ReadAll(size_t max_bytes);

 private:
  RegularFile(int fd, const struct stat& st, std::string path)
      : fd_(fd), st_(st), path_(std::move(path)) {}
  int fd_;
  struct stat st_;
  std::string path_;
};

// Replaces path with data so that a reader sees the old content or the new one, never a part:
// a temporary file in the same directory is written, given mode, fsynced and renamed over path,
// and the directory is fsynced. On failure the temporary file is removed and path is untouched.
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// Writes all of data to fd, retrying short writes and interruptions.
Status WriteAll(int fd, std::string_view data);

// The directory part of a path: "." when it has no slash, "/" for a file in the root.
std::string DirName(const std::string& path);

// The last element of a path: all of it when it has no slash, "" when it ends with one.
std::string BaseName(std::string_view path);

// Creates dir and its missing parents with mode (before the umask); true when dir is a directory
// afterwards.
bool MakeDirs(const std::string& dir, mode_t mode);

// Renames a damaged file to "<path>.damaged-<UTC time>", so that a new one can take its place
// without the old content being lost; returns the new name.
Result<std::string> MoveAside(const std::string& path);

// Joins two path pieces with one slash.
std::string JoinPath(std::string_view dir, std::string_view name);

// The value of HOME, or "" when unset.
std::string HomeDir();

// Lexical path cleaning: repeated slashes collapsed, "." removed, ".." resolved, no trailing slash.
std::string CleanPath(std::string_view path);

}  // namespace kesti::base
