#include "sysinfo/socket_owners.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <set>

namespace kesti::sysinfo {

uint64_t SocketInodeOfLink(std::string_view target) {
  constexpr std::string_view kPrefix = "socket:[";
  if (!target.starts_with(kPrefix) || !target.ends_with(']')) return 0;
  std::string_view digits = target.substr(kPrefix.size(), target.size() - kPrefix.size() - 1);
  uint64_t inode = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), inode);
  return ec == std::errc() && end == digits.data() + digits.size() ? inode : 0;
}

std::vector<uint64_t> SocketInodesOf(const std::string& root, pid_t pid) {
  std::vector<uint64_t> out;
  const std::string fd_dir =
      (root.empty() || root == "/" ? std::string() : root) + "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(fd_dir.c_str());
  if (!d) return out;  // gone, or not ours to read
  const int dfd = ::dirfd(d);
  char target[64];
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    ssize_t n = ::readlinkat(dfd, e->d_name, target, sizeof target);
    if (n <= 0 || n == static_cast<ssize_t>(sizeof target)) continue;
    if (uint64_t inode = SocketInodeOfLink(std::string_view(target, static_cast<size_t>(n)))) {
      out.push_back(inode);
    }
  }
  ::closedir(d);
  return out;
}

void SocketOwners::scan(pid_t pid, Known& k) {
  ++last_scans_;
  for (uint64_t inode : k.inodes) {
    if (auto it = owners_.find(inode); it != owners_.end() && it->second == pid) owners_.erase(it);
  }
  std::string proc =
      (root_.empty() || root_ == "/" ? std::string() : root_) + "/proc/" + std::to_string(pid);
  struct stat st;
  if (::stat(proc.c_str(), &st) == 0) k.uid = st.st_uid;
  k.inodes = SocketInodesOf(root_, pid);
  // A socket shared after a fork keeps its first owner.
  for (uint64_t inode : k.inodes) owners_.emplace(inode, pid);
}

void SocketOwners::Refresh(const std::vector<Socket>& rows) {
  last_scans_ = 0;
  auto pids = ListPids(root_);
  if (!pids) return;
  // Processes gone since the last cycle give up their sockets.
  std::unordered_set<pid_t> alive(pids->begin(), pids->end());
  for (auto it = processes_.begin(); it != processes_.end();) {
    if (alive.contains(it->first)) {
      ++it;
      continue;
    }
    for (uint64_t inode : it->second.inodes) {
      if (auto o = owners_.find(inode); o != owners_.end() && o->second == it->first) {
        owners_.erase(o);
      }
    }
    it = processes_.erase(it);
  }
  std::unordered_set<pid_t> fresh;
  for (pid_t pid : *pids) {
    auto [it, added] = processes_.try_emplace(pid);
    if (!added) continue;
    scan(pid, it->second);
    fresh.insert(pid);
  }
  auto unknown = [&] {
    std::vector<const Socket*> out;
    for (const auto& r : rows) {
      if (r.inode != 0 && !owners_.contains(r.inode) && !unowned_.contains(r.inode)) {
        out.push_back(&r);
      }
    }
    return out;
  };
  std::unordered_set<uint64_t> in_table;
  for (const auto& r : rows) in_table.insert(r.inode);
  std::erase_if(unowned_, [&](uint64_t inode) { return !in_table.contains(inode); });
  // A socket still unknown was opened by a process read before: those of its user are read
  // again, then the others.
  std::set<uid_t> users;
  for (const Socket* r : unknown()) users.insert(r->uid);
  if (users.empty()) return;
  for (auto& [pid, k] : processes_) {
    if (!fresh.contains(pid) && users.contains(k.uid)) {
      scan(pid, k);
      fresh.insert(pid);
    }
  }
  auto left = unknown();
  if (left.empty()) return;
  for (auto& [pid, k] : processes_) {
    if (!fresh.contains(pid)) scan(pid, k);
  }
  for (const Socket* r : unknown()) unowned_.insert(r->inode);
}

pid_t SocketOwners::Owner(uint64_t inode) const {
  auto it = owners_.find(inode);
  return it == owners_.end() ? 0 : it->second;
}

}  // namespace kesti::sysinfo
