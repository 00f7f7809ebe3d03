// The host and its processes: processors, memory, load, identity, uptime, the process table and
// user names, from <root>/proc and <root>/etc.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>

#include "sysinfo/read_util.h"
#include "sysinfo/sysinfo.h"

namespace kesti::sysinfo {

using namespace detail;

base::Result<std::vector<CpuTimes>> ReadCpuTimes(const std::string& root, bool per_cpu) {
  auto text = readAt(root, "/proc/stat");
  if (!text) return text.error();
  std::vector<CpuTimes> out;
  forEachLine(*text, [&](std::string_view line) {
    if (!line.starts_with("cpu")) return;
    auto f = fields(line);
    if (f.size() < 5) return;
    bool aggregate = f[0] == "cpu";
    if (aggregate == per_cpu) return;
    CpuTimes t;
    t.cpu = std::string(f[0]);
    uint64_t* slots[] = {&t.user,   &t.nice, &t.system,  &t.idle,
                         &t.iowait, &t.irq,  &t.softirq, &t.steal};
    for (size_t i = 0; i < 8 && i + 1 < f.size(); ++i) *slots[i] = num(f[i + 1]);
    out.push_back(std::move(t));
  });
  if (out.empty()) return Error("no cpu lines in " + at(root, "/proc/stat"));
  return out;
}

double BusyPercent(const CpuTimes& before, const CpuTimes& after) {
  uint64_t b1 = before.Busy(), b2 = after.Busy();
  uint64_t t1 = before.Total(), t2 = after.Total();
  if (b2 <= b1) return 0;
  if (t2 <= t1) return 100;
  return std::min(100.0, std::max(0.0, percent(b2 - b1, t2 - t1)));
}

int CpuCount(const std::string& root) {
  auto times = ReadCpuTimes(root, true);
  return times ? static_cast<int>(times->size()) : 0;
}

double FirstCpuMHz(const std::string& root) {
  if (auto max = readAt(root, "/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq")) {
    uint64_t khz = 0;
    if (parseNum(base::TrimSpace(*max), khz) && khz > 0) return static_cast<double>(khz) / 1000.0;
  }
  auto info = readAt(root, "/proc/cpuinfo");
  if (!info) return 0;
  double mhz = 0;
  bool found = false;
  forEachLine(*info, [&](std::string_view line) {
    if (found || !line.starts_with("cpu MHz")) return;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    std::string_view v = base::TrimSpace(line.substr(colon + 1));
    found = parseNum(v, mhz);
  });
  return found ? mhz : 0;
}

base::Result<LoadAvg> ReadLoadAvg(const std::string& root) {
  auto text = readAt(root, "/proc/loadavg");
  if (!text) return text.error();
  auto f = fields(*text);
  LoadAvg l;
  if (f.size() < 3 || !parseNum(f[0], l.load1) || !parseNum(f[1], l.load5) ||
      !parseNum(f[2], l.load15)) {
    return Error("malformed " + at(root, "/proc/loadavg"), base::ErrorKind::kInvalid);
  }
  return l;
}

namespace {

base::Result<std::map<std::string, uint64_t, std::less<>>> readMeminfo(const std::string& root) {
  auto text = readAt(root, "/proc/meminfo");
  if (!text) return text.error();
  std::map<std::string, uint64_t, std::less<>> kv;
  forEachLine(*text, [&](std::string_view line) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    auto f = fields(line.substr(colon + 1));
    if (f.empty()) return;
    uint64_t v = num(f[0]);
    if (f.size() > 1 && f[1] == "kB") v *= 1024;
    kv[std::string(line.substr(0, colon))] = v;
  });
  if (!kv.contains("MemTotal")) {
    return Error("no MemTotal in " + at(root, "/proc/meminfo"), base::ErrorKind::kInvalid);
  }
  return kv;
}

}  // namespace

base::Result<VirtualMemory> ReadVirtualMemory(const std::string& root) {
  auto kv = readMeminfo(root);
  if (!kv) return kv.error();
  auto get = [&](const char* k) {
    auto it = kv->find(k);
    return it == kv->end() ? uint64_t{0} : it->second;
  };
  VirtualMemory m;
  m.total = get("MemTotal");
  m.free = get("MemFree");
  m.buffers = get("Buffers");
  m.cached = get("Cached") + get("SReclaimable");
  m.available = kv->contains("MemAvailable") ? get("MemAvailable") : m.free + m.buffers + m.cached;
  uint64_t not_used = m.free + m.buffers + m.cached;
  m.used = m.total > not_used ? m.total - not_used : 0;
  m.used_percent = percent(m.used, m.total);
  return m;
}

