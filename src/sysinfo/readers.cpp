#include <arpa/inet.h>
#include <dirent.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netpacket/packet.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#include <set>
#include <sstream>

#include "base/files.h"
#include "base/text.h"
#include "sysinfo/sysinfo.h"

namespace kesti::sysinfo {

namespace {

using base::Error;

std::string at(const std::string& root, std::string_view path) {
  if (root.empty() || root == "/") return std::string(path);
  std::string out = root;
  if (out.back() == '/') out.pop_back();
  out.append(path);
  return out;
}

base::Result<std::string> readAt(const std::string& root, std::string_view path) {
  return base::ReadFile(at(root, path));
}

// A table of <root>/proc/net. On the live host, the calling thread's network namespace: /proc/net
// is the main thread's, which is another one for a thread that entered a namespace of its own.
base::Result<std::string> readNet(const std::string& root, std::string_view file) {
  std::string path =
      root.empty() || root == "/" ? "/proc/thread-self/net/" : at(root, "/proc/net/");
  path.append(file);
  return base::ReadFile(path);
}

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

template <typename F>
void forEachLine(std::string_view text, F&& f) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    f(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

// Every line after the first (a table's header).
template <typename F>
void forEachRow(std::string_view text, F&& f) {
  bool header = true;
  forEachLine(text, [&](std::string_view line) {
    if (header) {
      header = false;
      return;
    }
    f(line);
  });
}

template <typename T>
bool parseNum(std::string_view s, T& out, int base = 10) {
  auto r = std::from_chars(s.data(), s.data() + s.size(), out, base);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

bool parseNum(std::string_view s, double& out) {
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

uint64_t num(std::string_view s) {
  uint64_t v = 0;
  parseNum(s, v);
  return v;
}

double percent(uint64_t part, uint64_t whole) {
  return whole == 0 ? 0.0 : static_cast<double>(part) / static_cast<double>(whole) * 100.0;
}

// Undoes the octal escapes (\040 and the like) of mount points in mountinfo.
std::string unescapeMount(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size()) {
      int v = 0;
      if (parseNum(s.substr(i + 1, 3), v, 8)) {
        out += static_cast<char>(v);
        i += 3;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

}  // namespace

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

base::Result<std::vector<Partition>> PhysicalPartitions(const std::string& root) {
  auto fs_text = readAt(root, "/proc/filesystems");
  if (!fs_text) return fs_text.error();
  std::set<std::string, std::less<>> device_backed = {"zfs"};
  forEachLine(*fs_text, [&](std::string_view line) {
    auto f = fields(line);
    if (f.size() == 1) device_backed.emplace(f[0]);
  });
  auto mounts = ReadMounts(root);
  if (!mounts) return mounts.error();
  std::erase_if(*mounts, [&](const Partition& m) { return !device_backed.contains(m.fstype); });
  return mounts;
}

base::Result<std::vector<Partition>> ReadMounts(const std::string& root) {
  auto text = readAt(root, "/proc/self/mountinfo");
  if (!text) return text.error();
  std::vector<Partition> out;
  forEachLine(*text, [&](std::string_view line) {
    // id parent major:minor root mountpoint options [optional...] - fstype source superoptions
    auto f = fields(line);
    auto dash = std::find(f.begin(), f.end(), std::string_view("-"));
    if (f.size() < 5 || dash == f.end() || dash + 2 >= f.end()) return;
    out.push_back({unescapeMount(*(dash + 2)), unescapeMount(f[4]), std::string(*(dash + 1))});
  });
  return out;
}

base::Result<DiskUsage> ReadDiskUsage(const std::string& path) {
  struct statvfs st;
  if (::statvfs(path.c_str(), &st) != 0) return base::ErrnoError("statvfs " + path, errno);
  DiskUsage u;
  uint64_t frsize = st.f_frsize ? st.f_frsize : st.f_bsize;
  u.total = st.f_blocks * frsize;
  u.free = st.f_bavail * frsize;
  u.used = (st.f_blocks - st.f_bfree) * frsize;
  u.used_percent = percent(u.used, u.used + u.free);
  return u;
}

base::Result<std::map<std::string, DiskIOCounters>> ReadDiskIO(const std::string& root) {
  auto text = readAt(root, "/proc/diskstats");
  if (!text) return text.error();
  std::map<std::string, DiskIOCounters> out;
  forEachLine(*text, [&](std::string_view line) {
    // major minor name reads merged sectors ms writes merged sectors ms ...
    auto f = fields(line);
    if (f.size() < 11) return;
    DiskIOCounters c;
    c.read_count = num(f[3]);
    c.read_bytes = num(f[5]) * 512;
    c.read_time_ms = num(f[6]);
    c.write_count = num(f[7]);
    c.write_bytes = num(f[9]) * 512;
    c.write_time_ms = num(f[10]);
    out[std::string(f[2])] = c;
  });
  return out;
}

bool Interface::Up() const { return (flags & IFF_UP) != 0; }
bool Interface::Loopback() const { return (flags & IFF_LOOPBACK) != 0; }

base::Result<std::vector<Interface>> ReadInterfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return base::ErrnoError("getifaddrs", errno);
  std::map<int, Interface> by_index;
  for (ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
    if (!ifa->ifa_name) continue;
    int index = static_cast<int>(::if_nametoindex(ifa->ifa_name));
    Interface& iface = by_index[index];
    iface.index = index;
    iface.name = ifa->ifa_name;
    iface.flags = ifa->ifa_flags;
    if (!ifa->ifa_addr) continue;
    int family = ifa->ifa_addr->sa_family;
    if (family == AF_PACKET) {
      auto* ll = reinterpret_cast<sockaddr_ll*>(ifa->ifa_addr);
      std::string mac;
      static constexpr char kHex[] = "0123456789abcdef";
      for (int i = 0; i < ll->sll_halen; ++i) {
        if (i > 0) mac += ':';
        mac += kHex[ll->sll_addr[i] >> 4];
        mac += kHex[ll->sll_addr[i] & 0xf];
      }
      iface.hardware = mac;
    } else if (family == AF_INET || family == AF_INET6) {
      char buf[INET6_ADDRSTRLEN] = {};
      const void* src =
          family == AF_INET
              ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(ifa->ifa_addr)->sin_addr)
              : static_cast<const void*>(
                    &reinterpret_cast<sockaddr_in6*>(ifa->ifa_addr)->sin6_addr);
      if (!::inet_ntop(family, src, buf, sizeof buf)) continue;
      InterfaceAddress a{buf, family};
      if (ifa->ifa_netmask && ifa->ifa_netmask->sa_family == family) {
        const auto* mask = family == AF_INET
                               ? reinterpret_cast<const uint8_t*>(
                                     &reinterpret_cast<sockaddr_in*>(ifa->ifa_netmask)->sin_addr)
                               : reinterpret_cast<const uint8_t*>(
                                     &reinterpret_cast<sockaddr_in6*>(ifa->ifa_netmask)->sin6_addr);
        a.prefix = 0;
        for (int i = 0; i < (family == AF_INET ? 4 : 16); ++i) a.prefix += std::popcount(mask[i]);
      }
      iface.addresses.push_back(std::move(a));
    }
  }
  ::freeifaddrs(list);
  std::vector<Interface> out;
  for (auto& [index, iface] : by_index) out.push_back(std::move(iface));
  return out;
}

std::string InterfaceAddress::WithPrefix() const {
  if (prefix < 0) return ip;
  std::string out = ip;
  out += '/';
  out += std::to_string(prefix);
  return out;
}

PrimaryAddress SelectPrimaryAddress(const std::vector<Interface>& interfaces) {
  for (const auto& iface : interfaces) {
    if (iface.Loopback() || !iface.Up()) continue;
    for (const auto& a : iface.addresses) {
      std::string ip = a.ip;
      if (size_t slash = ip.find('/'); slash != std::string::npos) ip.erase(slash);
      in_addr v4;
      in6_addr v6;
      if (::inet_pton(AF_INET6, ip.c_str(), &v6) == 1) {
        // An IPv4 address in its IPv4-mapped IPv6 form counts as IPv4.
        if (!IN6_IS_ADDR_V4MAPPED(&v6)) continue;
        std::memcpy(&v4, &v6.s6_addr[12], 4);
      } else if (::inet_pton(AF_INET, ip.c_str(), &v4) != 1) {
        continue;
      }
      if ((ntohl(v4.s_addr) >> 24) == 127) continue;
      char buf[INET_ADDRSTRLEN];
      ::inet_ntop(AF_INET, &v4, buf, sizeof buf);
      return {buf, iface.hardware};
    }
  }
  return {};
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

namespace {

// "0100007F:0035" (little-endian words as the kernel prints them) to an address and a port.
bool parseSocketAddress(std::string_view s, bool v6, std::string& ip, uint16_t& port) {
  size_t colon = s.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view hex = s.substr(0, colon);
  if (!parseNum(s.substr(colon + 1), port, 16)) return false;
  unsigned char bytes[16];
  size_t words = v6 ? 4 : 1;
  if (hex.size() != words * 8) return false;
  for (size_t w = 0; w < words; ++w) {
    uint32_t word;
    if (!parseNum(hex.substr(w * 8, 8), word, 16)) return false;
    std::memcpy(&bytes[w * 4], &word, 4);  // the kernel wrote the word in host order
  }
  char buf[INET6_ADDRSTRLEN];
  if (!::inet_ntop(v6 ? AF_INET6 : AF_INET, bytes, buf, sizeof buf)) return false;
  ip = buf;
  return true;
}

std::vector<Socket> parseSockets(std::string_view text, const std::string& protocol) {
  bool v6 = protocol.ends_with('6');
  std::vector<Socket> out;
  forEachRow(text, [&](std::string_view line) {
    // sl local rem st tx:rx tr:when retrnsmt uid timeout inode
    auto f = fields(line);
    if (f.size() < 10) return;
    Socket s;
    s.protocol = protocol;
    if (!parseSocketAddress(f[1], v6, s.local_ip, s.local_port) ||
        !parseSocketAddress(f[2], v6, s.remote_ip, s.remote_port)) {
      return;
    }
    parseNum(f[3], s.state, 16);
    parseNum(f[7], s.uid);
    s.inode = num(f[9]);
    out.push_back(std::move(s));
  });
  return out;
}

}  // namespace

base::Result<std::vector<Socket>> ReadSockets(const std::string& root,
                                              const std::string& protocol) {
  auto text = readNet(root, protocol);
  if (!text) return text.error();
  return parseSockets(*text, protocol);
}

base::Result<std::vector<Socket>> ReadSocketsOf(const std::string& root, pid_t pid,
                                                const std::string& protocol) {
  auto text = base::ReadFile(at(root, "/proc/" + std::to_string(pid) + "/net/" + protocol));
  if (!text) return text.error();
  return parseSockets(*text, protocol);
}

base::Result<std::map<std::string, NetIOCounters>> ReadNetIO(const std::string& root) {
  auto text = readNet(root, "dev");
  if (!text) return text.error();
  std::map<std::string, NetIOCounters> out;
  forEachLine(*text, [&](std::string_view line) {
    // "  eth0: rbytes rpackets rerrs rdrop fifo frame compressed multicast tbytes tpackets terrs
    // tdrop ..."; the two header lines have no colon before their fields.
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    auto name = base::TrimSpace(line.substr(0, colon));
    auto f = fields(line.substr(colon + 1));
    if (name.empty() || f.size() < 12) return;
    NetIOCounters c;
    c.bytes_recv = num(f[0]);
    c.packets_recv = num(f[1]);
    c.errin = num(f[2]);
    c.dropin = num(f[3]);
    c.bytes_sent = num(f[8]);
    c.packets_sent = num(f[9]);
    c.errout = num(f[10]);
    c.dropout = num(f[11]);
    out[std::string(name)] = c;
  });
  return out;
}

std::vector<ArpEntry> ReadArp(const std::string& root) {
  std::vector<ArpEntry> out;
  auto text = readNet(root, "arp");
  if (!text) return out;
  forEachRow(*text, [&](std::string_view line) {
    // IP address, HW type, Flags, HW address, Mask, Device
    auto f = fields(line);
    if (f.size() < 6 || f[3] == "00:00:00:00:00:00") return;
    out.push_back({std::string(f[0]), std::string(f[3]), std::string(f[5])});
  });
  return out;
}

std::string HexToIP(std::string_view hex) {
  if (hex.size() != 8) return "";
  uint8_t b[4];
  for (int i = 0; i < 4; ++i) {
    if (!parseNum(hex.substr(static_cast<size_t>(i) * 2, 2), b[i], 16)) return "";
  }
  return std::to_string(b[3]) + "." + std::to_string(b[2]) + "." + std::to_string(b[1]) + "." +
         std::to_string(b[0]);
}

DefaultRoute ReadDefaultRoute(const std::string& root) {
  DefaultRoute out;
  auto text = readNet(root, "route");
  if (!text) return out;
  // Iface Destination Gateway Flags ...
  forEachRow(*text, [&](std::string_view line) {
    auto f = fields(line);
    if (f.size() < 2 || f[0] == "lo" || f[1] != "00000000") return;
    if (out.iface.empty()) out.iface = std::string(f[0]);
    if (out.gateway.empty() && f.size() >= 3) out.gateway = HexToIP(f[2]);
  });
  return out;
}

}  // namespace kesti::sysinfo
