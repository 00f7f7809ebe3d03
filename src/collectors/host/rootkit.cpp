#include "collectors/host/rootkit.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <unordered_set>

#include "base/files.h"
#include "base/text.h"
#include "cmdutil/cmdutil.h"
#include "collector/cmdline.h"
#include "logger/logger.h"
#include "sysinfo/sysinfo.h"

namespace kesti::collectors {

namespace {

constexpr const char* kReaddirReason =
    "visible in /proc but not in sysview process list (possible rootkit hiding)";
constexpr const char* kFreshReason =
    "visible in /proc but not to a program started now (a preloaded library hides it from ps)";
constexpr const char* kKernelReason =
    "running (announced by the kernel at its start) but missing from the /proc listing "
    "(possible kernel rootkit hiding)";
constexpr size_t kMaxPreloadEntries = 16;
constexpr size_t kMaxPreloadPath = 256;
constexpr const char* kInjectionDirs[] = {"/tmp/", "/var/tmp/", "/dev/shm/"};

std::string procDir(const std::string& root) {
  return root.empty() || root == "/" ? std::string("/proc") : base::JoinPath(root, "proc");
}

bool parsePid(std::string_view name, pid_t& pid) {
  if (name.empty() || name.size() > 10) return false;
  auto [p, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
  return ec == std::errc() && p == name.data() + name.size() && pid > 0;
}

// Alive in the agent's PID namespace.
bool alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

// A kernel thread has no executable link; any other outcome (a permission error too) is a
// process.
bool kernelThread(const std::string& proc, pid_t pid) {
  struct stat st;
  return ::lstat(fmt::format("{}/{}/exe", proc, pid).c_str(), &st) != 0 && errno == ENOENT;
}

// A thread's ID is not a process's: /proc lists thread-group leaders only.
bool threadOfAnother(const std::string& proc, pid_t pid) {
  auto status = base::ReadFilePrefix(fmt::format("{}/{}/status", proc, pid), 4096);
  if (!status) return false;
  const size_t at = status->find("\nTgid:");
  if (at == std::string::npos) return false;
  pid_t tgid = 0;
  std::string_view rest = base::TrimSpace(std::string_view(*status).substr(at + 6, 16));
  std::from_chars(rest.data(), rest.data() + rest.size(), tgid);
  return tgid != 0 && tgid != pid;
}

bool contains(const std::vector<pid_t>& sorted, pid_t pid) {
  return std::binary_search(sorted.begin(), sorted.end(), pid);
}

// The libraries a preload list names (white space or colons between them), each cut.
std::vector<std::string> preloadEntries(std::string_view text) {
  std::vector<std::string> out;
  size_t from = 0;
  while (from < text.size() && out.size() < kMaxPreloadEntries) {
    const size_t end = text.find_first_of(" \t\r\n:", from);
    std::string_view item = text.substr(from, end == text.npos ? text.npos : end - from);
    if (!item.empty()) out.emplace_back(base::CutUTF8(item, kMaxPreloadPath));
    if (end == text.npos) break;
    from = end + 1;
  }
  return out;
}

}  // namespace

base::Result<std::vector<pid_t>> RawProcPids(const std::string& proc_dir) {
  const int fd = ::open(proc_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::ErrnoError("list " + proc_dir + " PIDs", errno);
  std::vector<pid_t> pids;
  alignas(8) char buf[32768];
  for (;;) {
    const long n = ::syscall(SYS_getdents64, fd, buf, sizeof buf);
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return base::ErrnoError("list " + proc_dir + " PIDs", err);
    }
    if (n == 0) break;
    for (long at = 0; at < n;) {
      // struct linux_dirent64: inode (8), offset (8), record length (2), type (1), name.
      unsigned short reclen;
      std::memcpy(&reclen, buf + at + 16, sizeof reclen);
      if (reclen == 0) break;
      pid_t pid = 0;
      if (parsePid(std::string_view(buf + at + 19), pid)) pids.push_back(pid);
      at += reclen;
    }
  }
  ::close(fd);
  std::sort(pids.begin(), pids.end());
  return pids;
}

std::string RootkitCollector::ownPreload() {
  const char* v = std::getenv("LD_PRELOAD");
  return v ? std::string(base::TrimSpace(v)) : std::string();
}

RootkitCollector::RootkitCollector(base::Duration interval)
    : RootkitCollector(interval, Options{}) {}

RootkitCollector::RootkitCollector(base::Duration interval, Options options)
    : TickCollector(interval), opt_(std::move(options)) {}

RootkitCollector& RootkitCollector::WithSource(
    const std::shared_ptr<kernel::ProcessSource>& source) {
  if (kernel::SubscribeWhileAlive(
          source, std::static_pointer_cast<RootkitCollector>(weak_from_this().lock()),
          &RootkitCollector::onNotices)) {
    SetSource("getdents64, readdir, process source");
  }
  return *this;
}

void RootkitCollector::onNotices(const std::vector<kernel::ProcessNotice>& notices) {
  std::lock_guard lock(mu_);
  for (const auto& n : notices) {
    if (n.kind == kernel::ProcessNotice::Kind::kExit) {
      seen_.erase(n.pid);
    } else if (seen_.size() < kMaxSeen) {
      seen_.insert(n.pid);
    } else if (!seen_full_) {
      seen_full_ = true;
      logger::Warnf("[rootkit] {} processes announced and alive: later ones are not remembered",
                    kMaxSeen);
    }
  }
}

// The announced processes still alive, ascending; the ended ones are forgotten.
std::vector<pid_t> RootkitCollector::announcedAlive() {
  std::lock_guard lock(mu_);
  std::vector<pid_t> out;
  for (auto it = seen_.begin(); it != seen_.end();) {
    if (alive(*it)) {
      out.push_back(*it++);
    } else {
      it = seen_.erase(it);
    }
  }
  if (seen_.size() < kMaxSeen) seen_full_ = false;
  return out;
}

std::optional<std::vector<pid_t>> RootkitCollector::listedByANewProgram(std::stop_token token) {
  if (opt_.lister.empty()) return std::nullopt;
  cmdutil::Options o;
  o.timeout = std::chrono::seconds(5);
  o.max_output = 4 << 20;
  // Only what the system preloads: none of the agent's own environment.
  o.env = {"PATH=/usr/bin:/bin", "LC_ALL=C"};
  auto out = cmdutil::CommandContext(token, {opt_.lister, "-1", "-f", procDir(opt_.root)}, o);
  {
    std::lock_guard lock(mu_);
    const bool failed = !out || !out->Success();
    if (failed && !lister_failing_) {
      logger::Warnf("[rootkit] {} /proc failed ({}): the view of a new program is not compared",
                    opt_.lister, out ? out->err : out.error().Message());
    }
    lister_failing_ = failed;
    if (failed) return std::nullopt;
  }
  std::vector<pid_t> pids;
  for (std::string_view line : base::SplitTrimmed(out->out, '\n')) {
    if (line.empty() || line.find_first_not_of("0123456789") != std::string_view::npos) continue;
    pid_t pid = 0;
    for (char ch : line) pid = pid * 10 + (ch - '0');
    pids.push_back(pid);
  }
  std::sort(pids.begin(), pids.end());
  return pids;
}

base::Result<RootkitCollector::Findings> RootkitCollector::detectHiddenProcesses(
    std::stop_token token) {
  const std::string proc = procDir(opt_.root);
  // The views that can be fooled first: a process that starts between the listings is then in
  // the kernel's view only, and listed again below.
  const auto fresh = listedByANewProgram(token);
  auto facility = sysinfo::ListPids(opt_.root);
  if (!facility) return base::Error::Wrap("sysview Processes", facility.error());
  auto raw = RawProcPids(proc);
  if (!raw) return raw.error();
  const std::vector<pid_t> announced = announcedAlive();

  Findings f;
  f.proc_count = raw->size();
  f.sysview_count = facility->size();
  // Missing from a view: from readdir (what /proc or the announcements show), or from the kernel's
  // own listing (what the announcements show).
  enum class Missing { kReaddir, kNewProgram, kKernel };
  std::vector<std::pair<pid_t, Missing>> candidates;
  for (pid_t p : *raw) {
    if (!contains(*facility, p)) {
      candidates.emplace_back(p, Missing::kReaddir);
    } else if (fresh && !contains(*fresh, p)) {
      candidates.emplace_back(p, Missing::kNewProgram);
    }
  }
  for (pid_t p : announced) {
    if (!contains(*raw, p)) candidates.emplace_back(p, Missing::kKernel);
  }
  if (candidates.empty()) return f;

  // Listed again once: a process that started meanwhile is in both views now, one that ended is
  // in neither.
  const bool any_fresh = std::any_of(candidates.begin(), candidates.end(), [](const auto& c) {
    return c.second == Missing::kNewProgram;
  });
  const auto fresh2 = any_fresh ? listedByANewProgram(token) : std::nullopt;
  auto facility2 = sysinfo::ListPids(opt_.root);
  auto raw2 = RawProcPids(proc);
  if (!facility2) return base::Error::Wrap("sysview Processes", facility2.error());
  if (!raw2) return raw2.error();
  for (const auto& [pid, missing] : candidates) {
    if (!alive(pid) || kernelThread(proc, pid)) continue;
    switch (missing) {
      case Missing::kKernel:
        if (!contains(*raw2, pid) && !threadOfAnother(proc, pid)) {
          f.hidden.push_back({pid, kKernelReason, "", "", ""});
        }
        break;
      case Missing::kReaddir:
        if (!contains(*facility2, pid)) f.hidden.push_back({pid, kReaddirReason, "", "", ""});
        break;
      case Missing::kNewProgram:
        if (fresh2 && !contains(*fresh2, pid)) f.hidden.push_back({pid, kFreshReason, "", "", ""});
        break;
    }
  }
  // What the kernel keeps of each: read by PID, which no listing hook can hide.
  for (auto& h : f.hidden) {
    const std::string dir = proc + "/" + std::to_string(h.pid);
    if (auto comm = base::ReadFilePrefix(dir + "/comm", 64)) {
      h.name = std::string(base::TrimSpace(*comm));
    }
    char exe[4096];
    if (ssize_t n = ::readlink((dir + "/exe").c_str(), exe, sizeof exe); n > 0) {
      h.exe.assign(exe, static_cast<size_t>(n));
    }
    if (auto argv = base::ReadFilePrefix(dir + "/cmdline", 4096)) {
      std::vector<std::string> args;
      std::string_view rest = *argv;
      while (!rest.empty()) {
        const size_t end = std::min(rest.find('\0'), rest.size());
        if (end > 0) args.emplace_back(rest.substr(0, end));
        rest.remove_prefix(std::min(end + 1, rest.size()));
      }
      h.cmdline = collector::ReportedCmdline(args);
    }
  }
  return f;
}

collector::result RootkitCollector::CollectOnce(const ucef::HostInfo& host, std::stop_token token) {
  auto found = detectHiddenProcesses(token);
  if (!found) return {nullptr, found.error()};

  auto preloads = ucef::Json::MakeArray();
  std::vector<std::string> preload_texts;
  if (auto text = base::ReadFileLimited(opt_.preload_file, 64 * 1024)) {
    if (auto libs = preloadEntries(*text); !libs.empty()) {
      preload_texts.push_back(fmt::format("{}: {}", opt_.preload_file, fmt::join(libs, " ")));
      preloads.Push(
          ucef::Json::MakeRecord()
              .Add("source", opt_.preload_file)
              .Add("libraries", ucef::Json(libs))
              .Add("reason", "libraries preloaded into every dynamically linked program"));
    }
  }
  if (auto libs = preloadEntries(opt_.own_preload); !libs.empty()) {
    preload_texts.push_back(fmt::format("LD_PRELOAD: {}", fmt::join(libs, " ")));
    preloads.Push(ucef::Json::MakeRecord()
                      .Add("source", "LD_PRELOAD")
                      .Add("libraries", ucef::Json(libs))
                      .Add("reason", "libraries preloaded into the agent by its environment"));
  }
  const auto& hidden = found->hidden;
  if (hidden.empty() && preload_texts.empty()) return {};

  std::string summary;
  ucef::Severity severity = ucef::Severity::kCritical;
  if (!hidden.empty()) {
    summary = fmt::format(
        "Rootkit CRITICAL: {} hidden process(es) detected (/proc count={}, sysview count={})",
        hidden.size(), found->proc_count, found->sysview_count);
  } else {
    severity = ucef::Severity::kHigh;
    summary = fmt::format("Rootkit HIGH: library preload configured ({})",
                          fmt::join(preload_texts, "; "));
  }
  auto d = ucef::Json::MakeRecord();
  d.Add("proc_count", static_cast<int64_t>(found->proc_count))
      .Add("sysview_count", static_cast<int64_t>(found->sysview_count));
  if (!hidden.empty()) {
    auto list = ucef::Json::MakeArray();
    for (size_t i = 0; i < hidden.size() && i < kMaxReported; ++i) {
      list.Push(ucef::Json::MakeRecord()
                    .Add("pid", static_cast<int64_t>(hidden[i].pid))
                    .Add("name", hidden[i].name)
                    .Add("exe", hidden[i].exe)
                    .Add("cmdline", hidden[i].cmdline)
                    .Add("reason", hidden[i].reason));
    }
    d.Add("hidden_processes", std::move(list));
    if (hidden.size() > kMaxReported) {
      d.Add("hidden_processes_truncated", static_cast<int64_t>(hidden.size() - kMaxReported));
    }
  }
  d.Add("discrepancy_found", !hidden.empty());
  if (!preload_texts.empty()) d.Add("preload", std::move(preloads));
  auto ev = ucef::NewEvent(ucef::EventType::kSecurity, severity, std::move(summary), host);
  ev->anomaly_category = ucef::AnomalyCategory::kBehavioral;
  ev->details = std::move(d);
  for (const auto& h : hidden) ev->subjects.push_back("hidden\x1f" + std::to_string(h.pid));
  for (const auto& t : preload_texts) ev->subjects.push_back("preload\x1f" + t);
  return {ev, std::nullopt};
}

std::vector<InjectedLib> ParseMapsForInjection(std::string_view maps, pid_t pid,
                                               const std::string& name) {
  std::vector<InjectedLib> out;
  std::unordered_set<std::string_view> reported;
  size_t lines = 0;
  size_t from = 0;
  while (from < maps.size() && lines++ < LibInjectionCollector::kMaxMapsLines) {
    const size_t end = maps.find('\n', from);
    std::string_view line = maps.substr(from, end == maps.npos ? maps.npos : end - from);
    from = end == maps.npos ? maps.size() : end + 1;
    // address perms offset dev inode path; the path may hold spaces.
    std::string_view rest = line, perms;
    bool ok = true;
    for (int field = 0; field < 5 && ok; ++field) {
      rest = base::TrimSpace(rest);
      const size_t sp = rest.find_first_of(" \t");
      ok = sp != rest.npos;
      if (!ok) break;
      if (field == 1) perms = rest.substr(0, sp);
      rest = rest.substr(sp);
    }
    if (!ok) continue;
    const std::string_view path = base::TrimSpace(rest);
    if (!path.starts_with('/') || reported.contains(path)) continue;
    const bool exec = perms.find('x') != perms.npos;
    std::string reason;
    for (const char* dir : kInjectionDirs) {
      if (path.starts_with(dir)) {
        reason = fmt::format("library loaded from suspicious path: {}", dir);
        break;
      }
    }
    if (reason.empty() && exec && path.starts_with("/memfd:")) {
      reason = "executable mapping of a memfd object (code without a file)";
    }
    constexpr std::string_view kDeleted = " (deleted)";
    if (reason.empty() && exec && path.ends_with(kDeleted)) {
      // Replaced by a package upgrade: a file is at the path again.
      const std::string file(path.substr(0, path.size() - kDeleted.size()));
      struct stat st;
      if (::stat(file.c_str(), &st) != 0) reason = "executable mapping of a deleted file";
    }
    if (reason.empty()) continue;
    reported.insert(path);
    out.push_back({pid, name, std::string(path), std::move(reason)});
  }
  return out;
}

LibInjectionCollector::LibInjectionCollector(base::Duration interval)
    : LibInjectionCollector(interval, Options{}) {}

LibInjectionCollector::LibInjectionCollector(base::Duration interval, Options options)
    : TickCollector(interval), opt_(std::move(options)) {}

collector::result LibInjectionCollector::CollectOnce(const ucef::HostInfo& host,
                                                     std::stop_token token) {
  std::lock_guard lock(mu_);
  auto pids = sysinfo::ListPids(opt_.root);
  if (!pids || pids->empty()) return {};
  const std::string proc = procDir(opt_.root);
  // From where the previous cycle stopped, round to the start.
  auto first = std::lower_bound(pids->begin(), pids->end(), next_);
  std::rotate(pids->begin(), first, pids->end());
  size_t scanned = 0, found = 0;
  std::vector<InjectedLib> libs;
  for (pid_t pid : *pids) {
    if (scanned == kPerCycle || token.stop_requested()) break;
    next_ = pid + 1;
    if (pid == opt_.self) continue;
    auto comm = base::ReadFilePrefix(fmt::format("{}/{}/comm", proc, pid), 256);
    if (!comm || kernelThread(proc, pid)) continue;
    ++scanned;
    auto maps = base::ReadFilePrefix(fmt::format("{}/{}/maps", proc, pid), kMaxMapsBytes);
    if (!maps) continue;
    for (auto& lib : ParseMapsForInjection(*maps, pid, std::string(base::TrimSpace(*comm)))) {
      ++found;
      if (libs.size() < kMaxReported) libs.push_back(std::move(lib));
    }
  }
  if (found == 0) return {};
  auto list = ucef::Json::MakeArray();
  for (const auto& l : libs) {
    list.Push(ucef::Json::MakeRecord()
                  .Add("pid", static_cast<int64_t>(l.pid))
                  .Add("process_name", l.process_name)
                  .Add("lib_path", l.lib_path)
                  .Add("reason", l.reason));
  }
  auto d = ucef::Json::MakeRecord();
  d.Add("scanned_processes", static_cast<int64_t>(scanned)).Add("injected_libs", std::move(list));
  if (found > libs.size()) {
    d.Add("injected_libs_truncated", static_cast<int64_t>(found - libs.size()));
  }
  auto ev = ucef::NewEvent(
      ucef::EventType::kSecurity, ucef::Severity::kHigh,
      fmt::format(
          "LibInjection HIGH: {} suspicious shared library/libraries found in {} scanned processes",
          found, scanned),
      host);
  ev->anomaly_category = ucef::AnomalyCategory::kBehavioral;
  ev->details = std::move(d);
  for (const auto& l : libs) {
    ev->subjects.push_back(std::to_string(l.pid) + "\x1f" + l.lib_path);
  }
  return {ev, std::nullopt};
}

}  // namespace kesti::collectors
