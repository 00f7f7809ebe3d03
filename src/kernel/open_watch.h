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
#include <unordered_map>
#include <vector>

#include "base/channel.h"
#include "base/result.h"
#include "kernel/exec_watch.h"
#include "kernel/file_events.h"

namespace kesti::kernel {

struct FileOpen {
  std::string path;
  int32_t pid = 0;   // as this PID namespace numbers it; 0 for a process outside it
  std::string exe;   // the program it ran at the open; "" when unknown
  std::string name;  // its name
};

// Whether name matches the pattern (shell wildcards, no "/" in either).
bool MatchesFilePattern(const std::string& pattern, const std::string& name);

class FileOpenWatch : public PolledSource, public std::enable_shared_from_this<FileOpenWatch> {
 public:
  static constexpr size_t kQueueCapacity = 256;
  // Processes whose last program is kept; beyond, the memory starts again.
  static constexpr size_t kProgramsMax = 16384;

  // Marks what exists of files, read on hub's thread (the directories watched through the hub's
  // inotify instance); an error when the group cannot be made. Opens by ignore_pid (the agent)
  // are dropped.
  static base::Result<std::shared_ptr<FileOpenWatch>> Start(FileEvents& hub,
                                                            const std::vector<std::string>& files,
                                                            pid_t ignore_pid);
  ~FileOpenWatch() override;
  FileOpenWatch(const FileOpenWatch&) = delete;
  FileOpenWatch& operator=(const FileOpenWatch&) = delete;

  // Closed when the watch ends.
  base::Channel<FileOpen>& Opens() { return opens_; }
  // The files marked at the start.
  const std::vector<std::string>& Marked() const { return marked_; }
  // Whether executions are heard (else the program comes from /proc when the open is read).
  bool HearsExecutions() const { return hears_execs_; }
  // Opens the kernel could not queue since the last call.
  uint64_t TakeLost() { return lost_.exchange(0); }
  // Ends the watch: the hub reads it no more, and its queue is closed.
  void Stop();

  int Fd() const override { return fan_; }
  bool ReadReady(std::stop_token token) override;
  void Interrupt() override { opens_.Close(); }

 private:
  FileOpenWatch(int fan, pid_t ignore_pid, std::vector<std::string> patterns);
  bool mark(const std::string& path);
  // A file of the list created or moved in: its new inode gets the mark.
  void remark(const InotifyChange& entry);

  const int fan_;
  const pid_t ignore_pid_;
  const std::vector<std::string> patterns_;
  std::vector<std::string> marked_;
  bool hears_execs_ = false;
  DescriptorNames names_;
  std::atomic<uint64_t> lost_{0};
  base::Channel<FileOpen> opens_{kQueueCapacity};
  std::unordered_map<int32_t, std::string> program_of_;  // the last program each process ran
  FileEvents* hub_ = nullptr;
  std::unique_ptr<FileEvents::Subscription> dirs_;
};

}  // namespace kesti::kernel
