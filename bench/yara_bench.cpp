// YARA scanning in-process next to the yara command: the same files (400 distinct scripts and
// binaries of 16 to 256 KiB, one in ten carrying a marker) and the same 40 rules. In-process, each
// file goes through the collector's whole handling (open, hash, cache, scan); the command is
// started once per file with the rules, as a scanner process per file would be. Prints files per
// second for each, their ratio (goal: at least 5) and checks both found the same files; for
// scale, also the command over the whole directory in a single run.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/files.h"
#include "collectors/files/yarascan.h"

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

constexpr int kFiles = 400;
constexpr int kRules = 40;

std::string rulesText() {
  std::string text;
  for (int i = 0; i < kRules; ++i) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02X", i);
    text += "rule Family" + std::to_string(i) +
            " : loader {\n  meta:\n    id = " + std::to_string(i) +
            "\n  strings:\n    $a = \"kesti-bench-marker-" + std::to_string(i) +
            "\"\n    $b = { 6A 40 68 00 30 00 00 6A " + hex +
            " }\n    $c = /curl [a-z]{3,8}\\.example\\/stage" + std::to_string(i) +
            "/\n  condition:\n    any of them\n}\n";
  }
  return text;
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/kesti-yara-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const std::string dir = tmpl;
  const std::string rules = dir + "/rules.yar";
  const std::string drop = dir + "/drop";
  fs::create_directories(drop);
  if (!kesti::base::WriteFileAtomic(rules, rulesText(), 0644)) return 1;

  std::mt19937_64 rng(7);
  std::vector<std::string> files;
  std::set<std::string> marked;
  for (int i = 0; i < kFiles; ++i) {
    size_t size = (16u << 10) << (i % 5);  // 16 KiB to 256 KiB
    std::string bytes(size, '\0');
    for (auto& c : bytes) c = static_cast<char>(" abcdefghijklmnopqrstuvwxyz\n{}();=$"[rng() % 36]);
    const std::string path = drop + "/file" + std::to_string(i) + (i % 2 ? ".sh" : "");
    if (i % 10 == 0) {
      bytes.replace(size / 2, 24, "kesti-bench-marker-" + std::to_string(i % kRules));
      marked.insert(path);
    }
    if (!kesti::base::WriteFileAtomic(path, bytes, 0644)) return 1;
    files.push_back(path);
  }

  // In-process, through the collector.
  kesti::collectors::YARAScanCollector collector({drop}, rules, 0);
  if (!collector.loadRules()) return 1;
  kesti::collector::EventQueue out(kFiles + 1);
  kesti::ucef::HostInfo host;
  auto t0 = Clock::now();
  for (const auto& f : files) collector.handle(f, out, host);
  double ours = std::chrono::duration<double>(Clock::now() - t0).count();
  std::set<std::string> ours_found;
  for (;;) {
    auto got = out.RecvUntil(Clock::now(), {});
    if (got.status != kesti::base::RecvStatus::kValue) break;
    ours_found.insert(*(*got.value)->details.Find("file_path")->AsString());
  }

  // The command, once per file.
  std::set<std::string> theirs_found;
  t0 = Clock::now();
  for (const auto& f : files) {
    FILE* p = ::popen(("yara -g " + rules + " " + f + " 2>/dev/null").c_str(), "r");
    if (!p) return 1;
    char line[512];
    bool hit = false;
    while (std::fgets(line, sizeof line, p)) hit = true;
    if (::pclose(p) != 0) return 1;
    if (hit) theirs_found.insert(f);
  }
  double theirs = std::chrono::duration<double>(Clock::now() - t0).count();
  // For scale: the command over the whole directory in one run (rules compiled once).
  t0 = Clock::now();
  if (std::system(("yara -r " + rules + " " + drop + " >/dev/null 2>&1").c_str()) != 0) return 1;
  double one_run = std::chrono::duration<double>(Clock::now() - t0).count();
  fs::remove_all(dir);

  if (ours_found != marked || theirs_found != marked) {
    std::printf("yara bench: failed (in-process found %zu, yara found %zu, %zu marked)\n",
                ours_found.size(), theirs_found.size(), marked.size());
    return 1;
  }
  double a = kFiles / ours, b = kFiles / theirs;
  std::printf(
      "yara bench: %d files, %d rules: in-process %.0f files/s, yara command %.0f files/s, "
      "ratio %.1f (goal >= 5); yara over the directory in one run: %.0f files/s\n",
      kFiles, kRules, a, b, a / b, kFiles / one_run);
  return 0;
}
