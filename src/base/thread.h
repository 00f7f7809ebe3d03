// Names the calling thread after its role, as ps, top and a debugger show it (the kernel keeps
// 15 bytes; the rest is cut).
#pragma once

#include <pthread.h>

#include <string>
#include <string_view>

namespace kesti::base {

inline void NameThread(std::string_view role) {
  std::string name(role.substr(0, 15));
  ::pthread_setname_np(::pthread_self(), name.c_str());
}

}  // namespace kesti::base
