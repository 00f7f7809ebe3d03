#include "response/actions/process_file.h"

#include <fcntl.h>
#include <fmt/format.h>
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
#include "base/text.h"
#include "collector/hashing.h"
#include "response/actions/common.h"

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

// The flags word (ninth field) of /proc/<pid>/stat.
std::optional<unsigned> processFlags(int pid) {
  auto stat = base::ReadFilePrefix("/proc/" + std::to_string(pid) + "/stat", 4096);
  if (!stat) return std::nullopt;
  size_t close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(*stat).substr(close + 2);
  for (int field = 3; field < 9; ++field) {
    size_t sp = rest.find(' ');
    if (sp == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(sp + 1);
  }
  unsigned flags = 0;
  auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), flags);
  if (ec != std::errc()) return std::nullopt;
  return flags;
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

// Copies source into a new file dest (created exclusively, never through a link, mode 0600);
// the destination's descriptor stays open for the caller when keep is given.
base::Status copyFile(const std::string& source, const std::string& dest, int* keep = nullptr) {
  Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return base::ErrnoError("open " + source, errno);
  int out = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) return base::ErrnoError("open " + dest, errno);
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(out);
      return base::ErrnoError("read " + source, err);
    }
    if (n == 0) break;
    if (auto w = base::WriteAll(out, std::string_view(buf, static_cast<size_t>(n))); !w) {
      ::close(out);
      return w.error();
    }
  }
  if (keep) {
    *keep = out;
    return {};
  }
  if (::close(out) != 0) return base::ErrnoError("close " + dest, errno);
  return {};
}

}  // namespace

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
  auto flags = processFlags(pid);
  // Read after the descriptor was taken: still alive means the stat was this process's.
  if (pidfdSignal(pidfd.get(), 0) != 0) {
    return {r, fail(fmt::format("process introuvable : PID {} a déjà disparu", pid))};
  }
  if (!flags || (*flags & kKernelThreadFlag)) {
    return {r, fail(fmt::format("refus de tuer un thread du noyau (PID {})", pid))};
  }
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

std::pair<ActionResult, base::Status> QuarantineFile::Execute(std::stop_token, const Command& c,
                                                              bool dry_run) {
  ActionResult r = StartResult(c, Name());
  if (c.target.empty()) return {r, fail("target (chemin de fichier) requis")};
  struct stat st;
  if (::stat(c.target.c_str(), &st) != 0) {
    return {r,
            fail("source introuvable : " + base::ErrnoError("stat " + c.target, errno).Message())};
  }
  if (S_ISDIR(st.st_mode)) {
    return {r, fail("la quarantaine de dossiers entiers n'est pas supportée (mettre fichier par "
                    "fichier)")};
  }
  auto digest = collector::sha256File(c.target);
  if (!digest) return {r, fail("hash : " + digest.error().Message())};
  r.details.Set("sha256", *digest).Set("size_bytes", static_cast<int64_t>(st.st_size));
  if (dry_run) return DryRun(r);
  const std::string dir = Dir.empty() ? defaultQuarantineDir() : Dir;
  if (auto d = PrepareQuarantineDir(dir); !d) {
    return {r, fail("création quarantaine : " + d.error().Message())};
  }
  const std::string copy = base::JoinPath(dir, utcStamp(std::chrono::system_clock::now()) + "-" +
                                                   digest->substr(0, 12) + extensionOf(c.target));
  if (auto s = copyFile(c.target, copy); !s) return {r, fail("copie : " + s.error().Message())};
  nlohmann::ordered_json meta;
  meta["original_path"] = c.target;
  meta["original_mode"] = static_cast<uint32_t>(st.st_mode & 0777);
  meta["sha256"] = *digest;
  meta["size_bytes"] = static_cast<int64_t>(st.st_size);
  meta["quarantined_at"] = base::FormatRFC3339(std::chrono::system_clock::now());
  if (c.details.contains("threat_name") && c.details["threat_name"].is_string() &&
      !c.details["threat_name"].get<std::string>().empty()) {
    meta["threat_name"] = c.details["threat_name"];
  }
  const std::string meta_path = copy + ".meta.json";
  if (auto w = base::WriteFileAtomic(meta_path, meta.dump(1), 0600); !w) {
    r.details.Set("meta_error", w.error().Message());
  }
  if (::chmod(copy.c_str(), 0) != 0) {
    r.details.Set("chmod_error", base::ErrnoError("chmod " + copy, errno).Message());
  }
  if (::unlink(c.target.c_str()) != 0) {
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
  nlohmann::json meta = nlohmann::json::parse(*text, nullptr, false);
  if (meta.is_discarded() || !meta.is_object())
    return {r, fail("sidecar corrompu : JSON mal formé")};
  std::string original, digest;
  uint32_t mode = 0;
  try {
    if (meta.contains("original_path")) original = meta["original_path"].get<std::string>();
    if (meta.contains("sha256")) digest = meta["sha256"].get<std::string>();
    if (meta.contains("original_mode")) mode = meta["original_mode"].get<uint32_t>();
  } catch (const nlohmann::json::exception& e) {
    return {r, fail(std::string("sidecar corrompu : ") + e.what())};
  }
  if (original.empty()) return {r, fail("sidecar incomplet (original_path manquant)")};
  r.details.Set("original_path", original)
      .Set("original_mode", mode == 0 ? "0" : fmt::format("0{:o}", mode));
  if (original[0] != '/') {
    return {r, fail("restore refusé : chemin d'origine non absolu : " + base::Quote(original))};
  }
  auto got = collector::sha256File(c.target);
  if (!got || *got != base::ToLower(digest)) {
    return {r, fail("restore refusé : l'empreinte de la copie ne correspond pas au sidecar")};
  }
  struct stat existing;
  if (!AllowOverwrite && ::lstat(original.c_str(), &existing) == 0) {
    return {r, fail("un fichier existe déjà à l'emplacement d'origine : " + original +
                    " (passer AllowOverwrite=true pour forcer)")};
  }
  if (dry_run) return DryRun(r);
  (void)::chmod(c.target.c_str(), 0600);
  if (AllowOverwrite) (void)::unlink(original.c_str());
  int out = -1;
  if (auto s = copyFile(c.target, original, &out); !s) {
    return {r, fail("copie vers l'original : " + s.error().Message())};
  }
  if (mode != 0 && ::fchmod(out, mode & 0777) != 0) {
    r.details.Set("chmod_warning", base::ErrnoError("chmod " + original, errno).Message());
  }
  if (::close(out) != 0) {
    return {r, fail("copie vers l'original : " + base::ErrnoError("close", errno).Message())};
  }
  (void)::unlink(c.target.c_str());
  (void)::unlink(meta_path.c_str());
  r.status = "executed";
  return {r, {}};
}

}  // namespace kesti::response::actions
