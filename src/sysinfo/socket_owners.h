// Which process owns each socket of the table, from the socket links in <root>/proc/<pid>/fd,
// kept between cycles and brought up to date incrementally. A process is read when it is first
// seen. It is read again only while the table holds a socket that no known process owns: first
// the processes of that socket's user, then, once for each such socket, every other process (a
// process's /proc directory may name another user than the socket does). A cycle where nothing
// new connected reads no descriptor. Not safe for concurrent use.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "sysinfo/sysinfo.h"

namespace kesti::sysinfo {

// The socket inode of a descriptor link's target ("socket:[123]"), 0 for anything else.
uint64_t SocketInodeOfLink(std::string_view target);
// The socket inodes of the descriptors of <root>/proc/<pid>/fd; empty when they cannot be read.
std::vector<uint64_t> SocketInodesOf(const std::string& root, pid_t pid);

class SocketOwners {
 public:
  explicit SocketOwners(std::string root = "/") : root_(std::move(root)) {}

  // Brings the map up to date for the sockets of rows.
  void Refresh(const std::vector<Socket>& rows);
  // The owner of inode; 0 when no process holds it (gone, or a socket of the kernel's own).
  pid_t Owner(uint64_t inode) const;
  // Processes whose descriptors the last Refresh read.
  size_t LastScans() const { return last_scans_; }

 private:
  struct Known {
    uid_t uid = 0;
    std::vector<uint64_t> inodes;
  };
  void scan(pid_t pid, Known& k);

  const std::string root_;
  std::unordered_map<pid_t, Known> processes_;
  std::unordered_map<uint64_t, pid_t> owners_;
  // Sockets every process was read for, in vain: a socket of the kernel's own, or one whose owner
  // is gone. They are not looked for again.
  std::unordered_set<uint64_t> unowned_;
  size_t last_scans_ = 0;
};

}  // namespace kesti::sysinfo
