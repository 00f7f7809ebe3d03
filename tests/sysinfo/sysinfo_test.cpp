#include "sysinfo/sysinfo.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "base/files.h"
#include "fixture.h"
#include "testutil.h"

namespace kesti::sysinfo {
namespace {

using testing::FixtureTree;

TEST(Cpu, TimesCountAndBusyShare) {
  FixtureTree t;
  t.Write("/proc/stat",
          "cpu  100 0 100 700 100 0 0 0 50 0\n"
          "cpu0 50 0 50 350 50 0 0 0 0 0\n"
          "cpu1 50 0 50 350 50 0 0 0 0 0\n"
          "intr 12345\nctxt 1\n");
  auto all = ReadCpuTimes(t.root(), false);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].Total(), 1000u);  // guest time is already inside user
  EXPECT_EQ((*all)[0].Busy(), 200u);
  EXPECT_EQ(ReadCpuTimes(t.root(), true)->size(), 2u);
  EXPECT_EQ(CpuCount(t.root()), 2);

  CpuTimes a{"cpu", 100, 0, 100, 700, 100, 0, 0, 0};
  CpuTimes b{"cpu", 150, 0, 150, 750, 100, 0, 0, 0};  // +100 busy of +150
  EXPECT_NEAR(BusyPercent(a, b), 66.666, 0.01);
  EXPECT_EQ(BusyPercent(b, a), 0.0);  // counters went back: no busy time
  EXPECT_EQ(BusyPercent(a, a), 0.0);
}

TEST(Cpu, FrequencyAndLoad) {
  FixtureTree t;
  t.Write("/proc/cpuinfo",
          "processor\t: 0\ncpu MHz\t\t: 2600.125\n\nprocessor\t: 1\ncpu MHz : 1.0\n");
  t.Write("/proc/loadavg", "0.52 0.40 0.31 1/123 4567\n");
  EXPECT_DOUBLE_EQ(FirstCpuMHz(t.root()), 2600.125);
  t.Write("/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq", "3400000\n");
  EXPECT_DOUBLE_EQ(FirstCpuMHz(t.root()), 3400.0);
  auto l = ReadLoadAvg(t.root());
  ASSERT_TRUE(l);
  EXPECT_DOUBLE_EQ(l->load1, 0.52);
  EXPECT_DOUBLE_EQ(l->load15, 0.31);
  FixtureTree empty;
  EXPECT_EQ(FirstCpuMHz(empty.root()), 0.0);
  EXPECT_FALSE(ReadLoadAvg(empty.root()));
  EXPECT_EQ(CpuCount(empty.root()), 0);
}

TEST(Memory, UsedIsTotalMinusFreeBuffersAndCache) {
  FixtureTree t;
  t.Write("/proc/meminfo",
          "MemTotal:       1000 kB\nMemFree:         100 kB\nMemAvailable:    600 kB\n"
          "Buffers:          50 kB\nCached:          300 kB\nSwapCached:        0 kB\n"
          "SReclaimable:     50 kB\nSwapTotal:       400 kB\nSwapFree:        300 kB\n");
  auto m = ReadVirtualMemory(t.root());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->total, 1000u * 1024);
  EXPECT_EQ(m->used, 500u * 1024);
  EXPECT_EQ(m->available, 600u * 1024);
  EXPECT_DOUBLE_EQ(m->used_percent, 50.0);
  auto s = ReadSwapMemory(t.root());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->used, 100u * 1024);
  EXPECT_DOUBLE_EQ(s->used_percent, 25.0);

  t.Write("/proc/meminfo", "MemTotal: 1000 kB\nMemFree: 1000 kB\n");
  s = ReadSwapMemory(t.root());
  ASSERT_TRUE(s);  // no swap at all
  EXPECT_EQ(s->total, 0u);
  EXPECT_EQ(s->used_percent, 0.0);
  t.Write("/proc/meminfo", "garbage\n");
  EXPECT_FALSE(ReadVirtualMemory(t.root()));
}

