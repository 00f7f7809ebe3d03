// Facts about processes that the process collectors share: temporary-directory launches,
// ancestry by name, and which processes belong to the agent itself (never findings).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "collector/registry.h"
#include "sysinfo/sysinfo.h"

namespace kesti::collectors {

using NameMap = std::unordered_map<int32_t, std::string>;

// The first temporary-directory marker found in the lower-cased executable path, or "".
std::string_view TempDirMarker(std::string_view exe_lower);

// The bytes of a process name the kernel keeps (the rest is cut).
constexpr size_t kKernelNameMax = 15;

// The script an interpreter runs: its first argument that is not an option, nothing after -c,
// -e or -m (which take code or a module); "" when exe is no interpreter or runs none.
std::string ScriptArgument(const std::string& exe, const std::vector<std::string>& argv);

// A name the kernel cut to 15 bytes, made whole again from what it was cut from: the
// executable's base name, or the script's an interpreter runs, whichever starts with those bytes;
// any other name as it is.
std::string FullProcessName(const std::string& name, const std::string& exe,
                            const std::vector<std::string>& argv);

// What makes a start one from a temporary directory, or "": its executable, the script an
// interpreter runs (its first argument that is not an option; nothing after -c, -e or -m, which
// take code or a module), or a library of its LD_PRELOAD (ld_preload: the variable's value).
std::string TempLaunchPath(const std::string& exe, const std::vector<std::string>& argv,
                           std::string_view ld_preload);
// The value of LD_PRELOAD in a NUL-separated environment block, or "".
std::string_view PreloadOf(std::string_view environ);

// Why a process poses as another (T1036.005): a kernel thread's name on a program, a system
// daemon's or shell's name on a program outside the system directories, or a directory of dots
// or spaces only in its program's path; "" when it does not.
std::string MasqueradeOf(std::string_view name, std::string_view exe,
                         const std::vector<std::string>& argv);

// The established TCP connections among the socket inodes, as process pid's network namespace
// shows them (<root>/proc/<pid>/net/tcp and tcp6).
std::vector<sysinfo::Socket> EstablishedTcpOf(const std::string& root, int32_t pid,
                                              const std::vector<uint64_t>& inodes);

// A shell, or an interpreter with no script to run (interactive, or "-i"): what a remote shell
// runs.
bool IsInteractiveShell(const std::string& exe, const std::vector<std::string>& argv);

// A shell served over the network (T1059.004): the TCP connection its standard input or output
// is, or, for a shell on a terminal or pipe of a relay (socat, nc, ncat...), the relay's.
struct SocketShell {
  std::string peer, local;  // "address:port", as the network collector writes them
  std::string via;          // the relay's name; "" when the shell's own descriptors are the socket
};
// Whether the shell exe of process pid (parent ppid, named parent_name) runs on a TCP connection,
// from <root>/proc; nullopt when it does not, cannot be read, or the process runs another
// program by now (its descriptors are that program's).
std::optional<SocketShell> SocketShellOf(const std::string& root, int32_t pid,
                                         const std::string& exe, int32_t ppid,
                                         std::string_view parent_name);

// Up to three ancestor names from names (lower-cased), oldest first and the direct parent last,
// walking parents from ppid; PIDs 0 and 1 are never named and an unknown name ends the walk.
std::vector<std::string> Ancestry(int32_t ppid, const NameMap& names,
                                  const collector::PidMap& parents);

// Whether pid is self or descends from it.
bool InAgentTree(int32_t pid, const collector::PidMap& parents, pid_t self);

}  // namespace kesti::collectors
