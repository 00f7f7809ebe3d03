// The agent's one source of file events: one inotify instance shared by every collector that
// watches directories, and the fanotify groups of the file watches (the native tree watch, the
// credential-open watch), all read on one thread that waits on their descriptors and on the stop,
// never on a timer. A directory watched by two subscribers is watched once (the kernel's masks
// are merged), and each subscriber is told only the changes of its own mask on its own paths.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "base/result.h"
#include "kernel/inotify_watch.h"

namespace kesti::kernel {

// A kernel descriptor read on the hub's thread.
class PolledSource {
 public:
  virtual ~PolledSource() = default;
  virtual int Fd() const = 0;
  // Reads what is ready without waiting for more events (it may wait for room in its output until
  // token fires); false once the source has ended, when it is dropped.
  virtual bool ReadReady(std::stop_token token) = 0;
  // Makes a ReadReady in progress return at once, for good: its output is closed.
  virtual void Interrupt() = 0;
};

class FileEvents : public std::enable_shared_from_this<FileEvents> {
 public:
  // Called on the hub's thread for each change of the subscriber's mask on its paths, and with
  // mask IN_Q_OVERFLOW when the kernel lost changes. It must return quickly and never wait.
  using Deliver = std::function<void(const InotifyChange&)>;

  class Subscription {
   public:
    ~Subscription();
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    // Adds path (a directory, or a single file) for the events of mask.
    base::Status Watch(const std::string& path, uint32_t mask);
    size_t Watched() const;

   private:
    friend class FileEvents;
    Subscription(std::shared_ptr<FileEvents> hub, uint64_t id) : hub_(std::move(hub)), id_(id) {}
    const std::shared_ptr<FileEvents> hub_;
    const uint64_t id_;
  };

  // Opens the inotify instance and starts the reader thread.
  static base::Result<std::shared_ptr<FileEvents>> Start();
  // shared when there is one, else a hub of the caller's own (a collector run alone, in a test).
  static base::Result<std::shared_ptr<FileEvents>> SharedOrOwn(std::shared_ptr<FileEvents> shared);
  ~FileEvents();
  FileEvents(const FileEvents&) = delete;
  FileEvents& operator=(const FileEvents&) = delete;

  std::unique_ptr<Subscription> Subscribe(Deliver deliver);
  // A source read on the hub's thread until Detach, or until it ends.
  void Attach(std::shared_ptr<PolledSource> source);
  // Interrupts the source and returns once the hub's thread no longer reads it.
  void Detach(const std::shared_ptr<PolledSource>& source);
  // Objects the inotify instance watches (one per directory, however many subscribers).
  size_t InotifyWatches() const;
  // Ends the thread; every subscription is told nothing more.
  void Stop();

 private:
  FileEvents(int inotify_fd, int wake_fd);
  void run();
  void readInotify();
  void wake();
  void unsubscribe(uint64_t id);
  base::Status watch(uint64_t id, const std::string& path, uint32_t mask);
  size_t watchedBy(uint64_t id) const;
  // The union of the masks wanted on wd, or 0 when no one wants it.
  uint32_t maskLocked(int32_t wd) const;

  struct Watched {
    std::string path;
    std::map<uint64_t, uint32_t> masks;  // by subscription
  };

  const int inotify_fd_;
  const int wake_fd_;
  mutable std::mutex mu_;
  std::condition_variable_any idle_;  // the thread left a delivery or a source
  std::map<int32_t, Watched> watched_;
  std::map<uint64_t, std::shared_ptr<Deliver>> subscribers_;
  uint64_t next_id_ = 1;
  uint64_t delivering_ = 0;  // the subscription the thread is calling, 0 when none
  std::vector<std::shared_ptr<PolledSource>> sources_;
  const PolledSource* reading_ = nullptr;  // the source the thread is reading
  std::stop_source stop_;
  std::thread thread_;
};

// Files (not directories) created, moved in or written in the directories it watches, queued for
// a collector's loop.
class FileWrites {
 public:
  static constexpr size_t kQueueCapacity = 4096;
  explicit FileWrites(FileEvents& hub);
  base::Status Watch(const std::string& dir) { return sub_->Watch(dir, kCreateOrWrite); }
  // Waits up to timeout for writes and takes every one queued; false, with nothing taken, once
  // token has fired. Changes lost (by the kernel or to a full queue) are added to lost.
  bool Wait(std::stop_token token, std::chrono::milliseconds timeout,
            std::vector<std::string>& paths, uint64_t& lost);

 private:
  base::Channel<std::string> queue_{kQueueCapacity};
  std::atomic<uint64_t> lost_{0};
  std::unique_ptr<FileEvents::Subscription> sub_;  // last: unsubscribed before the queue goes
};

}  // namespace kesti::kernel
