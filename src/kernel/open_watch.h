// Opens of a few chosen files (the credential files): a fanotify group with an inode mark on each
// of them, so that no other open on the host reaches the agent, and an inotify watch on their
// directories for entries created or moved in, so that a file replaced by a rename (as the account
// tools write it) is marked again at once. A file is named by its path or by a pattern in its last
// element ("/etc/ssh/ssh_host_*_key"). The same group hears every execution, in the kernel's
// order with the opens, so the program that opened a file is the one the process ran then, not
// one it ran since or one /proc no longer shows. Needs CAP_SYS_ADMIN.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "base/result.h"

namespace kesti::kernel {

struct FileOpen {
  std::string path;
  int32_t pid = 0;   // as this PID namespace numbers it; 0 for a process outside it
  std::string exe;   // the program it ran at the open; "" when unknown
  std::string name;  // its name
};

// Whether name matches the pattern (shell wildcards, no "/" in either).
bool MatchesFilePattern(const std::string& pattern, const std::string& name);

class FileOpenWatch {
 public:
  static constexpr size_t kQueueCapacity = 256;
  // Processes whose last program is kept; beyond, the memory starts again.
  static constexpr size_t kProgramsMax = 16384;

  // Marks what exists of files; an error when the group cannot be made. Opens by ignore_pid (the
  // agent) are dropped.
  static base::Result<std::unique_ptr<FileOpenWatch>> Start(const std::vector<std::string>& files,
                                                            pid_t ignore_pid);
  ~FileOpenWatch();
  FileOpenWatch(const FileOpenWatch&) = delete;
  FileOpenWatch& operator=(const FileOpenWatch&) = delete;

  // Closed when the reader ends.
  base::Channel<FileOpen>& Opens() { return opens_; }
  // The files marked at the start.
  const std::vector<std::string>& Marked() const { return marked_; }
  // Whether executions are heard (else the program comes from /proc when the open is read).
  bool HearsExecutions() const { return hears_execs_; }
  // Opens the kernel could not queue since the last call.
  uint64_t TakeLost() { return lost_.exchange(0); }
  void Stop();

 private:
  FileOpenWatch(int fan, std::unique_ptr<class InotifyWatch> dirs, pid_t ignore_pid,
                std::vector<std::string> patterns);
  void run();
  bool mark(const std::string& path);

  const int fan_;
  const std::unique_ptr<class InotifyWatch> dirs_;
  const pid_t ignore_pid_;
  const std::vector<std::string> patterns_;
  std::vector<std::string> marked_;
  bool hears_execs_ = false;
  int stop_fd_ = -1;
  std::atomic<uint64_t> lost_{0};
  base::Channel<FileOpen> opens_{kQueueCapacity};
  std::stop_source stop_;
  std::thread reader_;
};

}  // namespace kesti::kernel
