#include "response/actions/process_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/openat2.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/json_read.h"
#include "base/text.h"
#include "base/time.h"
#include "collector/hashing.h"
#include "response/actions/common.h"
#include "sysinfo/sysinfo.h"

namespace kesti::response::actions {

namespace {

constexpr unsigned kKernelThreadFlag = 0x00200000;  // PF_KTHREAD in the process's flags

base::Error fail(std::string msg) { return base::Error(std::move(msg)); }

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

int pidfdSignal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

std::string extensionOf(const std::string& path) {
  std::string name = path.substr(path.rfind('/') + 1);
  size_t dot = name.rfind('.');
  return dot == std::string::npos ? "" : name.substr(dot);
}

std::string utcStamp(base::Time t) {
  std::string s = base::FormatRFC3339(t);  // 2025-03-01T08:15:00Z
  return s.substr(0, 4) + s.substr(5, 2) + s.substr(8, 2) + "-" + s.substr(11, 2) +
         s.substr(14, 2) + s.substr(17, 2);
}

bool plainName(const std::string& name) { return !name.empty() && name != "." && name != ".."; }

// What /proc says a descriptor names; none when it cannot say (a directory since removed).
std::optional<std::string> fdPath(int fd) {
  char buf[PATH_MAX];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf || buf[0] != '/') return std::nullopt;
  std::string out(buf, static_cast<size_t>(n));
  if (out.ends_with(" (deleted)")) return std::nullopt;
  return out;
}

}  // namespace

