#include "collectors/host/process_facts.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <unordered_set>

#include "base/files.h"
#include "base/text.h"
#include "collectors/network/connections.h"
#include "sysinfo/socket_owners.h"
#include "sysinfo/sysinfo.h"

namespace kesti::collectors {

std::string_view TempDirMarker(std::string_view exe_lower) {
  static constexpr std::string_view kMarkers[] = {"/tmp/",
                                                  "/var/tmp/",
                                                  "/dev/shm/",
                                                  "\\temp\\",
                                                  "\\tmp\\",
                                                  "appdata\\local\\temp\\",
                                                  "appdata\\roaming\\temp\\"};
  for (auto m : kMarkers) {
    if (exe_lower.find(m) != std::string_view::npos) return m;
  }
  return {};
}

namespace {

bool inTemp(std::string_view path) {
  std::string lower(path);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return !TempDirMarker(lower).empty();
}

bool isInterpreter(std::string_view exe) {
  static constexpr std::string_view kInterpreters[] = {
      "sh",   "bash", "dash", "zsh", "ksh", "mksh",  "ash", "fish", "python", "python2",
      "perl", "ruby", "node", "php", "lua", "tclsh", "awk", "gawk", "mawk",   "pwsh"};
  std::string_view name = exe.substr(exe.find_last_of('/') + 1);
  if (name.starts_with("python3")) return true;  // python3, python3.11
  return std::find(std::begin(kInterpreters), std::end(kInterpreters), name) !=
         std::end(kInterpreters);
}

}  // namespace

std::string ScriptArgument(const std::string& exe, const std::vector<std::string>& argv) {
  if (!isInterpreter(exe)) return {};
  for (size_t i = 1; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    if (a == "-c" || a == "-e" || a == "-m") break;
    if (a.empty() || a[0] == '-') continue;
    return a;
  }
  return {};
}

std::string FullProcessName(const std::string& name, const std::string& exe,
                            const std::vector<std::string>& argv) {
  if (name.size() < kKernelNameMax) return name;
  for (const std::string& path : {exe, ScriptArgument(exe, argv)}) {
    std::string last = path.substr(path.find_last_of('/') + 1);
    if (last.size() > name.size() && last.starts_with(name)) return last;
  }
  return name;
}

std::string TempLaunchPath(const std::string& exe, const std::vector<std::string>& argv,
                           std::string_view ld_preload) {
  if (!exe.empty() && inTemp(exe)) return exe;
  if (std::string script = ScriptArgument(exe, argv); !script.empty() && inTemp(script)) {
    return script;
  }
  while (!ld_preload.empty()) {
    size_t end = ld_preload.find_first_of(": ");
    std::string_view lib = ld_preload.substr(0, end);
    if (!lib.empty() && inTemp(lib)) return std::string(lib);
    if (end == std::string_view::npos) break;
    ld_preload.remove_prefix(end + 1);
  }
  return {};
}

namespace {

// Where the system's own programs live (a package's, a local administrator's).
bool inSystemDirectory(std::string_view exe) {
  static constexpr std::string_view kDirs[] = {
      "/usr/bin/",       "/usr/sbin/",       "/bin/",           "/sbin/",     "/usr/lib/",
      "/lib/",           "/usr/libexec/",    "/lib64/",         "/opt/",      "/snap/",
      "/usr/local/bin/", "/usr/local/sbin/", "/usr/local/lib/", "/nix/store/"};
  return std::any_of(std::begin(kDirs), std::end(kDirs),
                     [&](std::string_view d) { return exe.starts_with(d); });
}

// Names an attacker borrows: the daemons every host runs, and the shells.
bool isSystemProgramName(std::string_view name) {
  static constexpr std::string_view kNames[] = {
      "sshd",     "cron",    "crond", "atd",    "init",  "systemd", "dbus-daemon",
      "rsyslogd", "syslogd", "udevd", "agetty", "getty", "login",   "kthreadd",
      "polkitd",  "cupsd",   "sh",    "bash",   "dash",  "zsh",     "ksh"};
  if (name.starts_with("systemd-")) return true;
  return std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames);
}

bool kernelThreadForm(std::string_view name) {
  return name.size() > 2 && name.front() == '[' && name.back() == ']';
}

}  // namespace

std::string MasqueradeOf(std::string_view name, std::string_view exe,
                         const std::vector<std::string>& argv) {
  if (exe.empty()) return {};
  const std::string_view arg0 = argv.empty() ? std::string_view() : std::string_view(argv[0]);
  if (kernelThreadForm(name) || kernelThreadForm(arg0)) {
    return "nom de thread noyau porté par un programme";
  }
  // A directory named only of dots or spaces ("...", ". ", "  "), made to pass unnoticed.
  for (size_t from = 1; from < exe.size();) {
    const size_t end = std::min(exe.find('/', from), exe.size());
    const std::string_view part = exe.substr(from, end - from);
    if (end < exe.size() && !part.empty() &&
        part.find_first_not_of(". ") == std::string_view::npos && part != "." && part != "..") {
      return "répertoire de points ou d'espaces dans le chemin du programme";
    }
    from = end + 1;
  }
  if (inSystemDirectory(exe)) return {};
  const std::string_view base0 = arg0.substr(arg0.find_last_of('/') + 1);
  if (isSystemProgramName(base::ToLower(name)) || isSystemProgramName(base0)) {
    return "nom de programme système hors des répertoires système";
  }
  return {};
}

