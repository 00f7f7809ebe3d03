#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <set>

#include "base/files.h"
#include "base/text.h"
#include "config/config.h"

namespace kesti::config {

namespace {

// A value that names its own variable (or grows without end) must not keep loading busy: past
// this many substitutions, or this length, the entry is given up and dropped.
constexpr int kMaxSubstitutions = 64;
constexpr size_t kMaxExpandedLength = 64 * 1024;

std::string envValue(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? v : "";
}

// %NAME% substitution; false when a variable is unset or empty, or expansion runs away.
bool expandPercentVars(std::string& p) {
  for (int n = 0;; ++n) {
    size_t open = p.find('%');
    if (open == std::string::npos) return true;
    size_t close = p.find('%', open + 1);
    if (close == std::string::npos) return true;
    if (n >= kMaxSubstitutions) return false;
    std::string value = envValue(p.substr(open + 1, close - open - 1));
    if (value.empty()) return false;
    p.replace(open, close - open + 1, value);
    if (p.size() > kMaxExpandedLength) return false;
  }
}

bool isShellSpecial(char c) {
  switch (c) {
    case '*':
    case '#':
    case '$':
    case '@':
    case '!':
    case '?':
    case '-':
      return true;
    default:
      return c >= '0' && c <= '9';
  }
}

bool isNameChar(char c) {
  return c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The name after a dollar sign in s and how many bytes it spans; an empty name with a non-zero
// width is bad syntax (the bytes are dropped), an empty name with width 0 keeps the dollar sign.
std::pair<std::string_view, size_t> shellName(std::string_view s) {
  if (s.empty()) return {"", 0};
  if (s[0] == '{') {
    if (s.size() > 2 && isShellSpecial(s[1]) && s[2] == '}') return {s.substr(1, 1), 3};
    for (size_t i = 1; i < s.size(); ++i) {
      if (s[i] == '}') {
        if (i == 1) return {"", 2};
        return {s.substr(1, i - 1), i + 1};
      }
    }
    return {"", 1};
  }
  if (isShellSpecial(s[0])) return {s.substr(0, 1), 1};
  size_t i = 0;
  while (i < s.size() && isNameChar(s[i])) ++i;
  return {s.substr(0, i), i};
}

// $NAME and ${NAME} substitution; false when a referenced variable is unset or empty.
bool expandShellVars(std::string& p) {
  std::string out;
  out.reserve(p.size());
  std::string_view s = p;
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '$' || i + 1 >= s.size()) {
      out += s[i++];
      continue;
    }
    auto [name, width] = shellName(s.substr(i + 1));
    if (name.empty() && width > 0) {
      // Bad syntax: the dollar sign and what it spans are dropped.
    } else if (name.empty()) {
      out += '$';
    } else {
      std::string value = envValue(std::string(name));
      if (value.empty()) return false;
      out += value;
    }
    i += 1 + width;
  }
  p = std::move(out);
  return true;
}

}  // namespace

std::string ExpandPath(std::string_view entry) {
  std::string p(base::TrimSpace(entry));
  if (p.empty()) return "";
  if (!expandPercentVars(p)) return "";
  if (p == "~" || p.starts_with("~/") || p.starts_with("~\\")) {
    std::string home = base::HomeDir();
    if (home.empty()) return "";
    std::string_view rest = std::string_view(p).substr(1);
    if (rest.starts_with('/')) rest.remove_prefix(1);
    if (rest.starts_with('\\')) rest.remove_prefix(1);
    p = rest.empty() ? home : home + "/" + std::string(rest);
  }
  if (p.find('$') != std::string::npos && !expandShellVars(p)) return "";
  return CleanPath(p);
}

std::pair<std::string, bool> homeRelative(std::string_view entry) {
  if (entry == "~") return {"", true};
  if (entry.starts_with("~/") || entry.starts_with("~\\"))
    return {std::string(entry.substr(2)), true};
  return {"", false};
}

bool isHumanHomeName(std::string_view name) {
  static const std::set<std::string, std::less<>> kNotHomes = {
      "shared", "guest", "public", "default", "default user", "all users", "lost+found"};
  return !name.empty() && !name.starts_with('.') && !kNotHomes.contains(base::ToLower(name));
}

std::vector<std::string> humanHomeDirs(const std::string& home_root) {
  auto isDir = [](const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  };
  std::vector<std::string> homes;
  if (DIR* d = ::opendir(home_root.c_str())) {
    std::vector<std::string> names;
    while (dirent* ent = ::readdir(d)) names.emplace_back(ent->d_name);
    ::closedir(d);
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
      if (!isHumanHomeName(name)) continue;
      std::string path = CleanPath(home_root + "/" + name);
      if (isDir(path)) homes.push_back(path);
    }
  }
  std::string home = base::HomeDir();
  if (!home.empty() && std::find(homes.begin(), homes.end(), home) == homes.end() && isDir(home)) {
    homes.push_back(home);
  }
  return homes;
}

std::vector<std::string> expandHomePaths(std::string_view entry,
                                         const std::vector<std::string>& homes) {
  std::string_view p = base::TrimSpace(entry);
  if (p.empty()) return {};
  if (auto [rest, relative] = homeRelative(p); relative && !homes.empty()) {
    std::vector<std::string> out;
    out.reserve(homes.size());
    for (const auto& h : homes) out.push_back(CleanPath(rest.empty() ? h : h + "/" + rest));
    return out;
  }
  std::string expanded = ExpandPath(p);
  if (expanded.empty()) return {};
  return {expanded};
}

std::vector<std::string> expandHomePaths(std::string_view entry) {
  return expandHomePaths(entry, humanHomeDirs());
}

void Config::normalizeWatchPaths() {
  const std::vector<std::string> homes = humanHomeDirs();
  std::vector<std::string> out;
  std::set<std::string> seen, seen_relative;
  filesystem.home_relative.clear();
  for (const auto& entry : filesystem.watch_paths) {
    if (auto [rest, relative] = homeRelative(base::TrimSpace(entry));
        relative && seen_relative.insert(rest).second) {
      filesystem.home_relative.push_back(std::move(rest));
    }
    for (auto& p : expandHomePaths(entry, homes)) {
      if (p.empty() || !seen.insert(p).second) continue;
      out.push_back(std::move(p));
    }
  }
  filesystem.watch_paths = std::move(out);
}

}  // namespace kesti::config
