// The native tree watch: one fanotify group in file-identifier mode (directory handle and entry
// name in each event, with the PID of the process that made the change) and one mark per
// filesystem, covering every directory of the roots at any depth with no budget. Paths are rebuilt
// from the handles the kernel reports and normalised before they are matched against the roots;
// a change outside every root is dropped, and so is one made by the agent itself. A directory
// outside every root and above none gets an evictable ignore mark the first time one of its
// files is written, so that the kernel drops the writes and attribute changes of its entries
// instead of waking the agent for each (creations, removals and moves still come: a directory
// moved into scope flushes every ignore mark). Needs CAP_SYS_ADMIN and, to rebuild paths,
// CAP_DAC_READ_SEARCH.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/channel.h"
#include "base/result.h"
#include "kernel/file_events.h"

namespace kesti::kernel {

// One decoded event of the kernel's buffer.
struct fanEvent {
  uint64_t Mask = 0;
  int32_t PID = 0;
  int32_t HandleType = 0;
  std::string Handle;
  std::string Name;
  uint64_t Fsid = 0;
  bool HasDirHandle = false;
};

struct fanBuffer {
  std::vector<fanEvent> events;  // those with a handle, in order
  uint64_t overflows = 0;        // queue-overflow notices: changes the kernel could not queue
};

// Decodes the events of buf, stopping at the first one whose header is not sound (length below
// 24 or past the end, a version other than 3, a bad metadata length).
fanBuffer parseFanotifyBuffer(std::string_view buf);
// Takes the first usable identifier record of one event's info bytes into e; false when none.
bool decodeFanInfo(std::string_view info, fanEvent& e);

std::string fanCacheKey(uint64_t fsid, int32_t handle_type, std::string_view handle);
// Lexically cleaned, without a trailing "/" (except for "/" itself).
std::string normalizeFanPath(std::string_view path);
// dir alone for an object handle, an empty name or "."; else dir/name, cleaned.
std::string joinFanPath(std::string_view dir, std::string_view name, bool dir_handle);
// Why paths cannot be rebuilt from handles, in French.
std::string explainHandleFailure(int err);
// Whether a handle of one of paths can be opened again (errno value on failure; ENOENT when no
// path exists).
int probeHandleResolution(const std::vector<std::string>& paths);

// One change; an event the kernel merged from several (a creation and a move) gives one each.
struct nativeChange {
  std::string Path;
  std::string Op;  // "create", "write", "rename" or "delete"
  int32_t PID = 0;
  // Told by inotify (no author, and the agent's own changes among them), not by the tree watch;
  // with a directory created or moved in.
  bool Inotify = false;
  bool NewDir = false;
  // The file's attributes (its mode among them) changed.
  bool Attrib = false;
  // Not a change: the file was run (Op "exec"), as the process source told it.
  bool Exec = false;
};

class NativeTreeWatch : public PolledSource, public std::enable_shared_from_this<NativeTreeWatch> {
 public:
  static constexpr size_t kQueueCapacity = 1024;

  // What the watch has to say, one line at a time (the caller's logger).
  using LogFn = std::function<void(const std::string&)>;

  // Starts the watch on paths, read on hub's thread, its changes sent to out (waiting for room,
  // so that the back-pressure reaches the kernel's queue); nullptr, after saying why through log,
  // when it cannot run. Changes made by ignore_pid (the agent) are dropped.
  static std::shared_ptr<NativeTreeWatch> Start(FileEvents& hub,
                                                const std::vector<std::string>& paths,
                                                pid_t ignore_pid, LogFn log,
                                                base::Channel<nativeChange>& out);
  ~NativeTreeWatch() override;
  NativeTreeWatch(const NativeTreeWatch&) = delete;
  NativeTreeWatch& operator=(const NativeTreeWatch&) = delete;

  // Whether the watch has ended (a read error): its roots are then watched by no one.
  bool Ended() const { return ended_.load(); }
  // Changes the kernel reported lost since the last call.
  uint64_t TakeLost() { return lost_.exchange(0); }
  // Changes in scope or not whose path could not be rebuilt (too long, unreachable) since the
  // last call.
  uint64_t TakeUnresolved() { return unresolved_.exchange(0); }
  // Roots in scope, and the existing roots whose filesystem could not be marked (left to another
  // watch).
  const std::vector<std::string>& Roots() const { return roots_; }
  const std::vector<std::string>& Unmarked() const { return unmarked_; }
  // Directories whose entries' writes the kernel drops now (ignore marks in place).
  size_t IgnoredDirs() const { return ignoredCount_.load(); }
  // Changes read from the kernel that were outside every root, since the start.
  uint64_t OutOfScope() const { return outOfScope_.load(); }
  // Ends the watch: the hub reads it no more.
  void Stop();

  int Fd() const override { return fd_; }
  bool ReadReady(std::stop_token token) override;
  void Interrupt() override { interrupt_.request_stop(); }

  bool inScope(std::string_view path) const;
  // Whether path is a strict ancestor of a root (what is created there may become one).
  bool aboveARoot(std::string_view path) const;
  // Rebuilds the path of an event, and of the directory its handle names (key: the handle's cache
  // key, set in every case); false when the object is gone or cannot be resolved.
  bool resolvePath(const fanEvent& e, std::string& key, std::string& dir, std::string& path);

 private:
  NativeTreeWatch(int fd, pid_t ignore_pid, LogFn log, base::Channel<nativeChange>& out);
  void noteResolveFailure(int err);
  void closeAll();
  // Asks the kernel to drop the writes of the entries of e's directory (outside every root).
  void ignoreDir(const fanEvent& e, const std::string& key);
  // Removes every ignore mark: a directory may have moved into scope.
  void flushIgnores();

  struct CachedDir {
    std::string path;
    std::chrono::steady_clock::time_point at;
  };

  const int fd_;
  const pid_t ignore_pid_;
  const LogFn log_;
  FileEvents* hub_ = nullptr;
  std::vector<std::string> roots_;
  std::vector<std::string> unmarked_;
  std::mutex mu_;  // guards mountFds_, dirCache_ and resolveKO_; never held across a system call
  // Per filesystem, one descriptor per root on it: a root bound from a subdirectory reaches only
  // that subtree, so each is tried in turn, the last that resolved an object first.
  std::map<uint64_t, std::vector<int>> mountFds_;
  std::unordered_map<std::string, CachedDir> dirCache_;
  uint64_t resolveKO_ = 0;
  // The directories with an ignore mark, by cache key; read and written on the hub's thread only.
  std::unordered_set<std::string> ignored_;
  bool ignoring_ = true;  // false once the kernel refused an ignore mark (before Linux 6.0)
  std::atomic<size_t> ignoredCount_{0};
  std::atomic<uint64_t> outOfScope_{0};
  std::atomic<uint64_t> lost_{0};
  std::atomic<uint64_t> unresolved_{0};
  base::Channel<nativeChange>& out_;
  std::stop_source interrupt_;
  std::atomic<bool> ended_{false};
  std::vector<char> buf_ = std::vector<char>(64 * 1024);
};

}  // namespace kesti::kernel
