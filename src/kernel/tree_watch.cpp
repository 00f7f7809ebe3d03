#include "kernel/tree_watch.h"

#include <fcntl.h>
#include <sys/fanotify.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/files.h"

namespace kesti::kernel {

namespace {

constexpr unsigned kInitFlags = FAN_CLOEXEC | FAN_NONBLOCK | FAN_REPORT_DIR_FID | FAN_REPORT_NAME;
constexpr uint64_t kMask = FAN_MODIFY | FAN_ATTRIB | FAN_MOVED_FROM | FAN_MOVED_TO | FAN_CREATE |
                           FAN_DELETE | FAN_DELETE_SELF | FAN_MOVE_SELF | FAN_ONDIR;
constexpr auto kCacheFor = std::chrono::seconds(5);
constexpr size_t kCacheMax = 4096;
// What the kernel drops in a directory outside every root: the writes and attribute changes of
// its entries (the bulk of a busy host's file events), its subdirectories' included.
constexpr uint64_t kIgnoredMask = FAN_MODIFY | FAN_ATTRIB | FAN_ONDIR | FAN_EVENT_ON_CHILD;
// Ignore marks held at most: the set is started again past it (the marks are evictable, so the
// kernel may drop them sooner under memory pressure; a write there then puts one back).
constexpr size_t kIgnoredMax = 4096;

template <typename T>
T readAt(std::string_view b, size_t off) {
  T v;
  std::memcpy(&v, b.data() + off, sizeof v);
  return v;
}

std::string base36(int64_t v) {
  bool neg = v < 0;
  uint64_t u = neg ? static_cast<uint64_t>(-(v + 1)) + 1 : static_cast<uint64_t>(v);
  std::string out;
  do {
    out.insert(out.begin(), "0123456789abcdefghijklmnopqrstuvwxyz"[u % 36]);
    u /= 36;
  } while (u);
  return neg ? "-" + out : out;
}

std::string base36u(uint64_t u) {
  std::string out;
  do {
    out.insert(out.begin(), "0123456789abcdefghijklmnopqrstuvwxyz"[u % 36]);
    u /= 36;
  } while (u);
  return out;
}

// The operations of an event's mask, in this order. The kernel merges the events of one name that
// wait together (a file created, then renamed away), so one event may stand for several changes.
std::vector<const char*> opsOf(uint64_t mask) {
  std::vector<const char*> ops;
  if (mask & FAN_CREATE) ops.push_back("create");
  if (mask & (FAN_MOVED_FROM | FAN_MOVED_TO | FAN_MOVE_SELF)) ops.push_back("rename");
  if (mask & (FAN_DELETE | FAN_DELETE_SELF)) ops.push_back("delete");
  if (mask & (FAN_MODIFY | FAN_ATTRIB)) ops.push_back("write");
  return ops;
}

uint64_t fsidOf(int fd, bool& ok) {
  struct statfs st;
  ok = ::fstatfs(fd, &st) == 0;
  uint64_t id = 0;
  if (ok) std::memcpy(&id, &st.f_fsid, sizeof id);
  return id;
}

}  // namespace

bool decodeFanInfo(std::string_view info, fanEvent& e) {
  bool found = false;
  size_t off = 0;
  while (info.size() - off > 3) {
    uint8_t type = static_cast<uint8_t>(info[off]);
    uint16_t len = readAt<uint16_t>(info, off + 2);
    if (len < 4 || len > info.size() - off) break;
    std::string_view rec = info.substr(off, len);
    off += len;
    if (type < 1 || type > 3 || len < 20 || found) continue;
    uint64_t fsid = readAt<uint64_t>(rec, 4);
    uint32_t bytes = readAt<uint32_t>(rec, 12);
    int32_t htype = readAt<int32_t>(rec, 16);
    if (bytes == 0 || static_cast<size_t>(len) - 12 < static_cast<size_t>(bytes) + 8) continue;
    found = true;
    e.Handle.assign(rec.substr(20, bytes));
    e.HandleType = htype;
    e.Fsid = fsid;
    e.HasDirHandle = type != 1;
    std::string_view rest = rec.substr(20 + bytes);
    size_t nul = rest.find('\0');
    e.Name = nul == std::string_view::npos ? "" : std::string(rest.substr(0, nul));
  }
  return found;
}

fanBuffer parseFanotifyBuffer(std::string_view buf) {
  fanBuffer out;
  size_t off = 0;
  while (buf.size() - off >= FAN_EVENT_METADATA_LEN) {
    std::string_view rest = buf.substr(off);
    uint32_t event_len = readAt<uint32_t>(rest, 0);
    uint8_t vers = static_cast<uint8_t>(rest[4]);
    uint16_t metadata_len = readAt<uint16_t>(rest, 6);
    if (event_len < FAN_EVENT_METADATA_LEN || event_len > rest.size() ||
        vers != FANOTIFY_METADATA_VERSION || metadata_len < FAN_EVENT_METADATA_LEN ||
        event_len < metadata_len) {
      break;
    }
    fanEvent e;
    e.Mask = readAt<uint64_t>(rest, 8);
    e.PID = readAt<int32_t>(rest, 20);
    if (e.Mask & FAN_Q_OVERFLOW) ++out.overflows;
    if (decodeFanInfo(rest.substr(metadata_len, event_len - metadata_len), e)) {
      out.events.push_back(std::move(e));
    }
    off += event_len;
  }
  return out;
}

std::string fanCacheKey(uint64_t fsid, int32_t handle_type, std::string_view handle) {
  return base36u(fsid) + base36(handle_type) + std::string(handle);
}

std::string normalizeFanPath(std::string_view path) { return base::CleanPath(path); }

std::string joinFanPath(std::string_view dir, std::string_view name, bool dir_handle) {
  if (!dir_handle || name.empty() || name == ".") return std::string(dir);
  return base::CleanPath(std::string(dir) + "/" + std::string(name));
}

std::string explainHandleFailure(int err) {
  switch (err) {
    case EPERM:
      return "capacité CAP_DAC_READ_SEARCH manquante (open_by_handle_at refusé)";
    case EOPNOTSUPP:
      return "système de fichiers sans handles exportables (overlayfs, tmpfs, certains montages "
             "réseau) — fanotify ne peut pas y reconstruire de chemin";
    case ENOENT:
      return "aucun des chemins surveillés n'existe sur cette machine";
    case ENOSYS:
      return "appel système name_to_handle_at absent de ce noyau";
    default:
      return std::string("cause inattendue : ") + std::strerror(err);
  }
}

namespace {

// A root opened as a directory; mark receives the path to mark for it.
int openRootDir(const std::string& root, std::string* mark) {
  *mark = root;
  int dir = ::openat(AT_FDCWD, root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0 && (errno == ENOTDIR || errno == ENOENT)) {
    // A file root (a shell start-up file) is reached through its directory, and so is a root
    // that does not exist yet: its creation is seen there.
    const size_t slash = root.find_last_of('/');
    *mark = slash == std::string::npos ? "." : slash == 0 ? "/" : root.substr(0, slash);
    dir = ::openat(AT_FDCWD, mark->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  return dir;
}

}  // namespace

int probeHandleResolution(const std::vector<std::string>& paths) {
  int last = ENOENT;
  for (const auto& p : paths) {
    if (p.empty()) continue;
    std::string mark;
    int dir = openRootDir(p, &mark);
    if (dir < 0) continue;
    alignas(file_handle) char buf[sizeof(file_handle) + MAX_HANDLE_SZ];
    auto* fh = reinterpret_cast<file_handle*>(buf);
    fh->handle_bytes = MAX_HANDLE_SZ;
    int mount_id = 0;
    if (::name_to_handle_at(dir, "", fh, &mount_id, AT_EMPTY_PATH) != 0) {
      last = errno;
      ::close(dir);
      continue;
    }
    int fd = ::open_by_handle_at(dir, fh, O_PATH | O_CLOEXEC);
    int err = errno;
    ::close(dir);
    if (fd >= 0) {
      ::close(fd);
      return 0;
    }
    last = err;
  }
  return last;
}

NativeTreeWatch::NativeTreeWatch(int fd, pid_t ignore_pid, LogFn log,
                                 base::Channel<nativeChange>& out)
    : fd_(fd), ignore_pid_(ignore_pid), log_(std::move(log)), out_(out) {}

std::shared_ptr<NativeTreeWatch> NativeTreeWatch::Start(FileEvents& hub,
                                                        const std::vector<std::string>& paths,
                                                        pid_t ignore_pid, LogFn log,
                                                        base::Channel<nativeChange>& out) {
  if (paths.empty()) return nullptr;
  int fd = ::fanotify_init(kInitFlags, O_RDONLY);
  if (fd < 0) {
    log(std::string("[filesystem] fanotify indisponible (") + std::strerror(errno) +
        ") — repli sur inotify. Causes usuelles : noyau < 5.9, ou agent sans CAP_SYS_ADMIN.");
    return nullptr;
  }
  if (int err = probeHandleResolution(paths); err != 0) {
    log("[filesystem] fanotify abandonné : résolution de chemin impossible — " +
        explainHandleFailure(err) + ". Repli sur inotify.");
    ::close(fd);
    return nullptr;
  }
  std::shared_ptr<NativeTreeWatch> w(new NativeTreeWatch(fd, ignore_pid, log, out));
  size_t marked = 0;
  for (const auto& p : paths) {
    if (p.empty()) continue;
    // A file root is marked through its directory; only the file itself is then in scope.
    std::string mark;
    int dir = openRootDir(p, &mark);
    if (dir < 0) continue;  // absent or unreadable
    bool ok = false;
    uint64_t id = fsidOf(dir, ok);
    if (!ok) {
      ::close(dir);
      continue;
    }
    if (auto known = w->mountFds_.find(id); known != w->mountFds_.end()) {
      known->second.push_back(dir);  // marked already; its mount may reach what others do not
      w->roots_.push_back(normalizeFanPath(p));
      continue;
    }
    if (::fanotify_mark(fd, FAN_MARK_ADD | FAN_MARK_FILESYSTEM, kMask, AT_FDCWD, mark.c_str()) !=
        0) {
      int first = errno;
      if (::fanotify_mark(fd, FAN_MARK_ADD | FAN_MARK_MOUNT, kMask, AT_FDCWD, mark.c_str()) != 0) {
        int second = errno;
        log("[filesystem] fanotify : " + p + " non marquable (" + std::strerror(first) + " / " +
            std::strerror(second) +
            ") — système de fichiers non supporté (overlayfs, par exemple)");
        ::close(dir);
        w->unmarked_.push_back(p);
        continue;
      }
    }
    w->mountFds_[id].push_back(dir);
    w->roots_.push_back(normalizeFanPath(p));
    ++marked;
  }
  if (marked == 0) {
    log("[filesystem] fanotify : aucune racine marquable — repli sur inotify");
    return nullptr;  // the destructor closes everything
  }
  log("[filesystem] (linux) surveillance RÉCURSIVE NATIVE fanotify active : " +
      std::to_string(marked) + " système(s) de fichiers, " + std::to_string(w->roots_.size()) +
      " chemin(s) en scope — aucun budget de dossiers, PID de l'auteur fourni par le noyau");
  w->hub_ = &hub;
  hub.Attach(w);
  return w;
}

// The hub held it until the last owner let go: nothing reads it any more.
NativeTreeWatch::~NativeTreeWatch() { closeAll(); }

void NativeTreeWatch::Stop() {
  if (hub_) hub_->Detach(shared_from_this());
  hub_ = nullptr;
}

void NativeTreeWatch::closeAll() {
  std::map<uint64_t, std::vector<int>> fds;
  {
    std::lock_guard lock(mu_);
    fds.swap(mountFds_);
  }
  for (auto& [id, list] : fds) {
    for (int fd : list) ::close(fd);
  }
  ::close(fd_);
}

bool NativeTreeWatch::inScope(std::string_view path) const {
  std::string p = normalizeFanPath(path);
  for (const auto& r : roots_) {
    if (p == r) return true;
    if (r == "/" || (p.size() > r.size() && p.compare(0, r.size(), r) == 0 && p[r.size()] == '/')) {
      return true;
    }
  }
  return false;
}

bool NativeTreeWatch::aboveARoot(std::string_view path) const {
  std::string p = normalizeFanPath(path);
  for (const auto& r : roots_) {
    if (r.size() > p.size() && r.compare(0, p.size(), p) == 0 && (p == "/" || r[p.size()] == '/')) {
      return true;
    }
  }
  return false;
}

void NativeTreeWatch::ignoreDir(const fanEvent& e, const std::string& key) {
  if (!ignoring_ || ignored_.contains(key) || e.Handle.size() > MAX_HANDLE_SZ) return;
  if (ignored_.size() >= kIgnoredMax) flushIgnores();
  int mount = -1;
  {
    std::lock_guard lock(mu_);
    if (auto m = mountFds_.find(e.Fsid); m != mountFds_.end() && !m->second.empty()) {
      mount = m->second.front();  // the one that resolved it last
    }
  }
  if (mount < 0) return;
  alignas(file_handle) char buf[sizeof(file_handle) + MAX_HANDLE_SZ];
  auto* fh = reinterpret_cast<file_handle*>(buf);
  fh->handle_bytes = static_cast<unsigned>(e.Handle.size());
  fh->handle_type = e.HandleType;
  std::memcpy(fh->f_handle, e.Handle.data(), e.Handle.size());
  // fanotify_mark takes no O_PATH descriptor.
  int dir = ::open_by_handle_at(mount, fh, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  const int rc = ::fanotify_mark(fd_, FAN_MARK_ADD | FAN_MARK_IGNORE_SURV | FAN_MARK_EVICTABLE,
                                 kIgnoredMask, dir, nullptr);
  const int err = errno;
  ::close(dir);
  if (rc == 0) {
    ignored_.insert(key);
    ignoredCount_.store(ignored_.size());
  } else if (err == EINVAL) {
    ignoring_ = false;
    log_(
        "[filesystem] fanotify : marques d'exclusion refusées par le noyau (Linux < 6.0) — "
        "chaque écriture hors des racines est lue puis écartée par l'agent");
  } else if (err == ENOSPC) {
    flushIgnores();  // the group's marks are spent: start again
  }
}

void NativeTreeWatch::flushIgnores() {
  {
    std::lock_guard lock(mu_);
    dirCache_.clear();  // its paths may be those before the move
  }
  if (ignored_.empty()) return;
  // Inode marks: this group has no others.
  ::fanotify_mark(fd_, FAN_MARK_FLUSH, 0, AT_FDCWD, nullptr);
  ignored_.clear();
  ignoredCount_.store(0);
}

void NativeTreeWatch::noteResolveFailure(int err) {
  uint64_t n;
  {
    std::lock_guard lock(mu_);
    n = ++resolveKO_;
  }
  if (n == 1) {
    log_(std::string("[filesystem] fanotify : résolution de chemin en échec (") +
         std::strerror(err) + ") — les événements concernés sont ignorés");
  } else if (n % 10000 == 0) {
    log_("[filesystem] fanotify : " + std::to_string(n) + " résolutions de chemin en échec");
  }
}

bool NativeTreeWatch::resolvePath(const fanEvent& e, std::string& key, std::string& dir,
                                  std::string& path) {
  key = fanCacheKey(e.Fsid, e.HandleType, e.Handle);
  std::vector<int> mounts;
  auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(mu_);
    if (auto it = dirCache_.find(key); it != dirCache_.end() && now - it->second.at < kCacheFor) {
      dir = it->second.path;
      path = joinFanPath(dir, e.Name, e.HasDirHandle);
      return true;
    }
    auto m = mountFds_.find(e.Fsid);
    if (m == mountFds_.end()) return false;
    mounts = m->second;
  }
  alignas(file_handle) char buf[sizeof(file_handle) + MAX_HANDLE_SZ];
  if (e.Handle.size() > MAX_HANDLE_SZ) return false;
  auto* fh = reinterpret_cast<file_handle*>(buf);
  fh->handle_bytes = static_cast<unsigned>(e.Handle.size());
  fh->handle_type = e.HandleType;
  std::memcpy(fh->f_handle, e.Handle.data(), e.Handle.size());
  // Through each root's mount in turn: the first path in scope wins; when none is, the first
  // path found stands (a change elsewhere on the filesystem, which the caller drops).
  std::string first, found;
  size_t hit = mounts.size();
  int err = ENOENT;
  for (size_t i = 0; i < mounts.size() && hit == mounts.size(); ++i) {
    int fd = ::open_by_handle_at(mounts[i], fh, O_PATH | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ESTALE) return false;  // the object is gone
      err = errno;
      continue;
    }
    char link[64], target[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = ::readlink(link, target, sizeof target);
    err = n == static_cast<ssize_t>(sizeof target) ? ENAMETOOLONG : errno;
    ::close(fd);
    if (n <= 0 || n == static_cast<ssize_t>(sizeof target)) continue;
    std::string at(target, static_cast<size_t>(n));
    if (inScope(joinFanPath(at, e.Name, e.HasDirHandle))) {
      found = std::move(at);
      hit = i;
    } else if (first.empty()) {
      first = std::move(at);
    }
  }
  if (hit == mounts.size()) {
    if (first.empty()) {
      unresolved_.fetch_add(1);
      noteResolveFailure(err);
      return false;
    }
    found = std::move(first);
  }
  {
    std::lock_guard lock(mu_);
    if (dirCache_.size() >= kCacheMax) dirCache_.clear();
    dirCache_[key] = {found, now};
    // The mount that resolved it is tried first next time.
    if (auto m = mountFds_.find(e.Fsid); hit > 0 && hit < mounts.size() && m != mountFds_.end()) {
      auto pos = std::find(m->second.begin(), m->second.end(), mounts[hit]);
      if (pos != m->second.end()) std::rotate(m->second.begin(), pos, pos + 1);
    }
  }
  path = joinFanPath(found, e.Name, e.HasDirHandle);
  dir = std::move(found);
  return true;
}

bool NativeTreeWatch::ReadReady(std::stop_token token) {
  std::stop_callback link(token, [this] { interrupt_.request_stop(); });
  const std::stop_token stop = interrupt_.get_token();
  for (;;) {
    ssize_t n = ::read(fd_, buf_.data(), buf_.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return true;
      if (errno != EBADF && !stop.stop_requested()) {
        log_(std::string("[filesystem] fanotify : lecture interrompue (") + std::strerror(errno) +
             ")");
      }
      ended_.store(true);
      return false;
    }
    if (n == 0) {
      ended_.store(true);
      return false;
    }
    fanBuffer parsed = parseFanotifyBuffer(std::string_view(buf_.data(), static_cast<size_t>(n)));
    if (parsed.overflows) lost_.fetch_add(parsed.overflows);
    for (const auto& e : parsed.events) {
      auto ops = opsOf(e.Mask);
      if (ops.empty()) continue;
      std::string key, dir, path;
      if (!resolvePath(e, key, dir, path)) continue;
      const bool dir_moved = (e.Mask & FAN_MOVED_TO) && (e.Mask & FAN_ONDIR);
      if (!inScope(path)) {
        outOfScope_.fetch_add(1);
        if (dir_moved && aboveARoot(path)) {
          flushIgnores();
        } else if (e.HasDirHandle && (e.Mask & (FAN_MODIFY | FAN_ATTRIB)) && !aboveARoot(dir)) {
          ignoreDir(e, key);
        }
        continue;
      }
      // A directory moved into scope, or an entry of one that was ignored: what the kernel
      // drops for it must reach the watch again.
      if (dir_moved || (e.HasDirHandle && ignored_.contains(key))) {
        flushIgnores();
      }
      if (e.PID == ignore_pid_) continue;
      for (const char* op : ops) {
        nativeChange c{path, op, e.PID};
        c.Attrib = (e.Mask & FAN_ATTRIB) && std::string_view(op) == "write";
        // Waits for room: the back-pressure reaches the kernel's queue, nothing is dropped.
        if (out_.Send(std::move(c), stop) != base::SendStatus::kOk) return false;
      }
    }
  }
}

}  // namespace kesti::kernel
