#include "base/state.h"

#include <fcntl.h>
#include <unistd.h>

#include "base/files.h"

namespace kesti::base {

namespace {
std::vector<const StateFile*>& declarations() {
  static std::vector<const StateFile*> all;
  return all;
}
}  // namespace

StateLocations StateLocations::Default() {
  StateLocations loc;
  loc.dirs.push_back("/etc/kesti");
  std::string home = HomeDir();
  loc.dirs.push_back(home.empty() ? ".kesti" : JoinPath(home, ".kesti"));
  return loc;
}

std::vector<std::string> StateLocations::Files(std::string_view name) const {
  std::vector<std::string> out;
  out.reserve(dirs.size());
  for (const auto& d : dirs) out.push_back(JoinPath(d, name));
  return out;
}

std::string FirstWritableStateFile(const StateLocations& state, std::string_view name) {
  for (const auto& dir : state.dirs) {
    if (dir.empty() || dir[0] != '/' || !MakeDirs(dir, 0750)) continue;
    std::string path = JoinPath(dir, name);
    // Named like the atomic writes' temporary files, which the agent knows for its own.
    std::string probe = path + ".tmp-probe";
    int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) continue;
    ::close(fd);
    ::unlink(probe.c_str());
    return path;
  }
  return "";
}

StateFile::StateFile(const char* name, const char* purpose) : name_(name), purpose_(purpose) {
  declarations().push_back(this);
}

const std::vector<const StateFile*>& StateFile::All() { return declarations(); }

std::vector<std::string> DeclaredStatePaths(const StateLocations& state) {
  std::vector<std::string> out;
  for (const StateFile* f : StateFile::All()) {
    for (auto& p : f->Paths(state)) out.push_back(std::move(p));
  }
  return out;
}

}  // namespace kesti::base