std::string_view PreloadOf(std::string_view environ) {
  constexpr std::string_view kName = "LD_PRELOAD=";
  while (!environ.empty()) {
    size_t end = environ.find('\0');
    std::string_view var = environ.substr(0, end);
    if (var.starts_with(kName)) return var.substr(kName.size());
    if (end == std::string_view::npos) break;
    environ.remove_prefix(end + 1);
  }
  return {};
}

std::vector<std::string> Ancestry(int32_t ppid, const NameMap& names,
                                  const collector::PidMap& parents) {
  std::vector<std::string> out;
  int32_t cur = ppid;
  while (out.size() < 3 && cur > 1) {
    auto name = names.find(cur);
    if (name == names.end()) break;
    out.push_back(name->second);
    auto up = parents.find(cur);
    cur = up == parents.end() ? 0 : up->second;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

bool InAgentTree(int32_t pid, const collector::PidMap& parents, pid_t self) {
  std::unordered_set<int32_t> seen;
  for (int32_t cur = pid; cur > 1 && seen.insert(cur).second;) {
    if (cur == self) return true;
    auto up = parents.find(cur);
    if (up == parents.end()) return false;
    cur = up->second;
  }
  return false;
}

namespace {

bool isShell(std::string_view name) {
  static constexpr std::string_view kShells[] = {"sh",   "bash", "dash", "zsh", "ksh",
                                                 "mksh", "ash",  "fish", "csh", "tcsh"};
  return std::find(std::begin(kShells), std::end(kShells), name) != std::end(kShells);
}

// Programs that serve a program over a TCP connection.
bool isRelay(std::string_view name) {
  static constexpr std::string_view kRelays[] = {
      "socat", "nc", "ncat", "netcat", "nc.traditional", "nc.openbsd", "telnet", "openssl"};
  return std::find(std::begin(kRelays), std::end(kRelays), name) != std::end(kRelays);
}

// The first established TCP connection among inodes, as process pid's network namespace shows it.
std::optional<SocketShell> tcpOf(const std::string& root, int32_t pid,
                                 const std::vector<uint64_t>& inodes) {
  const auto sockets = EstablishedTcpOf(root, pid, inodes);
  if (sockets.empty()) return std::nullopt;
  const auto& s = sockets.front();
  return SocketShell{HostPort(s.remote_ip, s.remote_port), HostPort(s.local_ip, s.local_port), ""};
}

}  // namespace

std::vector<sysinfo::Socket> EstablishedTcpOf(const std::string& root, int32_t pid,
                                              const std::vector<uint64_t>& inodes) {
  std::vector<sysinfo::Socket> out;
  if (inodes.empty()) return out;
  constexpr int kEstablished = 1;
  for (const char* protocol : {"tcp", "tcp6"}) {
    auto rows = sysinfo::ReadSocketsOf(root, pid, protocol);
    if (!rows) continue;
    for (auto& s : *rows) {
      if (s.state == kEstablished &&
          std::find(inodes.begin(), inodes.end(), s.inode) != inodes.end()) {
        out.push_back(std::move(s));
      }
    }
  }
  return out;
}

bool IsInteractiveShell(const std::string& exe, const std::vector<std::string>& argv) {
  const std::string name = base::ToLower(base::BaseName(exe));
  if (isShell(name)) return true;
  if (!isInterpreter(exe)) return false;
  if (std::find(argv.begin() + (argv.empty() ? 0 : 1), argv.end(), "-i") != argv.end()) {
    return true;
  }
  // No script and no code: the interpreter reads its input.
  for (size_t i = 1; i < argv.size(); ++i) {
    if (argv[i] == "-c" || argv[i] == "-e" || argv[i] == "-m") return false;
  }
  return ScriptArgument(exe, argv).empty();
}

std::optional<SocketShell> SocketShellOf(const std::string& root, int32_t pid,
                                         const std::string& exe, int32_t ppid,
                                         std::string_view parent_name) {
  const std::string proc =
      (root == "/" ? std::string() : root) + "/proc/" + std::to_string(pid) + "/";
  char running[4096];
  const ssize_t n = ::readlink((proc + "exe").c_str(), running, sizeof running);
  if (n <= 0 || std::string_view(running, static_cast<size_t>(n)) != exe) return std::nullopt;
  const std::string fd = proc + "fd/";
  std::vector<uint64_t> own;
  for (const char* n : {"0", "1"}) {
    char target[64];
    const ssize_t len = ::readlink((fd + n).c_str(), target, sizeof target - 1);
    if (len <= 0) continue;
    if (uint64_t inode = sysinfo::SocketInodeOfLink(std::string_view(target, len)); inode != 0) {
      own.push_back(inode);
    }
  }
  if (auto s = tcpOf(root, pid, own)) return s;
  // On a relay's terminal, pipe or socket pair: the relay's own connection.
  if (ppid <= 1 || !isRelay(base::ToLower(parent_name))) return std::nullopt;
  auto s = tcpOf(root, ppid, sysinfo::SocketInodesOf(root, ppid));
  if (s) s->via = std::string(parent_name);
  return s;
}

}  // namespace kesti::collectors