TEST(Disk, PhysicalPartitionsAndCounters) {
  FixtureTree t;
  t.Write("/proc/filesystems", "nodev\tsysfs\nnodev\ttmpfs\n\text4\n\tvfat\nnodev\toverlay\n");
  t.Write("/proc/self/mountinfo",
          "22 28 0:21 / /proc rw,relatime - proc proc rw\n"
          "28 1 254:0 / / rw,relatime shared:1 - ext4 /dev/vda rw\n"
          "30 28 0:25 / /run rw - tmpfs tmpfs rw\n"
          "31 28 8:1 / /media/usb\\040key rw master:3 - vfat /dev/sdb1 rw\n"
          "32 28 0:40 / /var/lib/x rw - zfs pool/x rw\n");
  auto parts = PhysicalPartitions(t.root());
  ASSERT_TRUE(parts);
  ASSERT_EQ(parts->size(), 3u);
  EXPECT_EQ((*parts)[0].device, "/dev/vda");
  EXPECT_EQ((*parts)[0].mountpoint, "/");
  EXPECT_EQ((*parts)[1].mountpoint, "/media/usb key");
  EXPECT_EQ((*parts)[1].fstype, "vfat");
  EXPECT_EQ((*parts)[2].fstype, "zfs");
  // Every mount, pseudo-filesystems included, for the watches that mark them.
  auto all = ReadMounts(t.root());
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 5u);
  EXPECT_EQ((*all)[0].mountpoint, "/proc");
  EXPECT_EQ((*all)[0].fstype, "proc");
  EXPECT_EQ((*all)[3].mountpoint, "/media/usb key");

  t.Write("/proc/diskstats",
          " 254 0 vda 100 5 2048 30 200 7 4096 60 0 90 90 0 0 0 0 0 0\n"
          "   7 0 loop0 0 0 0 0 0 0 0 0 0 0 0\n");
  auto io = ReadDiskIO(t.root());
  ASSERT_TRUE(io);
  ASSERT_EQ(io->count("vda"), 1u);
  const auto& vda = io->at("vda");
  EXPECT_EQ(vda.read_count, 100u);
  EXPECT_EQ(vda.read_bytes, 2048u * 512);
  EXPECT_EQ(vda.read_time_ms, 30u);
  EXPECT_EQ(vda.write_count, 200u);
  EXPECT_EQ(vda.write_bytes, 4096u * 512);
  EXPECT_EQ(vda.write_time_ms, 60u);

  auto usage = ReadDiskUsage("/");
  ASSERT_TRUE(usage);
  EXPECT_GT(usage->total, 0u);
  EXPECT_GE(usage->used_percent, 0.0);
  EXPECT_LE(usage->used_percent, 100.0);
  EXPECT_FALSE(ReadDiskUsage("/nonexistent/mount"));
}

Interface iface(int index, const char* name, unsigned flags, const char* mac,
                std::vector<InterfaceAddress> addrs) {
  return Interface{index, name, flags, mac, std::move(addrs)};
}

TEST(PrimaryAddress, Selection) {
  const unsigned up = IFF_UP, lo = IFF_UP | IFF_LOOPBACK;
  struct Case {
    const char* what;
    std::vector<Interface> ifaces;
    PrimaryAddress want;
  } cases[] = {
      {"first up non-loopback IPv4",
       {iface(1, "lo", lo, "", {{"127.0.0.1", AF_INET}}),
        iface(2, "eth0", up, "aa:bb:cc:00:11:22", {{"fe80::1", AF_INET6}, {"10.1.2.3", AF_INET}}),
        iface(3, "eth1", up, "aa:bb:cc:00:11:33", {{"10.9.9.9", AF_INET}})},
       {"10.1.2.3", "aa:bb:cc:00:11:22"}},
      {"down interface skipped",
       {iface(2, "eth0", 0, "aa:00:00:00:00:01", {{"10.0.0.1", AF_INET}}),
        iface(3, "wlan0", up, "aa:00:00:00:00:02", {{"192.168.1.5", AF_INET}})},
       {"192.168.1.5", "aa:00:00:00:00:02"}},
      {"bridge without hardware address",
       {iface(4, "br0", up, "", {{"172.16.0.1", AF_INET}})},
       {"172.16.0.1", ""}},
      {"IPv6 only",
       {iface(2, "eth0", up, "aa:00:00:00:00:01", {{"2001:db8::1", AF_INET6}})},
       {"", ""}},
      {"loopback address on a normal interface skipped",
       {iface(2, "eth0", up, "aa:00:00:00:00:01", {{"127.0.0.2", AF_INET}, {"10.0.0.7", AF_INET}})},
       {"10.0.0.7", "aa:00:00:00:00:01"}},
      {"IPv4-mapped IPv6 counts as IPv4",
       {iface(2, "eth0", up, "aa:00:00:00:00:01", {{"::ffff:10.0.0.8", AF_INET6}})},
       {"10.0.0.8", "aa:00:00:00:00:01"}},
      {"nothing", {}, {"", ""}},
  };
  for (const auto& c : cases) {
    auto got = SelectPrimaryAddress(c.ifaces);
    EXPECT_EQ(got.ip, c.want.ip) << c.what;
    EXPECT_EQ(got.mac, c.want.mac) << c.what;
  }
}