int OpenDirNoLinks(const std::string& dir, bool walk) {
  if (!walk) {
    open_how how{};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    int fd = static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, dir.c_str(), &how, sizeof how));
    if (fd >= 0 || errno != ENOSYS) return fd;
  }
  // A kernel without openat2: one element at a time, each refused when it is a link.
  int cur = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  std::string_view rest = dir;
  while (cur >= 0 && !rest.empty()) {
    size_t slash = rest.find('/');
    std::string elem(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (elem.empty() || elem == ".") continue;
    struct stat st;
    int next = -1;
    if (::fstatat(cur, elem.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      errno = ELOOP;
    } else {
      next = ::openat(cur, elem.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    int err = errno;
    ::close(cur);
    errno = err;
    cur = next;
  }
  return cur;
}

std::string defaultQuarantineDir() {
  if (base::MakeDirs("/var/kesti/quarantine", 0700)) return "/var/kesti/quarantine";
  std::string home = base::HomeDir();
  if (home.empty() || home[0] != '/') return "/tmp/kesti/quarantine";
  return base::JoinPath(home, ".kesti/quarantine");
}

base::Status PrepareQuarantineDir(const std::string& dir) {
  if (dir.empty() || dir[0] != '/') return fail("chemin de quarantaine non absolu : " + dir);
  if (!base::MakeDirs(dir, 0700)) return base::ErrnoError("mkdir " + dir, errno);
  Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (d.get() < 0) return base::ErrnoError("open " + dir, errno);
  struct stat st;
  if (::fstat(d.get(), &st) != 0) return base::ErrnoError("stat " + dir, errno);
  if (st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) {
    return fail(dir + " n'appartient pas à l'agent ou est modifiable par d'autres");
  }
  return {};
}

std::pair<ActionResult, base::Status> KillProcess::Execute(std::stop_token, const Command& c,
                                                           bool dry_run) {
  ActionResult r = StartResult(c, Name());
  int32_t pid = 0;
  auto [p, ec] = std::from_chars(c.target.data(), c.target.data() + c.target.size(), pid);
  if (ec != std::errc() || p != c.target.data() + c.target.size() || pid < 2) {
    return {r, fail("PID invalide : " + base::Quote(c.target))};
  }
  for (int32_t protected_pid : ProtectedPID) {
    if (pid == protected_pid)
      return {r, fail(fmt::format("PID {} est dans la liste protégée", pid))};
  }
  if (pid == ::getpid())
    return {r, fail(fmt::format("refus de tuer l'agent lui-même (PID {})", pid))};
  if (pid == ::getppid()) {
    return {r,
            fail(fmt::format("refus de tuer le gestionnaire de service de l'agent (PID {})", pid))};
  }
  // The descriptor pins the process: what is checked below is what is signalled, even if the
  // number is reused meanwhile.
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (pidfd.get() < 0) {
    return {r, fail("process introuvable : " + base::ErrnoError("pidfd_open", errno).Message())};
  }
  auto ps = sysinfo::ReadProcessStat("/", pid);
  // Read after the descriptor was taken: still alive means the stat was this process's.
  if (pidfdSignal(pidfd.get(), 0) != 0) {
    return {r, fail(fmt::format("process introuvable : PID {} a déjà disparu", pid))};
  }
  // A stat that does not parse whole (no state) is refused as well: nothing says what it is.
  if (!ps || ps->state == 0 || (ps->flags & kKernelThreadFlag)) {
    return {r, fail(fmt::format("refus de tuer un thread du noyau (PID {})", pid))};
  }
  // A zombie has ended already: no signal changes it, and "executed" would say it was stopped.
  if (ps->state == 'Z') return {r, fail("processus déjà terminé (zombie)")};
  if (dry_run) return DryRun(r);
  if (pidfdSignal(pidfd.get(), SIGTERM) != 0) {
    int err = errno;
    if (err == ESRCH)
      return {r, fail(fmt::format("process introuvable : PID {} a déjà disparu", pid))};
    r.details.Set("used", "kill_direct");
    if (pidfdSignal(pidfd.get(), SIGKILL) != 0) {
      return {r, fail("signal refusé : " + base::ErrnoError("kill", errno).Message())};
    }
    r.status = "executed";
    return {r, {}};
  }
  r.details.Set("used", "sigterm_then_kill");
  const auto grace = GracePeriod.count() > 0 ? GracePeriod : std::chrono::milliseconds(2000);
  // The descriptor becomes readable when the process ends.
  pollfd pfd{pidfd.get(), POLLIN, 0};
  int n;
  while ((n = ::poll(&pfd, 1, static_cast<int>(grace.count()))) < 0 && errno == EINTR) {
  }
  if (n == 0 && pidfdSignal(pidfd.get(), SIGKILL) == 0) r.details.Set("escalated_sigkill", true);
  r.status = "executed";
  return {r, {}};
}

std::pair<ActionResult, base::Status> QuarantineFile::Execute(std::stop_token token,
                                                              const Command& c, bool dry_run) {
  ActionResult r = StartResult(c, Name());
  if (c.target.empty()) return {r, fail("target (chemin de fichier) requis")};
  const std::string parent = base::DirName(c.target), name = base::BaseName(c.target);
  const std::string directory_refused =
      "la quarantaine de dossiers entiers n'est pas supportée (mettre fichier par fichier)";
  if (c.target[0] != '/') {
    return {r, fail("source refusée : chemin non absolu : " + base::Quote(c.target))};
  }
  // The file is opened once, through its directory: what is hashed, copied and removed is the
  // file that was checked, and a FIFO swapped in cannot stall the channel. The directory is
  // reached without following any link: a directory of the user's swapped for a link to a
  // root-only one must not make a root file "theirs".
  Fd dir(OpenDirNoLinks(parent));
  if (dir.get() < 0) {
    if (errno == ELOOP) {
      return {r, fail("source refusée : le chemin " + parent +
                      " passe par un lien symbolique (viser le chemin réel)")};
    }
    return {r, fail("source introuvable : " + base::ErrnoError("open " + parent, errno).Message())};
  }
  if (!plainName(name)) return {r, fail(directory_refused)};
  // The path the directory was reached by, as the kernel names it ("." and ".." resolved).
  const std::string resolved_parent = fdPath(dir.get()).value_or(parent);
  const std::string resolved = base::JoinPath(resolved_parent, name);
  r.details.Set("resolved_path", resolved);
  Fd in(::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (in.get() < 0) {
    if (errno == ELOOP) {
      return {r, fail("source refusée : " + c.target +
                      " est un lien symbolique (viser le fichier qu'il désigne)")};
    }
    return {r,
            fail("source introuvable : " + base::ErrnoError("open " + c.target, errno).Message())};
  }
  struct stat st, dir_st;
  if (::fstat(in.get(), &st) != 0 || ::fstat(dir.get(), &dir_st) != 0) {
    return {r,
            fail("source introuvable : " + base::ErrnoError("stat " + c.target, errno).Message())};
  }
  if (S_ISDIR(st.st_mode)) return {r, fail(directory_refused)};
  if (!S_ISREG(st.st_mode)) {
    return {r, fail("source refusée : " + c.target + " n'est pas un fichier ordinaire")};
  }
  if (dry_run) {
    auto digest = collector::sha256Descriptor(in.get());
    if (!digest) return {r, fail("hash : " + digest.error().Message())};
    r.details.Set("sha256", *digest).Set("size_bytes", static_cast<int64_t>(st.st_size));
    return DryRun(r);
  }
  const std::string qdir = Dir.empty() ? defaultQuarantineDir() : Dir;
  if (auto d = PrepareQuarantineDir(qdir); !d) {
    return {r, fail("création quarantaine : " + d.error().Message())};
  }
  Fd q(::open(qdir.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (q.get() < 0) {
    return {r, fail("création quarantaine : " + base::ErrnoError("open " + qdir, errno).Message())};
  }
  // Hashed and copied in one pass into a file of its own, named once the digest is known.
  const std::string incoming = fmt::format(".incoming-{}-{}", ::getpid(), ::gettid());
  (void)::unlinkat(q.get(), incoming.c_str(), 0);
  Fd out(::openat(q.get(), incoming.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  0600));
  if (out.get() < 0) {
    return {r,
            fail("copie : " + base::ErrnoError("open " + qdir + "/" + incoming, errno).Message())};
  }
  auto copied = collector::sha256CopyDescriptor(in.get(), out.get(), token);
  if (copied && ::fsync(out.get()) != 0) copied = base::ErrnoError("fsync", errno);
  if (!copied) {
    (void)::unlinkat(q.get(), incoming.c_str(), 0);
    return {r, fail("copie : " + copied.error().Message())};
  }
  const auto& [digest, size] = *copied;
  const std::string copy_name = utcStamp(std::chrono::system_clock::now()) + "-" +
                                digest.substr(0, 12) + extensionOf(c.target);
  const std::string copy = base::JoinPath(qdir, copy_name);
  // A link never replaces what is there: two quarantines of one file in one second, the second
  // fails.
  int linked = ::linkat(q.get(), incoming.c_str(), q.get(), copy_name.c_str(), 0);
  int link_err = errno;
  (void)::unlinkat(q.get(), incoming.c_str(), 0);
  if (linked != 0) {
    return {r, fail("copie : " + base::ErrnoError("link " + copy, link_err).Message())};
  }
  nlohmann::ordered_json meta;
  meta["original_path"] = resolved;
  meta["original_mode"] = static_cast<uint32_t>(st.st_mode & 0777);
  meta["sha256"] = digest;
  meta["size_bytes"] = static_cast<int64_t>(size);
  meta["quarantined_at"] = base::FormatRFC3339(std::chrono::system_clock::now());
  if (std::string threat = c.details.String("threat_name"); !threat.empty()) {
    meta["threat_name"] = threat;
  }
  // Who owned the directory, so that a restore can tell it was replaced meanwhile.
  meta["parent_uid"] = static_cast<uint32_t>(dir_st.st_uid);
  const std::string meta_path = copy + ".meta.json";
  if (auto w = base::WriteFileAtomic(meta_path, meta.dump(1), 0600); !w) {
    r.details.Set("meta_error", w.error().Message());
  }
  if (::fchmod(out.get(), 0) != 0) {
    r.details.Set("chmod_error", base::ErrnoError("chmod " + copy, errno).Message());
  }
  // Removed only while the path still names the file that was copied; else nothing is.
  struct stat now_st;
  if (::fstatat(dir.get(), name.c_str(), &now_st, AT_SYMLINK_NOFOLLOW) != 0 ||
      now_st.st_dev != st.st_dev || now_st.st_ino != st.st_ino) {
    (void)::unlinkat(q.get(), copy_name.c_str(), 0);
    (void)::unlink(meta_path.c_str());
    return {r, fail("la cible a changé pendant la quarantaine : " + c.target +
                    " n'est plus le fichier copié — rien n'est retiré")};
  }
  r.details.Set("sha256", digest).Set("size_bytes", static_cast<int64_t>(size));
  if (::fstat(in.get(), &st) == 0 && st.st_nlink > 1) {
    // Other names of the same file keep its content where it is.
    r.details.Set("other_links", static_cast<int64_t>(st.st_nlink - 1));
  }
  if (::unlinkat(dir.get(), name.c_str(), 0) != 0) {
    r.details.Set("remove_error", base::ErrnoError("remove " + c.target, errno).Message());
  }
  r.details.Set("quarantine_path", copy).Set("meta_path", meta_path);
  r.status = "executed";
  return {r, {}};
}

std::pair<ActionResult, base::Status> RestoreFile::Execute(std::stop_token, const Command& c,
                                                           bool dry_run) {
  ActionResult r = StartResult(c, Name());
  if (c.target.empty()) return {r, fail("target (chemin du fichier en quarantaine) requis")};
  struct stat st;
  if (::lstat(c.target.c_str(), &st) != 0) {
    return {r, fail("fichier en quarantaine introuvable : " +
                    base::ErrnoError("stat " + c.target, errno).Message())};
  }
  // Only what the quarantine holds is put back: a copy directly in the quarantine directory, a
  // regular file, not a link placed there.
  char dir_real[PATH_MAX], parent_real[PATH_MAX];
  const std::string parent = base::DirName(c.target);
  const std::string dir = Dir.empty() ? defaultQuarantineDir() : Dir;
  if (!S_ISREG(st.st_mode) || !::realpath(dir.c_str(), dir_real) ||
      !::realpath(parent.c_str(), parent_real) || std::strcmp(dir_real, parent_real) != 0) {
    return {r,
            fail("restore refusé : " + c.target +
                 " n'est pas une copie de la quarantaine (fichier directement dans " + dir + ")")};
  }
  const std::string meta_path = c.target + ".meta.json";
  auto text = base::ReadTrustedFile(meta_path, 1 << 20);
  if (!text) {
    return {r, fail("sidecar de quarantaine introuvable (" + meta_path + ") — restore impossible")};
  }
  auto parsed = base::ParseJson(*text);
  if (!parsed || !parsed->is_object()) return {r, fail("sidecar corrompu : JSON mal formé")};
  const nlohmann::json& meta = *parsed;
  std::string original, digest;
  uint32_t mode = 0;
  std::optional<uint32_t> parent_uid;
  try {
    if (meta.contains("original_path")) original = meta["original_path"].get<std::string>();
    if (meta.contains("sha256")) digest = meta["sha256"].get<std::string>();
    if (meta.contains("original_mode")) mode = meta["original_mode"].get<uint32_t>();
    if (meta.contains("parent_uid")) parent_uid = meta["parent_uid"].get<uint32_t>();
  } catch (const nlohmann::json::exception& e) {
    return {r, fail(std::string("sidecar corrompu : ") + e.what())};
  }
  if (original.empty()) return {r, fail("sidecar incomplet (original_path manquant)")};
  r.details.Set("original_path", original)
      .Set("original_mode", mode == 0 ? "0" : fmt::format("0{:o}", mode));
  const std::string original_dir = base::DirName(original), name = base::BaseName(original);
  if (original[0] != '/' || !plainName(name)) {
    return {r, fail("restore refusé : chemin d'origine non absolu : " + base::Quote(original))};
  }
  // The copy is opened once: the bytes compared with the recorded digest are the bytes put back.
  // Mode 0 keeps it from anyone but a privileged process; anyone else opens it once it is 0600.
  auto open_copy = [&] {
    if (::access(c.target.c_str(), R_OK) != 0) (void)::chmod(c.target.c_str(), 0600);
    return base::RegularFile::Open(c.target, true);
  };
  auto src = open_copy();
  if (!src) return {r, fail("fichier en quarantaine introuvable : " + src.error().Message())};
  auto got = collector::sha256Descriptor(src->fd());
  if (!got || *got != base::ToLower(digest) || ::lseek(src->fd(), 0, SEEK_SET) != 0) {
    return {r, fail("restore refusé : l'empreinte de la copie ne correspond pas au sidecar")};
  }
  // The file goes back into the directory it came from, reached without following any link: a
  // directory swapped for a link (to /etc/cron.d, say) is not where it came from.
  Fd target_dir(OpenDirNoLinks(original_dir));
  if (target_dir.get() < 0) {
    if (errno == ELOOP) {
      return {r, fail("restore refusé : le chemin d'origine " + original_dir +
                      " passe par un lien symbolique")};
    }
    return {r, fail("copie vers l'original : " +
                    base::ErrnoError("open " + original_dir, errno).Message())};
  }
  struct stat dir_st;
  if (::fstat(target_dir.get(), &dir_st) != 0) {
    return {r, fail("copie vers l'original : " +
                    base::ErrnoError("stat " + original_dir, errno).Message())};
  }
  if (parent_uid && dir_st.st_uid != *parent_uid) {
    return {r, fail(fmt::format("restore refusé : le dossier d'origine {} appartient à l'uid {}, "
                                "l'uid {} à la mise en quarantaine",
                                original_dir, dir_st.st_uid, *parent_uid))};
  }
  struct stat existing;
  if (!AllowOverwrite &&
      ::fstatat(target_dir.get(), name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
    return {r, fail("un fichier existe déjà à l'emplacement d'origine : " + original +
                    " (passer AllowOverwrite=true pour forcer)")};
  }
  if (dry_run) return DryRun(r);
  (void)::chmod(c.target.c_str(), 0600);
  if (AllowOverwrite) (void)::unlinkat(target_dir.get(), name.c_str(), 0);
  Fd out(::openat(target_dir.get(), name.c_str(),
                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.get() < 0) {
    return {r, fail("copie vers l'original : " +
                    base::ErrnoError("open " + original, errno).Message())};
  }
  if (auto copied = collector::sha256CopyDescriptor(src->fd(), out.get()); !copied) {
    (void)::unlinkat(target_dir.get(), name.c_str(), 0);
    return {r, fail("copie vers l'original : " + copied.error().Message())};
  }
  if (mode != 0 && ::fchmod(out.get(), mode & 0777) != 0) {
    r.details.Set("chmod_warning", base::ErrnoError("chmod " + original, errno).Message());
  }
  if (::fsync(out.get()) != 0) {
    return {r, fail("copie vers l'original : " + base::ErrnoError("fsync", errno).Message())};
  }
  (void)::unlink(c.target.c_str());
  (void)::unlink(meta_path.c_str());
  r.status = "executed";
  return {r, {}};
}

}  // namespace kesti::response::actions
