#include "collectors/files/filesystem.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <thread>

#include "base/files.h"
#include "base/loss.h"
#include "base/text.h"
#include "base/thread.h"
#include "collectors/host/process_facts.h"
#include "kernel/tree_watch.h"
#include "logger/logger.h"

namespace kesti::collectors {

namespace {

const std::set<std::string, std::less<>>& defaultExcluded() {
  static const std::set<std::string, std::less<>> names = {
      ".git",          ".cache",        "Caches",         "CachedData",
      "site-packages", ".npm",          ".gradle",        ".m2",
      "target",        "build",         "dist",           ".next",
      ".nuxt",         "WinSxS",        "Installer",      "ServiceProfiles",
      "DriverStore",   "Microsoft.NET", "assembly",       "SoftwareDistribution",
      ".Trash",        "Trash",         "Spotlight-V100", ".fseventsd",
      "node_modules",  ".venv",         "venv",           "__pycache__"};
  return names;
}

std::string lastElement(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

size_t depthOf(const std::string& path) {
  return static_cast<size_t>(std::count(path.begin(), path.end(), '/'));
}

}  // namespace

std::vector<std::string> prioritizeWatchPaths(const std::vector<std::string>& paths) {
  std::vector<std::string> out = paths;
  std::stable_partition(out.begin(), out.end(),
                        [](const std::string& p) { return isSecurityCriticalRoot(p); });
  return out;
}

FilesystemCollector::FilesystemCollector(config::FilesystemConfig cfg,
                                         std::vector<std::string> own_paths, pid_t self)
    : cfg_(std::move(cfg)), own_(std::move(own_paths)), self_(self) {}

FilesystemCollector& FilesystemCollector::WithProcessRegistry(
    std::shared_ptr<collector::ProcRegistry> reg) {
  procReg_ = std::move(reg);
  return *this;
}

FilesystemCollector& FilesystemCollector::WithFileEvents(std::shared_ptr<kernel::FileEvents> hub) {
  hub_ = std::move(hub);
  return *this;
}

FilesystemCollector& FilesystemCollector::WithoutNativeWatch() {
  native_ = false;
  return *this;
}

FilesystemCollector& FilesystemCollector::WithCredentialFiles(std::vector<std::string> files) {
  credential_files_ = std::move(files);
  return *this;
}

FilesystemCollector& FilesystemCollector::WithHomeRoot(std::string dir) {
  home_root_ = std::move(dir);
  return *this;
}

FilesystemCollector& FilesystemCollector::WithProcessSource(
    const std::shared_ptr<kernel::ProcessSource>& source) {
  kernel::SubscribeWhileAlive(
      source, std::static_pointer_cast<FilesystemCollector>(weak_from_this().lock()),
      &FilesystemCollector::onNotices);
  return *this;
}

void FilesystemCollector::onNotices(const std::vector<kernel::ProcessNotice>& notices) {
  if (!collecting_.load()) return;
  for (const auto& n : notices) {
    if (n.kind != kernel::ProcessNotice::Kind::kExec || n.pid == self_) continue;
    // A program or script of a temporary or download directory.
    std::string path = TempLaunchPath(n.exe, n.argv, "");
    if (path.empty()) {
      if (inDownloadDir(n.exe)) {
        path = n.exe;
      } else if (std::string script = ScriptArgument(n.exe, n.argv); inDownloadDir(script)) {
        path = std::move(script);
      } else {
        continue;
      }
    }
    kernel::nativeChange run{std::move(path), "exec", n.pid};
    run.Exec = true;
    if (changes_.TrySend(std::move(run)) != base::SendStatus::kOk) inotify_lost_.fetch_add(1);
  }
}

bool FilesystemCollector::isExcludedDir(const std::string& path) const {
  std::string last = lastElement(path);
  if (defaultExcluded().count(last)) return true;
  std::string lower = base::ToLower(last);
  return std::any_of(cfg_.exclude_dirs.begin(), cfg_.exclude_dirs.end(),
                     [&](const std::string& e) { return base::ToLower(e) == lower; });
}

bool FilesystemCollector::ownPath(const std::string& path) const {
  for (const auto& own : own_) {
    if (own.empty()) continue;
    if (path == own || (path.size() > own.size() && path.compare(0, own.size(), own) == 0 &&
                        (path[own.size()] == '/' || path.compare(own.size(), 5, ".tmp-") == 0))) {
      return true;
    }
  }
  return false;
}

bool FilesystemCollector::addDir(const std::string& path) {
  if (watchedDirs_.count(path)) return false;
  if (budget_ > 0 && watchedDirs_.size() >= budget_) {
    budgetExhausted_ = true;
    return false;
  }
  if (!inotify_ || !inotify_->Watch(path, kernel::kInotifyMask)) return false;
  watchedDirs_.insert(path);
  return true;
}

size_t FilesystemCollector::watchTree(const std::string& root, size_t cap) {
  size_t count = addDir(root) ? 1 : 0;
  if (!cfg_.RecursiveEnabled()) return count;
  const size_t max_depth = static_cast<size_t>(cfg_.DepthLimit());
  const size_t base_depth = depthOf(base::CleanPath(root));
  std::error_code ec;
  std::vector<std::string> dirs;
  // Lexical order, unreadable entries passed over.
  std::function<bool(const std::string&)> walk = [&](const std::string& dir) {
    std::vector<std::string> children;
    for (auto it = std::filesystem::directory_iterator(
             dir, std::filesystem::directory_options::skip_permission_denied, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
      std::error_code type_ec;
      if (it->is_directory(type_ec) && !it->is_symlink(type_ec)) {
        children.push_back(it->path().string());
      }
    }
    ec.clear();
    std::sort(children.begin(), children.end());
    for (const auto& child : children) {
      if (isExcludedDir(child)) continue;
      if (depthOf(base::CleanPath(child)) - base_depth >= max_depth) continue;
      if (budgetExhausted_ || (cap > 0 && count >= cap)) return false;
      if (addDir(child)) ++count;
      if (!walk(child)) return false;
    }
    return true;
  };
  struct stat st;
  if (::stat(root.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) walk(root);
  return count;
}

bool FilesystemCollector::ensureInotify() {
  if (inotify_) return true;
  auto hub = kernel::FileEvents::SharedOrOwn(hub_);
  if (!hub) {
    logger::Warnf("[filesystem] cannot create watcher: {}", hub.error().Message());
    return false;
  }
  hub_ = std::move(*hub);
  inotify_ = hub_->Subscribe([this](const kernel::InotifyChange& c) { deliver(c); });
  return true;
}

void FilesystemCollector::watchHomeRoot() {
  if (cfg_.home_relative.empty()) return;
  struct stat st;
  if (::stat(home_root_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !ensureInotify()) return;
  const bool watched = watchedDirs_.contains(home_root_);
  if (!watched && !addDir(home_root_)) {
    logger::Warnf(
        "[filesystem] ⚠ {} non surveillé : les comptes créés pendant l'exécution ne le "
        "seront pas",
        home_root_);
    return;
  }
  // Only the homes that appear there are in scope, unless the root is watched for itself.
  if (!watched) file_only_dirs_.insert(home_root_);
  home_root_watched_ = true;
}

void FilesystemCollector::watchNewHome(const std::string& home, const ucef::HostInfo& host) {
  std::vector<std::string> paths;
  for (const auto& rest : cfg_.home_relative) {
    paths.push_back(base::CleanPath(rest.empty() ? home : home + "/" + rest));
  }
  logger::Printf("[filesystem] nouveau répertoire personnel : {}", home);
  if (!watchInotifyRoots(paths)) return;
  for (const auto& p : paths) {
    struct stat st;
    if (file_roots_.contains(p) && ::lstat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
      analyzer_->recordChangeWithActor(p, "create", 0, host);
    }
  }
}

bool FilesystemCollector::watchInotifyRoots(const std::vector<std::string>& paths) {
  if (!ensureInotify()) return false;
  budget_ = static_cast<size_t>(cfg_.WatchBudget());
  std::vector<std::string> roots, files;
  size_t others = 0;
  for (const auto& p : prioritizeWatchPaths(paths)) {
    struct stat st;
    if (::stat(p.c_str(), &st) != 0) {
      // Not there yet (a start-up file the skeleton has none of): watched through its directory,
      // where its creation is seen.
      if (errno == ENOENT) files.push_back(p);
      continue;
    }
    if (!S_ISDIR(st.st_mode)) {
      files.push_back(p);
      continue;
    }
    roots.push_back(p);
    if (!isSecurityCriticalRoot(p)) ++others;
  }
  std::vector<size_t> counts(roots.size(), 0);
  std::vector<bool> announced(roots.size(), false);
  for (size_t i = 0; i < roots.size(); ++i) {
    size_t cap = 0;
    if (!isSecurityCriticalRoot(roots[i])) {
      size_t left = budget_ > watchedDirs_.size() ? budget_ - watchedDirs_.size() : 0;
      cap = std::max<size_t>(10, left / std::max<size_t>(others, 1));
    }
    counts[i] += watchTree(roots[i], cap);
    announced[i] = counts[i] >= 1;
  }
  if (!budgetExhausted_ && watchedDirs_.size() < budget_) {
    for (size_t i = 0; i < roots.size(); ++i) counts[i] += watchTree(roots[i], 0);
  }
  for (size_t i = 0; i < roots.size(); ++i) {
    if (announced[i])
      logger::Printf("[filesystem] watching: {} ({} dossier(s))", roots[i], counts[i]);
  }
  // A file is watched through its directory, so that a file replaced by a rename (as editors
  // save) stays seen; when that directory is not otherwise watched only the file is in scope.
  for (const auto& f : files) {
    const std::string dir = base::DirName(f);
    const bool watched = watchedDirs_.contains(dir);
    if (!watched && !addDir(dir)) continue;
    if (!watched) file_only_dirs_.insert(dir);
    file_roots_.insert(f);
    logger::Printf("[filesystem] watching: {} (fichier)", f);
  }
  if (cfg_.RecursiveEnabled()) {
    logger::Printf("[filesystem] récursif : {} dossier(s) inscrit(s) (budget {}, profondeur {})",
                   watchedDirs_.size(), budget_, cfg_.DepthLimit());
    if (budgetExhausted_) {
      logger::Printf(
          "[filesystem] ⚠ budget de surveillance atteint ({}) — des sous-dossiers ne sont PAS "
          "surveillés. Augmente max_watched_dirs (et ulimit -n sur macOS) ou réduis "
          "watch_paths/max_depth.",
          budget_);
    }
  }
  return true;
}

void FilesystemCollector::deliver(const kernel::InotifyChange& c) {
  if (c.mask & IN_Q_OVERFLOW) {
    inotify_lost_.fetch_add(1);
    return;
  }
  kernel::nativeChange change{c.path, "", 0, true, false};
  // A directory created or moved in is watched, with its subtree within the budget.
  change.NewDir = (c.mask & (IN_CREATE | IN_MOVED_TO)) && (c.mask & IN_ISDIR);
  if (c.mask & IN_CREATE) {
    change.Op = "create";
  } else if (c.mask & IN_MODIFY) {
    change.Op = "write";
  } else if (c.mask & (IN_MOVED_FROM | IN_MOVED_TO | IN_MOVE_SELF)) {
    change.Op = "rename";
  } else if (c.mask & (IN_DELETE | IN_DELETE_SELF)) {
    change.Op = "delete";
  } else if (c.mask & IN_ATTRIB) {
    change.Op = "attrib";  // an attribute change alone: only its mode is looked at
    change.Attrib = true;
  } else if (!change.NewDir) {
    return;
  }
  if (changes_.TrySend(std::move(change)) != base::SendStatus::kOk) inotify_lost_.fetch_add(1);
}

void FilesystemCollector::handleInotify(const kernel::nativeChange& c, const ucef::HostInfo& host) {
  if (ownPath(c.Path)) return;  // the agent's own files: no author to tell them apart
  if (c.NewDir && home_root_watched_ && base::DirName(c.Path) == home_root_ &&
      config::isHumanHomeName(base::BaseName(c.Path))) {
    watchNewHome(c.Path, host);
  }
  if (file_only_dirs_.contains(base::DirName(c.Path)) && !file_roots_.contains(c.Path)) return;
  if (c.NewDir) {
    struct stat st;
    if (cfg_.RecursiveEnabled() && !budgetExhausted_ && ::stat(c.Path.c_str(), &st) == 0 &&
        S_ISDIR(st.st_mode) && !isExcludedDir(c.Path)) {
      if (size_t added = watchTree(c.Path, 0); added > 0) {
        logger::Printf("[filesystem] nouveau dossier surveillé : {} ({})", c.Path, added);
      }
    }
  }
  if (c.Op.empty()) return;
  if (c.Attrib) analyzer_->recordModeChange(c.Path, 0, host);
  if (c.Op == "attrib") return;
  analyzer_->recordChangeWithActor(c.Path, c.Op, 0, host);
}

void FilesystemCollector::credentialReadLoop(std::stop_token token, const ucef::HostInfo& host,
                                             kernel::FileOpenWatch& watch) {
  // A reader the kernel named but /proc no longer shows is waited for a moment: its exec may
  // still be on its way to the registry.
  constexpr auto kWaitForExec = std::chrono::seconds(1);
  constexpr auto kRetryEvery = std::chrono::milliseconds(100);
  struct Held {
    kernel::FileOpen open;
    std::chrono::steady_clock::time_point until;
  };
  std::deque<Held> held;
  auto known = [&](const kernel::FileOpen& o) {
    return o.pid <= 0 || !o.exe.empty() || collector::ByPID(procReg_.get(), o.pid).has_value();
  };
  auto report = [&](const kernel::FileOpen& o) {
    analyzer_->recordCredentialRead(o.path, o.pid, o.exe, o.name, host);
  };
  bool losing = false;
  for (;;) {
    auto now = std::chrono::steady_clock::now();
    auto wake = held.empty() ? std::chrono::steady_clock::time_point::max() : now + kRetryEvery;
    auto got = watch.Opens().RecvUntil(wake, token);
    if (got.status == base::RecvStatus::kCancelled || got.status == base::RecvStatus::kClosed) {
      break;
    }
    now = std::chrono::steady_clock::now();
    if (got.status == base::RecvStatus::kValue) {
      if (known(*got.value)) {
        report(*got.value);
      } else {
        held.push_back({std::move(*got.value), now + kWaitForExec});
      }
    }
    std::erase_if(held, [&](const Held& h) {
      if (!known(h.open) && now < h.until) return false;
      report(h.open);
      return true;
    });
    const uint64_t lost_opens = watch.TakeLost();
    base::Losses().Add("kernel_overflow", "filesystem", lost_opens);
    if (lost_opens > 0 && !losing) {
      logger::Printf(
          "[filesystem] ⚠ {} ouverture(s) de fichiers d'identifiants perdue(s) par le "
          "noyau (file d'attente pleine)",
          lost_opens);
      losing = true;
    } else if (lost_opens == 0) {
      losing = false;
    }
  }
  for (const auto& h : held) report(h.open);
}

void FilesystemCollector::Collect(std::stop_token token, ucef::HostInfo host,
                                  collector::EventSink out) {
  if (!cfg_.enabled) return;
  auto hub = kernel::FileEvents::SharedOrOwn(hub_);
  if (!hub) {
    logger::Warnf("[filesystem] cannot create watcher: {}", hub.error().Message());
    return;
  }
  hub_ = std::move(*hub);
  analyzer_ = std::make_unique<ChangeAnalyzer>(cfg_.ransomware, procReg_, out);
  const auto roots = prioritizeWatchPaths(cfg_.watch_paths);
  std::shared_ptr<kernel::NativeTreeWatch> native;
  if (native_) {
    native = kernel::NativeTreeWatch::Start(
        *hub_, roots, self_, [](const std::string& l) { logger::Printf("{}", l); }, changes_);
  }
  // Roots the native watch could not mark are watched with inotify, not left out.
  std::vector<std::string> by_inotify = native ? native->Unmarked() : roots;
  SetSource(!native ? "inotify" : by_inotify.empty() ? "fanotify" : "fanotify, inotify");
  if (!by_inotify.empty() && watchInotifyRoots(by_inotify) && native) {
    for (const auto& r : by_inotify) {
      logger::Printf("[filesystem] {} : surveillé par inotify (non marquable par fanotify)", r);
    }
  }
  watchHomeRoot();
  // Reads of the credential files: inode marks, so no other open reaches the agent.
  std::shared_ptr<kernel::FileOpenWatch> reads;
  std::jthread read_loop;
  if (!credential_files_.empty()) {
    if (auto w = kernel::FileOpenWatch::Start(*hub_, credential_files_, self_)) {
      reads = std::move(*w);
      logger::Printf("[filesystem] lectures surveillées (fanotify) : {}",
                     reads->Marked().empty() ? std::string("aucun fichier présent")
                                             : fmt::format("{}", fmt::join(reads->Marked(), ", ")));
      read_loop = std::jthread([this, &host, w = reads.get()](std::stop_token t) {
        base::NameThread("col-fs-reads");
        credentialReadLoop(t, host, *w);
      });
    } else {
      logger::Warnf("[filesystem] ⚠ lectures des fichiers d'identifiants NON surveillées : {}",
                    w.error().Message());
    }
  }
  std::stop_callback stop_reads(token, [&] { read_loop.request_stop(); });

  collecting_.store(true);
  auto next = std::chrono::steady_clock::now() + kAnalyzeEvery;
  while (!token.stop_requested()) {
    const auto due = analyzer_->ModeChangesDue();
    auto got = changes_.RecvUntil(due ? std::min(next, *due) : next, token);
    analyzer_->SettleModeChanges(host);
    if (got.status == base::RecvStatus::kCancelled) break;
    if (got.status == base::RecvStatus::kValue) {
      if (got.value->Exec) {
        analyzer_->recordExecution(got.value->Path, got.value->PID, host);
      } else if (got.value->Inotify) {
        handleInotify(*got.value, host);
      } else {
        const auto& c = *got.value;
        if (c.Attrib) analyzer_->recordModeChange(c.Path, c.PID, host);
        analyzer_->recordChangeWithActor(c.Path, c.Op, c.PID, host);
      }
    }
    if (uint64_t lost = inotify_lost_.exchange(0); lost > 0) analyzer_->reportLost(lost, host);
    if (got.status == base::RecvStatus::kValue) continue;
    if (std::chrono::steady_clock::now() >= next) {
      next += kAnalyzeEvery;
      if (native) analyzer_->reportLost(native->TakeLost(), host, native->TakeUnresolved());
      analyzer_->analyzeRansomware(host);
    }
  }
  collecting_.store(false);
  analyzer_->SettleModeChanges(host, true);
  if (native) native->Stop();
  inotify_.reset();
  read_loop.request_stop();
  if (read_loop.joinable()) read_loop.join();
  if (reads) reads->Stop();
}

}  // namespace kesti::collectors
