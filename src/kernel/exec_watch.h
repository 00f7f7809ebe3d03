// A fanotify group told of every file opened to be executed (FAN_OPEN_EXEC) on the host's
// filesystems. The event holds a descriptor of the file, so the executable's path is known even
// when the process is gone before /proc can be read. Needs CAP_SYS_ADMIN.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace kesti::kernel {

struct ExecOpen {
  int32_t pid = 0;
  std::string path;
  uint64_t dev = 0, ino = 0;  // the file opened, as stat gives it
};

// One decoded fanotify event: its mask, the process, the descriptor (or -1), whether the queue
// overflowed.
struct FanotifyRecord {
  uint64_t mask = 0;
  int32_t pid = 0;
  int fd = -1;
  bool overflow = false;
};

// Decodes the fanotify metadata records of buf; a record of a version other than the one this
// build knows, or one that runs past the end, ends the decoding.
std::vector<FanotifyRecord> DecodeFanotify(std::string_view buf);

// Adds a mark for the events of mask to fd on every mounted filesystem (from
// /proc/self/mountinfo) except the kernel's pseudo-filesystems; the number that took, and in
// last_err the errno of the last one that did not.
size_t MarkEveryFilesystem(int fd, uint64_t mask, int& last_err);

// The dynamic loader, opened for execution right after the program, is not the program.
bool IsLoader(std::string_view path);

// Adds to fd an ignore mark for FAN_OPEN_EXEC on each dynamic loader of this host's usual places,
// so that the kernel no longer queues the loader's open at every exec (half of what an exec
// group hears); the number that took. A loader replaced later (a libc upgrade) is a new file
// without the mark, which IsLoader still recognises.
size_t IgnoreLoaders(int fd);

// Names the descriptors that fanotify events carry, by their entries in the descriptor directory
// of the process that built it, opened once: a readlink of "/proc/self/fd/N" walks four
// components at every event.
class DescriptorNames {
 public:
  DescriptorNames();
  ~DescriptorNames();
  DescriptorNames(const DescriptorNames&) = delete;
  DescriptorNames& operator=(const DescriptorNames&) = delete;

  // The path fd names, "" when it cannot be read.
  std::string Of(int fd) const;

 private:
  int dir_;
};

class ExecWatch {
 public:
  // Descriptors a read of a descriptor-carrying fanotify group opens at most.
  static constexpr size_t kMaxHeld = 64;

  // Marks every mounted filesystem (from /proc/self/mountinfo) except the kernel's
  // pseudo-filesystems; fails when no mark takes.
  static base::Result<std::unique_ptr<ExecWatch>> Open();
  ~ExecWatch();
  ExecWatch(const ExecWatch&) = delete;
  ExecWatch& operator=(const ExecWatch&) = delete;

  int Fd() const { return fd_; }
  size_t Marks() const { return marks_; }
  // Reads what is queued without waiting; a queue overflow adds to lost.
  void Read(std::vector<ExecOpen>& out, uint64_t& lost);

 private:
  ExecWatch(int fd, size_t marks) : fd_(fd), marks_(marks) {}
  int fd_;
  size_t marks_;
  DescriptorNames names_;
};

}  // namespace kesti::kernel
