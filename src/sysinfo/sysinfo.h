// The system information facility: readings of /proc, /sys and /etc taken directly from the
// kernel's files. Every file reader takes a root directory ("/" on a live host) so that tests can
// hand it a fixture tree; network interfaces come from the kernel's interface list instead.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/result.h"

namespace kesti::sysinfo {

// --- CPU --------------------------------------------------------------------------------------

// Cumulative CPU time in clock ticks, from a "cpu"/"cpuN" line of <root>/proc/stat.
struct CpuTimes {
  std::string cpu;  // "cpu" for all CPUs together, "cpu0", "cpu1"... for each logical CPU
  uint64_t user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;

  // All time except guest time, which the kernel already counts in user and nice.
  uint64_t Total() const { return user + nice + system + idle + iowait + irq + softirq + steal; }
  uint64_t Busy() const { return Total() - idle - iowait; }
};

// The aggregate line first when per_cpu is false (one element), else one element per CPU.
base::Result<std::vector<CpuTimes>> ReadCpuTimes(const std::string& root, bool per_cpu);

// Busy share of the time between two readings of the same CPU, in percent (0..100).
double BusyPercent(const CpuTimes& before, const CpuTimes& after);

// Number of logical CPUs: the "cpuN" lines of <root>/proc/stat; 0 when unreadable.
int CpuCount(const std::string& root);

// Nominal frequency of the first CPU in MHz: cpuinfo_max_freq of cpu0 under
// <root>/sys/devices/system/cpu when present, else the first "cpu MHz" of <root>/proc/cpuinfo;
// 0 when neither is readable.
double FirstCpuMHz(const std::string& root);

struct LoadAvg {
  double load1 = 0, load5 = 0, load15 = 0;
};
// <root>/proc/loadavg.
base::Result<LoadAvg> ReadLoadAvg(const std::string& root);

// --- Memory -----------------------------------------------------------------------------------

// From <root>/proc/meminfo, in bytes. Used memory is total minus free, buffers and page cache
// (Cached plus SReclaimable); available is MemAvailable.
struct VirtualMemory {
  uint64_t total = 0, available = 0, used = 0, free = 0, buffers = 0, cached = 0;
  double used_percent = 0;
};
base::Result<VirtualMemory> ReadVirtualMemory(const std::string& root);

// SwapTotal and SwapFree of <root>/proc/meminfo, in bytes.
struct SwapMemory {
  uint64_t total = 0, used = 0, free = 0;
  double used_percent = 0;
};
base::Result<SwapMemory> ReadSwapMemory(const std::string& root);

// --- Disks ------------------------------------------------------------------------------------

struct Partition {
  std::string device;
  std::string mountpoint;
  std::string fstype;
};

// Every mount of <root>/proc/self/mountinfo, in its order, the escapes of its fields undone
// (device is the mount's source).
base::Result<std::vector<Partition>> ReadMounts(const std::string& root);

// Mounts of device-backed file systems, in <root>/proc/self/mountinfo order: those whose type
// <root>/proc/filesystems lists without "nodev" (and zfs).
base::Result<std::vector<Partition>> PhysicalPartitions(const std::string& root);

// statvfs of a mounted path, in bytes; used is what the file system counts as taken, free what
// an unprivileged user may still write; percent is used / (used + free).
struct DiskUsage {
  uint64_t total = 0, used = 0, free = 0;
  double used_percent = 0;
};
base::Result<DiskUsage> ReadDiskUsage(const std::string& path);

// Cumulative I/O counters of one block device, from <root>/proc/diskstats.
struct DiskIOCounters {
  uint64_t read_bytes = 0, write_bytes = 0, read_count = 0, write_count = 0, read_time_ms = 0,
           write_time_ms = 0;
};
base::Result<std::map<std::string, DiskIOCounters>> ReadDiskIO(const std::string& root);

// --- Network interfaces -----------------------------------------------------------------------

struct InterfaceAddress {
  std::string ip;   // textual address without prefix length
  int family = 0;   // AF_INET or AF_INET6
  int prefix = -1;  // length of the network prefix; -1 when the system gives no mask
  // "192.0.2.4/24", "2001:db8::1/64": the address with its prefix length when known.
  std::string WithPrefix() const;
};

struct Interface {
  int index = 0;
  std::string name;
  unsigned flags = 0;    // IFF_* flags
  std::string hardware;  // "aa:bb:cc:dd:ee:ff", or "" when the interface has none
  std::vector<InterfaceAddress> addresses;
  bool Up() const;
  bool Loopback() const;
};

// The host's interfaces in the system's order (by interface index), with their addresses.
base::Result<std::vector<Interface>> ReadInterfaces();

// The first IPv4 address that is not a loopback address, on the first interface that is up and
// not a loopback interface, and that interface's hardware address; both empty when none.
struct PrimaryAddress {
  std::string ip;
  std::string mac;
};
PrimaryAddress SelectPrimaryAddress(const std::vector<Interface>& interfaces);

// Per-interface counters since boot, from <root>/proc/net/dev.
struct NetIOCounters {
  uint64_t bytes_sent = 0, bytes_recv = 0, packets_sent = 0, packets_recv = 0, errin = 0,
           errout = 0, dropin = 0, dropout = 0;
};
base::Result<std::map<std::string, NetIOCounters>> ReadNetIO(const std::string& root);

// One row of the kernel's ARP table (<root>/proc/net/arp); incomplete rows (all-zero hardware
// address) are left out.
struct ArpEntry {
  std::string ip, mac, dev;
};
// An unreadable table is empty.
std::vector<ArpEntry> ReadArp(const std::string& root);

// "0101A8C0" -> "192.168.1.1" (the byte order of <root>/proc/net/route); empty unless exactly 8
// hex digits.
std::string HexToIP(std::string_view hex);
// The IPv4 default route of <root>/proc/net/route, from its default routes (destination 00000000)
// of interfaces other than "lo": the first one's interface, and the gateway of the first whose
// gateway reads ("0.0.0.0" for a route without one). Both empty when there is no default route or
// the table is unreadable.
struct DefaultRoute {
  std::string gateway, iface;
};
DefaultRoute ReadDefaultRoute(const std::string& root);

// --- Host -------------------------------------------------------------------------------------

// <root>/proc/sys/kernel/hostname, trimmed.
base::Result<std::string> Hostname(const std::string& root);

// The distribution's version: the content of <root>/etc/debian_version on Debian, otherwise
// VERSION_ID of <root>/etc/os-release (then <root>/usr/lib/os-release).
base::Result<std::string> PlatformVersion(const std::string& root);

// Seconds since boot, from <root>/proc/uptime.
base::Result<double> Uptime(const std::string& root);

// --- Processes --------------------------------------------------------------------------------

// One process, read from <root>/proc/<pid>/. Fields that cannot be read stay empty or 0.
struct Process {
  pid_t pid = 0;
  pid_t ppid = 0;
  std::string name;                  // comm
  std::string exe;                   // target of the exe link
  std::vector<std::string> cmdline;  // argument vector, its first kCmdlineReadMax bytes
  uid_t uid = 0;                     // real user id
  bool uid_known = false;
  char state = 0;      // R, S, D, Z, T...
  unsigned flags = 0;  // the kernel's PF_* flags of the task (PF_KTHREAD: a kernel thread)
  uint64_t utime_ticks = 0, stime_ticks = 0;
  uint64_t rss_bytes = 0;
  uint64_t start_ticks = 0;  // start time after boot, in clock ticks
};

// Command lines are read this far: what is reported of them is much shorter.
inline constexpr size_t kCmdlineReadMax = 8192;

// Process ids of <root>/proc, ascending.
base::Result<std::vector<pid_t>> ListPids(const std::string& root);
// Only what <root>/proc/<pid>/stat holds (name, parent, state, flags, times, memory): one read.
base::Result<Process> ReadProcessStat(const std::string& root, pid_t pid);
// Everything above. Fails when the process is gone (or its stat file cannot be read).
base::Result<Process> ReadProcess(const std::string& root, pid_t pid);
// The user name of uid from <root>/etc/passwd, or the number as text.
std::string UserName(const std::string& root, uid_t uid);

// UserName with the passwd file read once and read again only when it changes (checked at most
// once a second). Safe from any thread.
class UserNames {
 public:
  explicit UserNames(std::string root = "/") : root_(std::move(root)) {}
  std::string Name(uid_t uid);

