#include "logsource/tail.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

namespace kesti::logsource {

namespace {

constexpr size_t kBlock = 64 * 1024;

}  // namespace

base::Result<std::vector<std::string>> LastLines(const std::string& path, size_t n,
                                                 const TailOptions& o) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return base::ErrnoError("open " + path, errno);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return base::ErrnoError("stat " + path, err);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return base::Error(path + ": not a regular file");
  }
  const size_t limit = o.max_scan ? o.max_scan : std::max<size_t>(n, 1) * (o.max_line + 1);

  // Read backwards, block by block. `line` gathers the line being read, whose end was seen in a
  // newer block; `overlong` drops it once it passes max_line.
  std::vector<std::string> lines;  // newest first
  std::string line;
  bool overlong = false;
  bool tail_segment = true;  // what follows the file's last line feed: a line only when not empty
  auto finish = [&] {
    if (!overlong && !(tail_segment && line.empty())) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      lines.push_back(std::move(line));
    }
    line.clear();
    overlong = false;
    tail_segment = false;
  };
  auto prepend = [&](std::string_view part) {
    if (overlong) return;
    if (line.size() + part.size() > o.max_line) {
      overlong = true;
      line.clear();
    } else {
      line.insert(0, part);
    }
  };

  std::string block(kBlock, '\0');
  off_t pos = st.st_size;
  size_t scanned = 0;
  while (pos > 0 && lines.size() < n && scanned < limit) {
    const size_t want = static_cast<size_t>(std::min<off_t>(pos, static_cast<off_t>(kBlock)));
    ssize_t got = ::pread(fd, block.data(), want, pos - static_cast<off_t>(want));
    if (got != static_cast<ssize_t>(want)) break;  // the file shrank under the reading
    pos -= static_cast<off_t>(want);
    scanned += want;
    std::string_view b(block.data(), want);
    size_t end = b.size();
    while (end > 0 && lines.size() < n) {
      const size_t nl = b.rfind('\n', end - 1);
      if (nl == std::string_view::npos) break;
      prepend(b.substr(nl + 1, end - nl - 1));
      finish();
      end = nl;
    }
    if (lines.size() < n) prepend(b.substr(0, end));
  }
  // Back at the file's start: what was gathered is its first line.
  if (pos == 0 && lines.size() < n) finish();
  ::close(fd);
  std::reverse(lines.begin(), lines.end());
  return lines;
}

base::Status ForEachLine(const std::string& path, size_t max_line,
                         const std::function<void(std::string_view)>& fn) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return base::ErrnoError("open " + path, errno);
  std::string line;
  bool overlong = false;
  std::string block(kBlock, '\0');
  auto emit = [&] {
    if (!overlong) {
      std::string_view l = line;
      if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
      fn(l);
    }
    line.clear();
    overlong = false;
  };
  for (;;) {
    ssize_t n = ::read(fd, block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view b(block.data(), static_cast<size_t>(n));
    while (!b.empty()) {
      const size_t nl = b.find('\n');
      std::string_view part = b.substr(0, nl);
      if (!overlong && line.size() + part.size() > max_line) {
        overlong = true;
        line.clear();
      }
      if (!overlong) line.append(part);
      if (nl == std::string_view::npos) break;
      emit();
      b.remove_prefix(nl + 1);
    }
  }
  if (!line.empty() || overlong) emit();
  ::close(fd);
  return {};
}

}  // namespace kesti::logsource
