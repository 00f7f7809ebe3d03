// Filesystems and disks: the mounts, their usage and the block devices' counters.
#include <sys/statvfs.h>

#include <algorithm>
#include <set>

#include "sysinfo/read_util.h"
#include "sysinfo/sysinfo.h"

namespace kesti::sysinfo {

using namespace detail;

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

}  // namespace kesti::sysinfo
