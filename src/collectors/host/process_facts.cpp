#include "collectors/host/process_facts.h"

#include <algorithm>
#include <cctype>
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

namespace {

bool inTemp(std::string_view path) {
  std::string lower(path);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return !TempDirMarker(lower).empty();
}

bool isInterpreter(std::string_view exe) {
  static constexpr std::string_view kInterpreters[] = {
      "sh",   "bash", "dash", "zsh", "ksh", "mksh",  "ash", "fish", "python", "python2",
      "perl", "ruby", "node", "php", "lua", "tclsh", "awk", "gawk", "mawk",   "pwsh"};
  std::string_view name = exe.substr(exe.find_last_of('/') + 1);
  if (name.starts_with("python3")) return true;  // python3, python3.11
  return std::find(std::begin(kInterpreters), std::end(kInterpreters), name) !=
         std::end(kInterpreters);
}

}  // namespace

std::string ScriptArgument(const std::string& exe, const std::vector<std::string>& argv) {
  if (!isInterpreter(exe)) return {};
  for (size_t i = 1; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    if (a == "-c" || a == "-e" || a == "-m") break;
    if (a.empty() || a[0] == '-') continue;
    return a;
  }
  return {};
}

std::string FullProcessName(const std::string& name, const std::string& exe,
                            const std::vector<std::string>& argv) {
  if (name.size() < kKernelNameMax) return name;
  for (const std::string& path : {exe, ScriptArgument(exe, argv)}) {
    std::string last = path.substr(path.find_last_of('/') + 1);
    if (last.size() > name.size() && last.starts_with(name)) return last;
  }
  return name;
}

std::string TempLaunchPath(const std::string& exe, const std::vector<std::string>& argv,
                           std::string_view ld_preload) {
  if (!exe.empty() && inTemp(exe)) return exe;
  if (std::string script = ScriptArgument(exe, argv); !script.empty() && inTemp(script)) {
    return script;
  }
  while (!ld_preload.empty()) {
    size_t end = ld_preload.find_first_of(": ");
    std::string_view lib = ld_preload.substr(0, end);
    if (!lib.empty() && inTemp(lib)) return std::string(lib);
    if (end == std::string_view::npos) break;
    ld_preload.remove_prefix(end + 1);
  }
  return {};
}

std::string_view PreloadOf(std::string_view environ) {
  constexpr std::string_view kName = "LD_PRELOAD=";
  while (!environ.empty()) {
    size_t end = environ.find('\0');
    std::string_view var = environ.substr(0, end);
    if (var.starts_with(kName)) return var.substr(kName.size());
    if (end == std::string_view::npos) break;
    environ.remove_prefix(end + 1);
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