base::Result<SwapMemory> ReadSwapMemory(const std::string& root) {
  auto kv = readMeminfo(root);
  if (!kv) return kv.error();
  SwapMemory s;
  auto it = kv->find("SwapTotal");
  s.total = it == kv->end() ? 0 : it->second;
  it = kv->find("SwapFree");
  s.free = it == kv->end() ? 0 : it->second;
  s.used = s.total > s.free ? s.total - s.free : 0;
  s.used_percent = percent(s.used, s.total);
  return s;
}

base::Result<std::string> Hostname(const std::string& root) {
  auto text = readAt(root, "/proc/sys/kernel/hostname");
  if (!text) return text.error();
  return std::string(base::TrimSpace(*text));
}

base::Result<std::string> PlatformVersion(const std::string& root) {
  auto os_release = readAt(root, "/etc/os-release");
  if (!os_release) os_release = readAt(root, "/usr/lib/os-release");
  std::map<std::string, std::string> kv;
  if (os_release) {
    forEachLine(*os_release, [&](std::string_view line) {
      size_t eq = line.find('=');
      if (eq == std::string_view::npos) return;
      std::string_view v = base::TrimSpace(line.substr(eq + 1));
      if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
        v = v.substr(1, v.size() - 2);
      }
      kv[std::string(base::TrimSpace(line.substr(0, eq)))] = std::string(v);
    });
  }
  if (kv["ID"] == "debian") {
    if (auto dv = readAt(root, "/etc/debian_version")) {
      std::string_view v = base::TrimSpace(*dv);
      if (!v.empty()) return std::string(v);
    }
  }
  if (!kv["VERSION_ID"].empty()) return kv["VERSION_ID"];
  if (!os_release) return os_release.error();
  return Error("no VERSION_ID in os-release", base::ErrorKind::kNotFound);
}

base::Result<double> Uptime(const std::string& root) {
  auto text = readAt(root, "/proc/uptime");
  if (!text) return text.error();
  auto f = fields(*text);
  double up = 0;
  if (f.empty() || !parseNum(f[0], up)) {
    return Error("malformed " + at(root, "/proc/uptime"), base::ErrorKind::kInvalid);
  }
  return up;
}

base::Result<std::vector<pid_t>> ListPids(const std::string& root) {
  std::string dir = at(root, "/proc");
  DIR* d = ::opendir(dir.c_str());
  if (!d) return base::ErrnoError("open " + dir, errno);
  std::vector<pid_t> pids;
  while (dirent* e = ::readdir(d)) {
    pid_t pid = 0;
    if (parseNum(std::string_view(e->d_name), pid) && pid > 0) pids.push_back(pid);
  }
  ::closedir(d);
  std::sort(pids.begin(), pids.end());
  return pids;
}

base::Result<Process> ReadProcessStat(const std::string& root, pid_t pid) {
  std::string stat_path = "/proc/" + std::to_string(pid) + "/stat";
  auto stat = readAt(root, stat_path);
  if (!stat) return stat.error();
  Process p;
  p.pid = pid;
  // The name is between the first "(" and the last ")": it may itself hold both.
  size_t open = stat->find('('), close = stat->rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) {
    return Error("malformed " + at(root, stat_path), base::ErrorKind::kInvalid);
  }
  p.name = stat->substr(open + 1, close - open - 1);
  auto f = fields(std::string_view(*stat).substr(close + 1));
  // f[0] is field 3 (state); flags is field 9, utime 14, stime 15, starttime 22, rss (pages) 24.
  if (f.size() >= 22) {
    p.state = f[0].empty() ? 0 : f[0][0];
    parseNum(f[1], p.ppid);
    parseNum(f[6], p.flags);
    p.utime_ticks = num(f[11]);
    p.stime_ticks = num(f[12]);
    p.start_ticks = num(f[19]);
    p.rss_bytes = num(f[21]) * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  }
  return p;
}

base::Result<Process> ReadProcess(const std::string& root, pid_t pid) {
  auto read = ReadProcessStat(root, pid);
  if (!read) return read;
  Process& p = *read;
  std::string base_path = "/proc/" + std::to_string(pid);
  if (auto status = readAt(root, base_path + "/status")) {
    forEachLine(*status, [&](std::string_view line) {
      if (line.starts_with("Name:")) {
        p.name = std::string(base::TrimSpace(line.substr(5)));  // not truncated by parentheses
      } else if (line.starts_with("Uid:")) {
        auto u = fields(line.substr(4));
        if (!u.empty() && parseNum(u[0], p.uid)) p.uid_known = true;
      }
    });
  }
  if (auto cmd = base::ReadFilePrefix(at(root, base_path + "/cmdline"), kCmdlineReadMax)) {
    p.cmdline = base::SplitNul(*cmd);
  }
  char buf[4096];
  std::string exe_link = at(root, base_path + "/exe");
  ssize_t n = ::readlink(exe_link.c_str(), buf, sizeof buf);
  if (n > 0) p.exe.assign(buf, static_cast<size_t>(n));
  return read;
}

