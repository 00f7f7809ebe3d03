// Which PID namespace this process is in: the kernel's sources number processes as the initial
// namespace sees them, which a process in a namespace of its own must translate or refuse.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>

namespace kesti::kernel {

// The inode of the initial PID namespace, fixed by the kernel.
constexpr uint32_t kInitialPidNamespace = 0xEFFFFFFCu;

// The inode of this process's PID namespace; nullopt when /proc cannot tell.
inline std::optional<uint32_t> OwnPidNamespace() {
  struct stat st;
  if (::stat("/proc/self/ns/pid", &st) != 0) return std::nullopt;
  return static_cast<uint32_t>(st.st_ino);
}

}  // namespace kesti::kernel
