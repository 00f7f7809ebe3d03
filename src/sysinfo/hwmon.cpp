// The kernel's hardware-monitoring files: temperatures and fan speeds.
#include <dirent.h>

#include <algorithm>
#include <charconv>
#include <optional>

#include "base/files.h"
#include "base/text.h"
#include "sysinfo/read_util.h"
#include "sysinfo/sysinfo.h"

namespace kesti::sysinfo {

using detail::at;

namespace {

std::vector<std::string> sortedEntries(const std::string& dir, std::string_view prefix,
                                       std::string_view suffix = "") {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n.starts_with(prefix) && n.ends_with(suffix) && n.size() > prefix.size() + suffix.size()) {
      out.emplace_back(n);
    }
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

std::string trimmedFile(const std::string& path) {
  auto t = base::ReadFilePrefix(path, 4096);
  return t ? std::string(base::TrimSpace(*t)) : "";
}

std::optional<double> number(const std::string& path) {
  std::string t = trimmedFile(path);
  double v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (t.empty() || ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
  return v;
}

}  // namespace

base::Result<std::vector<TemperatureStat>> ReadTemperatures(const std::string& root) {
  std::vector<TemperatureStat> out;
  const std::string hwmon = at(root, "/sys/class/hwmon");
  for (const auto& dev : sortedEntries(hwmon, "hwmon")) {
    const std::string dir = hwmon + "/" + dev;
    const std::string name = trimmedFile(dir + "/name");
    for (const auto& input : sortedEntries(dir, "temp", "_input")) {
      const std::string base = input.substr(0, input.size() - 6);  // tempN
      auto milli = number(dir + "/" + input);
      if (!milli) continue;
      std::string label = trimmedFile(dir + "/" + base + "_label");
      std::string key = (name.empty() ? dev : name) + "_" + (label.empty() ? base : label);
      std::replace(key.begin(), key.end(), ' ', '_');
      TemperatureStat t{base::ToLower(key), *milli / 1000.0,
                        number(dir + "/" + base + "_max").value_or(0) / 1000.0,
                        number(dir + "/" + base + "_crit").value_or(0) / 1000.0};
      out.push_back(std::move(t));
    }
  }
  if (!out.empty()) return out;
  const std::string thermal = at(root, "/sys/class/thermal");
  for (const auto& zone : sortedEntries(thermal, "thermal_zone")) {
    const std::string dir = thermal + "/" + zone;
    auto milli = number(dir + "/temp");
    if (!milli) continue;
    std::string type = trimmedFile(dir + "/type");
    out.push_back({type.empty() ? zone : type, *milli / 1000.0, 0, 0});
  }
  if (out.empty()) return base::Error("no temperature sensor", base::ErrorKind::kNotFound);
  return out;
}

std::vector<FanStat> ReadFans(const std::string& root) {
  std::vector<FanStat> out;
  const std::string hwmon = at(root, "/sys/class/hwmon");
  for (const auto& dev : sortedEntries(hwmon, "hwmon")) {
    const std::string dir = hwmon + "/" + dev;
    for (const auto& input : sortedEntries(dir, "fan", "_input")) {
      auto rpm = number(dir + "/" + input);
      if (!rpm) continue;
      const std::string base = input.substr(0, input.size() - 6);  // fanN
      std::string label = trimmedFile(dir + "/" + base + "_label");
      if (label.empty()) {
        std::string name = trimmedFile(dir + "/name");
        label = name.empty() ? base : name + " " + base;
      }
      out.push_back({label, *rpm});
    }
  }
  return out;
}

}  // namespace kesti::sysinfo
