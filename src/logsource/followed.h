// A log file followed from one reading to the next: each reading hands over the complete lines
// written since the previous one, in order, from the saved inode and offset. A rotation is
// followed (the rest of the rotated file, the same path with ".1", first, then the new file from
// its start), a file cut in place is read again from its start, and a reading takes at most
// max_read bytes: what is left is the next reading's, never skipped. A line longer than max_line
// is skipped. The first reading takes the last first_read bytes, from the first line that begins
// in them.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace kesti::logsource {

class FollowedFile {
 public:
  struct Limits {
    size_t max_line = 8 * 1024;
    off_t first_read = 1 << 20;
    off_t max_read = 8 << 20;
  };

  explicit FollowedFile(std::string path) : FollowedFile(std::move(path), Limits{}) {}
  FollowedFile(std::string path, Limits limits) : path_(std::move(path)), limits_(limits) {}
  // Hands each new complete line to add; false when the file is not there (or not a file).
  bool Read(const std::function<void(std::string_view)>& add);
  // Whether a reading stopped at max_read with more to read.
  bool Behind() const { return behind_; }

 private:
  void readFrom(const std::string& path, off_t from, off_t to, bool align,
                const std::function<void(std::string_view)>& add);
  const std::string path_;
  const Limits limits_;
  bool started_ = false, behind_ = false;
  bool skip_line_ = false;  // the reading begins inside a line too long to hold
  ino_t inode_ = 0;
  off_t offset_ = 0;
};

}  // namespace kesti::logsource
