#include "collectors/host/process_facts.h"

#include <algorithm>
#include <unordered_set>

namespace kesti::collectors {

std::string_view TempDirMarker(std::string_view exe_lower) {
  static constexpr std::string_view kMarkers[] = {"/tmp/",
                                                  "/var/tmp/",
                                                  "/dev/shm/",
                                                  "\\temp\\",
                                                  "\\tmp\\",
                                                  "appdata\\local\\temp\\",
                                                  "appdata\\roaming\\temp\\"};
  for (auto m : kMarkers) {
    if (exe_lower.find(m) != std::string_view::npos) return m;
  }
  return {};
}

std::vector<std::string> Ancestry(int32_t ppid, const NameMap& names,
                                  const collector::PidMap& parents) {
  std::vector<std::string> out;
  int32_t cur = ppid;
  while (out.size() < 3 && cur > 1) {
    auto name = names.find(cur);
    if (name == names.end()) break;
    out.push_back(name->second);
    auto up = parents.find(cur);
    cur = up == parents.end() ? 0 : up->second;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

bool InAgentTree(int32_t pid, const collector::PidMap& parents, pid_t self) {
  std::unordered_set<int32_t> seen;
  for (int32_t cur = pid; cur > 1 && seen.insert(cur).second;) {
    if (cur == self) return true;
    auto up = parents.find(cur);
    if (up == parents.end()) return false;
    cur = up->second;
  }
  return false;
}

}  // namespace kesti::collectors
