// What the kernel skipped of a probe: the invocations it did not run because the probe was
// already running on that processor (an interrupt came during it), counted since the load. They
// are records lost like those the ring had no room for.
#pragma once

#include <bpf/bpf.h>

#include <cstdint>

namespace kesti::kernel {

inline uint64_t ProbeMisses(int prog_fd) {
  bpf_prog_info info{};
  __u32 len = sizeof info;
  return bpf_obj_get_info_by_fd(prog_fd, &info, &len) == 0 ? info.recursion_misses : 0;
}

}  // namespace kesti::kernel
