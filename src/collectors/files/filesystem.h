// "filesystem": watches the configured roots for the agent's whole life and feeds every change to
// the change analysis. The native tree watch (fanotify, the author's PID from the kernel) takes
// every root whose filesystem it can mark; the others, or all of them when it cannot start, are
// watched with recursive inotify under a directory budget, security-critical roots first.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "collector/collector.h"
#include "collector/registry.h"
#include "collectors/files/change_analysis.h"
#include "config/config.h"
#include "kernel/file_events.h"
#include "kernel/open_watch.h"
#include "kernel/process_source.h"
#include "kernel/tree_watch.h"

namespace kesti::collectors {

// Security-critical roots first, each group in its configured order.
std::vector<std::string> prioritizeWatchPaths(const std::vector<std::string>& paths);

class FilesystemCollector : public collector::Collector {
 public:
  static constexpr auto kAnalyzeEvery = std::chrono::seconds(10);

  // own_paths: the agent's own files and directories (buffer, event files, state files), whose
  // changes are not findings when the kernel does not tell who made them.
  FilesystemCollector(config::FilesystemConfig cfg, std::vector<std::string> own_paths = {},
                      pid_t self = ::getpid());
  FilesystemCollector& WithProcessRegistry(std::shared_ptr<collector::ProcRegistry> reg);
  // The watches run on hub (without one, on a hub of its own).
  FilesystemCollector& WithFileEvents(std::shared_ptr<kernel::FileEvents> hub);
  // Watches every root with inotify, as where the native watch cannot start.
  FilesystemCollector& WithoutNativeWatch();
  // The files whose reads are watched (the credential files unless told otherwise).
  FilesystemCollector& WithCredentialFiles(std::vector<std::string> files);
  // Where new homes appear (config::kHomeRoot unless told otherwise).
  FilesystemCollector& WithHomeRoot(std::string dir);
  // The execs the kernel announces: a run of a file downloaded to a temporary directory is a
  // finding.
  FilesystemCollector& WithProcessSource(const std::shared_ptr<kernel::ProcessSource>& source);
  std::string_view Name() const override { return "filesystem"; }
  void Collect(std::stop_token token, ucef::HostInfo host, collector::EventSink out) override;

  // The inotify side (public for tests): registration under the budget.
  size_t watchTree(const std::string& root, size_t cap);
  bool addDir(const std::string& path);
  bool isExcludedDir(const std::string& path) const;
  bool BudgetExhausted() const { return budgetExhausted_; }
  size_t Registered() const { return watchedDirs_.size(); }
  // Registers the roots (two passes) and logs what is watched; false when no file event hub can
  // be had.
  bool watchInotifyRoots(const std::vector<std::string>& roots);

 private:
  bool ownPath(const std::string& path) const;
  // The collector's inotify subscription, made on first use; false when no hub can be had.
  bool ensureInotify();
  // The home root, watched for the homes created while the agent runs.
  void watchHomeRoot();
  // A home created: the home-relative watch paths are watched in it, and the files among them
  // already there (written before the watch took hold) are told as created.
  void watchNewHome(const std::string& home, const ucef::HostInfo& host);
  // What inotify told, on the hub's thread: queued for the collector's loop.
  void deliver(const kernel::InotifyChange& c);
  // The execs of a batch that run a file of a temporary directory: queued for the collector's
  // loop while it runs.
  void onNotices(const std::vector<kernel::ProcessNotice>& notices);
  void handleInotify(const kernel::nativeChange& c, const ucef::HostInfo& host);
  void credentialReadLoop(std::stop_token token, const ucef::HostInfo& host,
                          kernel::FileOpenWatch& watch);

  const config::FilesystemConfig cfg_;
  const std::vector<std::string> own_;
  const pid_t self_;
  std::shared_ptr<collector::ProcRegistry> procReg_;
  bool native_ = true;
  std::vector<std::string> credential_files_ = credentialFiles();
  std::unique_ptr<ChangeAnalyzer> analyzer_;
  std::shared_ptr<kernel::FileEvents> hub_;
  // Every change of both watches, read by the collector's loop.
  base::Channel<kernel::nativeChange> changes_{kernel::NativeTreeWatch::kQueueCapacity};
  std::atomic<uint64_t> inotify_lost_{0};
  std::atomic<bool> collecting_{false};
  std::unique_ptr<kernel::FileEvents::Subscription> inotify_;
  std::set<std::string> watchedDirs_;
  // Roots that are files, and the directories watched only so that those files are seen (their
  // other entries are not in scope). Used by the collector's loop alone.
  std::set<std::string> file_roots_, file_only_dirs_;
  size_t budget_ = 0;
  std::string home_root_{config::kHomeRoot};
  bool home_root_watched_ = false;
  bool budgetExhausted_ = false;
};

}  // namespace kesti::collectors