std::string UserNames::Name(uid_t uid) {
  std::lock_guard lock(mu_);
  auto now = std::chrono::steady_clock::now();
  if (now - checked_ >= std::chrono::seconds(1)) {
    checked_ = now;
    std::string path = at(root_, "/etc/passwd");
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) st = {};
    if (st.st_ino != seen_.st_ino || st.st_size != seen_.st_size ||
        st.st_mtim.tv_sec != seen_.st_mtim.tv_sec || st.st_mtim.tv_nsec != seen_.st_mtim.tv_nsec ||
        names_.empty()) {
      seen_ = st;
      names_.clear();
      if (auto passwd = readAt(root_, "/etc/passwd")) {
        forEachLine(*passwd, [&](std::string_view line) {
          size_t c1 = line.find(':');
          size_t c2 = c1 == std::string_view::npos ? c1 : line.find(':', c1 + 1);
          size_t c3 = c2 == std::string_view::npos ? c2 : line.find(':', c2 + 1);
          if (c3 == std::string_view::npos) return;
          uid_t v;
          if (parseNum(line.substr(c2 + 1, c3 - c2 - 1), v)) {
            names_.emplace(v, std::string(line.substr(0, c1)));  // the first line of a uid wins
          }
        });
      }
    }
  }
  if (auto it = names_.find(uid); it != names_.end()) return it->second;
  return std::to_string(uid);
}

base::Result<int64_t> BootTimeMs(const std::string& root) {
  if (root.empty() || root == "/") {
    // btime is whole seconds: starts would read up to a second early.
    timespec real{}, boot{};
    if (::clock_gettime(CLOCK_REALTIME, &real) == 0 &&
        ::clock_gettime(CLOCK_BOOTTIME, &boot) == 0) {
      const int64_t ns = (static_cast<int64_t>(real.tv_sec) - boot.tv_sec) * 1000000000 +
                         (static_cast<int64_t>(real.tv_nsec) - boot.tv_nsec);
      return ns / 1000000;
    }
  }
  auto stat = readAt(root, "/proc/stat");
  if (!stat) return stat.error();
  int64_t btime = -1;
  forEachLine(*stat, [&](std::string_view line) {
    if (line.starts_with("btime ")) parseNum(base::TrimSpace(line.substr(6)), btime);
  });
  if (btime < 0) return Error("no btime in " + at(root, "/proc/stat"), base::ErrorKind::kInvalid);
  return btime * 1000;
}

int64_t CreateTimeMs(int64_t boot_ms, uint64_t start_ticks) {
  static const long tck = ::sysconf(_SC_CLK_TCK);
  if (boot_ms <= 0 || tck <= 0) return 0;
  return boot_ms + static_cast<int64_t>(start_ticks * 1000 / static_cast<uint64_t>(tck));
}

double LifetimeCpuPercent(const Process& p, double uptime) {
  static const long tck = ::sysconf(_SC_CLK_TCK);
  if (tck <= 0) return 0;
  double elapsed = uptime - static_cast<double>(p.start_ticks) / static_cast<double>(tck);
  if (elapsed <= 0) return 0;
  double busy = static_cast<double>(p.utime_ticks + p.stime_ticks) / static_cast<double>(tck);
  return 100.0 * busy / elapsed;
}

std::string StateWord(char state) {
  switch (state) {
    case 'R':
      return "running";
    case 'S':
      return "sleep";
    case 'D':
      return "disk-sleep";
    case 'T':
    case 't':
      return "stop";
    case 'Z':
      return "zombie";
    case 'X':
    case 'x':
      return "dead";
    case 'I':
      return "idle";
    case 'W':
      return "wait";
    case 'P':
      return "parked";
    default:
      return "";
  }
}

std::string UserName(const std::string& root, uid_t uid) {
  if (auto passwd = readAt(root, "/etc/passwd")) {
    std::string found;
    forEachLine(*passwd, [&](std::string_view line) {
      if (!found.empty()) return;
      // name:password:uid:...
      size_t c1 = line.find(':');
      size_t c2 = c1 == std::string_view::npos ? c1 : line.find(':', c1 + 1);
      size_t c3 = c2 == std::string_view::npos ? c2 : line.find(':', c2 + 1);
      if (c3 == std::string_view::npos) return;
      uid_t v;
      if (parseNum(line.substr(c2 + 1, c3 - c2 - 1), v) && v == uid) {
        found = std::string(line.substr(0, c1));
      }
    });
    if (!found.empty()) return found;
  }
  return std::to_string(uid);
}

}  // namespace kesti::sysinfo
