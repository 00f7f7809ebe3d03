#include "logsource/followed.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace kesti::logsource {

void FollowedFile::readFrom(const std::string& path, off_t from, off_t to, bool align,
                            const std::function<void(std::string_view)>& add) {
  behind_ = to - from > limits_.max_read;
  to = std::min(to, from + limits_.max_read);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return;
  std::string buf(static_cast<size_t>(to - from), '\0');
  ssize_t n = buf.empty() ? 0 : ::pread(fd, buf.data(), buf.size(), from);
  ::close(fd);
  if (n == 0) offset_ = from;
  if (n <= 0) return;
  buf.resize(static_cast<size_t>(n));
  size_t start = 0;
  // A first reading that begins inside the file may begin inside a line, and so does one that
  // follows a line too long to hold: it starts at the next.
  if (align || skip_line_) {
    size_t nl = buf.find('\n');
    skip_line_ = nl == std::string::npos;
    if (skip_line_) {
      offset_ = from + static_cast<off_t>(buf.size());
      return;
    }
    start = nl + 1;
  }
  while (start < buf.size()) {
    size_t nl = buf.find('\n', start);
    if (nl == std::string::npos) break;  // a line still being written: the next reading has it
    if (nl - start <= limits_.max_line) add(std::string_view(buf).substr(start, nl - start));
    start = nl + 1;
  }
  // A whole reading without a line's end: that line is too long to hold, and is skipped.
  if (start == 0 && behind_) {
    skip_line_ = true;
    start = buf.size();
  }
  offset_ = from + static_cast<off_t>(start);
}

bool FollowedFile::Read(const std::function<void(std::string_view)>& add) {
  struct stat st;
  if (::stat(path_.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (!started_) {
    started_ = true;
    inode_ = st.st_ino;
    const off_t from = std::max<off_t>(0, st.st_size - limits_.first_read);
    readFrom(path_, from, st.st_size, from > 0, add);
    return true;
  }
  if (st.st_ino != inode_) {
    // Rotated: what the old file got since the last reading is in its rotated sibling.
    struct stat old;
    const std::string rotated = path_ + ".1";
    if (::stat(rotated.c_str(), &old) == 0 && old.st_ino == inode_ && old.st_size > offset_) {
      readFrom(rotated, offset_, old.st_size, false, add);
      if (behind_) return true;  // the rest of the rotated file first
    }
    inode_ = st.st_ino;
    offset_ = 0;
  } else if (st.st_size < offset_) {
    offset_ = 0;  // cut in place (copytruncate)
  }
  behind_ = false;
  if (st.st_size > offset_) readFrom(path_, offset_, st.st_size, false, add);
  return true;
}

}  // namespace kesti::logsource