TEST(PrimaryAddress, LiveInterfacesAreListedInIndexOrder) {
  auto ifaces = ReadInterfaces();
  ASSERT_TRUE(ifaces);
  ASSERT_FALSE(ifaces->empty());
  for (size_t i = 1; i < ifaces->size(); ++i) EXPECT_LT((*ifaces)[i - 1].index, (*ifaces)[i].index);
  bool has_lo = false;
  for (const auto& i : *ifaces) has_lo = has_lo || i.Loopback();
  EXPECT_TRUE(has_lo);
}

TEST(Host, NameAndPlatformVersion) {
  FixtureTree t;
  t.Write("/proc/sys/kernel/hostname", "pc-01\n");
  EXPECT_EQ(*Hostname(t.root()), "pc-01");
  t.Write("/etc/os-release", "NAME=\"Debian GNU/Linux\"\nID=debian\nVERSION_ID=\"12\"\n");
  EXPECT_EQ(*PlatformVersion(t.root()), "12");
  t.Write("/etc/debian_version", "12.11\n");
  EXPECT_EQ(*PlatformVersion(t.root()), "12.11");
  t.Write("/etc/os-release", "ID=ubuntu\nVERSION_ID='24.04'\n");
  EXPECT_EQ(*PlatformVersion(t.root()), "24.04");
  FixtureTree empty;
  EXPECT_FALSE(PlatformVersion(empty.root()));
  EXPECT_FALSE(Hostname(empty.root()));
}

TEST(Processes, StatStatusAndCmdline) {
  FixtureTree t;
  t.Write("/proc/42/stat",
          "42 (my (odd) name) S 7 42 42 0 -1 4194560 100 0 0 0 12 34 0 0 20 0 1 0 5000 1000 25 "
          "18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 0 0 0 0 0 0\n");
  t.Write("/proc/42/status", "Name:\tmy (odd) name\nState:\tS\nUid:\t1000\t1000\t1000\t1000\n");
  t.Write("/proc/42/cmdline", std::string("/usr/bin/app\0--flag\0value\0", 26));
  t.Write("/proc/7/stat", "7 (init) S 0 7 7 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 1 0 0\n");
  t.Write("/proc/self/stat", "ignored");
  t.Write("/etc/passwd", "root:x:0:0::/root:/bin/sh\nalice:x:1000:1000::/home/alice:/bin/sh\n");
  EXPECT_EQ(*ListPids(t.root()), (std::vector<pid_t>{7, 42}));
  auto p = ReadProcess(t.root(), 42);
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->name, "my (odd) name");
  EXPECT_EQ(p->ppid, 7);
  EXPECT_EQ(p->state, 'S');
  EXPECT_EQ(p->utime_ticks, 12u);
  EXPECT_EQ(p->stime_ticks, 34u);
  EXPECT_EQ(p->start_ticks, 5000u);
  EXPECT_EQ(p->rss_bytes, 25u * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE)));
  EXPECT_EQ(p->uid, 1000u);
  EXPECT_EQ(p->cmdline, (std::vector<std::string>{"/usr/bin/app", "--flag", "value"}));
  EXPECT_EQ(UserName(t.root(), 1000), "alice");
  EXPECT_EQ(UserName(t.root(), 4242), "4242");
  EXPECT_FALSE(ReadProcess(t.root(), 99));
}