 private:
  const std::string root_;
  std::mutex mu_;
  std::map<uid_t, std::string> names_;
  std::chrono::steady_clock::time_point checked_{};
  struct stat seen_ {};
};

// The boot time in milliseconds since the epoch: on this host's own /proc, from the clocks
// (CLOCK_REALTIME - CLOCK_BOOTTIME, to the nanosecond); under another root, btime of its
// /proc/stat (whole seconds).
base::Result<int64_t> BootTimeMs(const std::string& root);
// A process's start in milliseconds since the epoch; 0 when the boot time is unknown (<= 0).
int64_t CreateTimeMs(int64_t boot_ms, uint64_t start_ticks);
// Processor time over the process's lifetime, in percent of one CPU; uptime in seconds.
double LifetimeCpuPercent(const Process& p, double uptime);
// The state letter as a word: "running", "sleep", "disk-sleep", "stop", "zombie", "idle"...; ""
// for an unknown letter.
std::string StateWord(char state);

// --- Sockets ----------------------------------------------------------------------------------

// One row of <root>/proc/net/{tcp,tcp6,udp,udp6}.
struct Socket {
  std::string protocol;  // "tcp", "tcp6", "udp", "udp6"
  std::string local_ip, remote_ip;
  uint16_t local_port = 0, remote_port = 0;
  int state = 0;  // the kernel's TCP state number (1 established, 10 listen...)
  uid_t uid = 0;
  uint64_t inode = 0;  // matched against the socket links in /proc/<pid>/fd to find the owner
};
base::Result<std::vector<Socket>> ReadSockets(const std::string& root, const std::string& protocol);
// The same table as process pid sees it (<root>/proc/<pid>/net/...: its network namespace's).
base::Result<std::vector<Socket>> ReadSocketsOf(const std::string& root, pid_t pid,
                                                const std::string& protocol);

// A temperature sensor, in °C; a limit the system does not give is 0.
struct TemperatureStat {
  std::string key;  // "<hwmon name>_<label or input>", or the thermal zone's type
  double temperature = 0, high = 0, critical = 0;
};
// /sys/class/hwmon/hwmon*/temp*_input (with _max, _crit, _label beside), in sorted order; when
// there is none, /sys/class/thermal/thermal_zone*/temp.
base::Result<std::vector<TemperatureStat>> ReadTemperatures(const std::string& root);

struct FanStat {
  std::string label;
  double rpm = 0;
};
// /sys/class/hwmon/hwmon*/fan*_input in sorted order; the label from fanN_label, else the
// device's name and fanN, else fanN. Unreadable inputs are left out.
std::vector<FanStat> ReadFans(const std::string& root);

}  // namespace kesti::sysinfo
