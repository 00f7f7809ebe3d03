// What the /proc, /sys and /etc readers of this module share: paths under a root, whole-file
// reads, fields, lines and numbers. Internal to the module.
#pragma once

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.h"
#include "base/result.h"
#include "base/text.h"

namespace kesti::sysinfo::detail {

using base::Error;

inline std::string at(const std::string& root, std::string_view path) {
  if (root.empty() || root == "/") return std::string(path);
  std::string out = root;
  if (out.back() == '/') out.pop_back();
  out.append(path);
  return out;
}

inline base::Result<std::string> readAt(const std::string& root, std::string_view path) {
  return base::ReadFile(at(root, path));
}

// A table of <root>/proc/net. On the live host, the calling thread's network namespace: /proc/net
// is the main thread's, which is another one for a thread that entered a namespace of its own.
inline base::Result<std::string> readNet(const std::string& root, std::string_view file) {
  std::string path =
      root.empty() || root == "/" ? "/proc/thread-self/net/" : at(root, "/proc/net/");
  path.append(file);
  return base::ReadFile(path);
}

inline std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

template <typename F>
void forEachLine(std::string_view text, F&& f) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    f(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

// Every line after the first (a table's header).
template <typename F>
void forEachRow(std::string_view text, F&& f) {
  bool header = true;
  forEachLine(text, [&](std::string_view line) {
    if (header) {
      header = false;
      return;
    }
    f(line);
  });
}

template <typename T>
inline bool parseNum(std::string_view s, T& out, int base = 10) {
  auto r = std::from_chars(s.data(), s.data() + s.size(), out, base);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

inline bool parseNum(std::string_view s, double& out) {
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

inline uint64_t num(std::string_view s) {
  uint64_t v = 0;
  parseNum(s, v);
  return v;
}

inline double percent(uint64_t part, uint64_t whole) {
  return whole == 0 ? 0.0 : static_cast<double>(part) / static_cast<double>(whole) * 100.0;
}

// Undoes the octal escapes (\040 and the like) of mount points in mountinfo.
inline std::string unescapeMount(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size()) {
      int v = 0;
      if (parseNum(s.substr(i + 1, 3), v, 8)) {
        out += static_cast<char>(v);
        i += 3;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

}  // namespace kesti::sysinfo::detail