TEST(Sockets, ProcNetTables) {
  FixtureTree t;
  t.Write("/proc/net/tcp",
          "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
          "timeout inode\n"
          "   0: 0100007F:0035 00000000:0000 0A 00000000:00000000 00:00000000 00000000   101     "
          "   0 12345 1 0000000000000000 100 0 0 10 0\n"
          "   1: 0202000A:C350 0101A8C0:01BB 01 00000000:00000000 00:00000000 00000000  1000     "
          "   0 67890 1 0000000000000000 20 4 30 10 -1\n");
  t.Write("/proc/net/tcp6",
          "  sl  local_address                         remote_address                        st\n"
          "   0: 00000000000000000000000001000000:1F90 00000000000000000000000000000000:0000 0A "
          "00000000:00000000 00:00000000 00000000     0        0 555 1 0 100 0 0 10 0\n");
  auto tcp = ReadSockets(t.root(), "tcp");
  ASSERT_TRUE(tcp);
  ASSERT_EQ(tcp->size(), 2u);
  EXPECT_EQ((*tcp)[0].local_ip, "127.0.0.1");
  EXPECT_EQ((*tcp)[0].local_port, 53);
  EXPECT_EQ((*tcp)[0].state, 10);
  EXPECT_EQ((*tcp)[0].uid, 101u);
  EXPECT_EQ((*tcp)[1].local_ip, "10.0.2.2");
  EXPECT_EQ((*tcp)[1].local_port, 50000);
  EXPECT_EQ((*tcp)[1].remote_ip, "192.168.1.1");
  EXPECT_EQ((*tcp)[1].remote_port, 443);
  EXPECT_EQ((*tcp)[1].inode, 67890u);
  auto tcp6 = ReadSockets(t.root(), "tcp6");
  ASSERT_TRUE(tcp6);
  ASSERT_EQ(tcp6->size(), 1u);
  EXPECT_EQ((*tcp6)[0].local_ip, "::1");
  EXPECT_EQ((*tcp6)[0].local_port, 8080);
}

TEST(Live, ReadingsMatchThisMachine) {
  EXPECT_EQ(CpuCount("/"), static_cast<int>(::sysconf(_SC_NPROCESSORS_ONLN)));
  auto m = ReadVirtualMemory("/");
  ASSERT_TRUE(m);
  EXPECT_GT(m->total, 0u);
  EXPECT_LE(m->used, m->total);
  EXPECT_TRUE(Hostname("/"));
  auto self = ReadProcess("/", ::getpid());
  ASSERT_TRUE(self);
  EXPECT_EQ(self->ppid, ::getppid());
  EXPECT_FALSE(self->exe.empty());
}

TEST(Live, AProcessStartIsTimedToTheClockTickNotToTheSecond) {
  // btime is whole seconds; the clocks give the boot time to the nanosecond.
  auto boot = BootTimeMs("/");
  ASSERT_TRUE(boot);
  auto stat = base::ReadFile("/proc/stat");
  ASSERT_TRUE(stat);
  const auto at = stat->find("btime ");
  ASSERT_NE(at, std::string::npos);
  const int64_t btime = std::stoll(stat->substr(at + 6));
  EXPECT_LE(std::llabs(*boot - btime * 1000), 1000);
  for (int i = 0; i < 5; ++i) {
    auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
    pid_t pid = ::fork();
    if (pid == 0) {
      ::pause();
      ::_exit(0);
    }
    auto p = ReadProcessStat("/", pid);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ASSERT_TRUE(p);
    const int64_t created = CreateTimeMs(*boot, p->start_ticks);
    const long tick_ms = 1000 / ::sysconf(_SC_CLK_TCK);
    EXPECT_GE(created, before - tick_ms - 1) << i;
    EXPECT_LE(created, before + 200) << i;
  }
  // Under another root, btime stands.
  testing::TempDir root;
  std::filesystem::create_directories(root / "proc");
  ASSERT_TRUE(base::WriteFileAtomic(root / "proc/stat", "cpu 1 2 3 4\nbtime 1700000000\n", 0644));
  EXPECT_EQ(BootTimeMs(root.path()).value_or(0), 1700000000000);
}

}  // namespace
}  // namespace kesti::sysinfo
