#include "base/result.h"

#include <cerrno>
#include <cstring>

namespace kesti::base {

Error ErrnoError(std::string_view context, int err) {
  ErrorKind kind = err == ENOENT ? ErrorKind::kNotFound : ErrorKind::kNone;
  return Error(std::string(context) + ": " + std::strerror(err), kind);
}

}  // namespace kesti::base
