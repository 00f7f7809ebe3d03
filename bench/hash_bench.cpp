// The file-hashing routine next to sha256sum: both hash the same 200 MiB file (already in the
// page cache) three times; prints the best MB/s of each and their ratio (goal: at least 0.9).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>

#include "base/files.h"
#include "collector/hashing.h"

using Clock = std::chrono::steady_clock;

int main() {
  char tmpl[] = "/tmp/kesti-hash-bench-XXXXXX";
  int fd = ::mkstemp(tmpl);
  if (fd < 0) return 1;
  const std::string path = tmpl;
  std::string block(1 << 20, '\0');
  std::mt19937_64 rng(42);
  for (size_t i = 0; i + 8 <= block.size(); i += 8) {
    uint64_t v = rng();
    block.replace(i, 8, reinterpret_cast<const char*>(&v), 8);
  }
  for (uint64_t written = 0; written < kesti::collector::kMaxHashSize; written += block.size()) {
    if (!kesti::base::WriteAll(fd, block)) return 1;
  }
  ::close(fd);
  const double mb = static_cast<double>(kesti::collector::kMaxHashSize) / 1e6;

  auto best = [](auto&& run) {
    double fastest = 1e9;
    for (int i = 0; i < 4; ++i) {  // the first run warms the cache and is not counted
      auto t0 = Clock::now();
      if (!run()) return -1.0;
      double s = std::chrono::duration<double>(Clock::now() - t0).count();
      if (i > 0) fastest = std::min(fastest, s);
    }
    return fastest;
  };
  std::string ours, theirs;
  double a = best([&] {
    auto d = kesti::collector::sha256FileLimited(path);
    if (d) ours = *d;
    return static_cast<bool>(d);
  });
  double b = best([&] {
    FILE* p = ::popen(("sha256sum " + path).c_str(), "r");
    if (!p) return false;
    char buf[128] = {};
    bool ok = std::fgets(buf, sizeof buf, p) != nullptr;
    ::pclose(p);
    theirs = std::string(buf).substr(0, 64);
    return ok;
  });
  ::unlink(path.c_str());
  if (a <= 0 || b <= 0 || ours != theirs) {
    std::printf("hash bench: failed (digests %s / %s)\n", ours.c_str(), theirs.c_str());
    return 1;
  }
  std::printf("sha256FileLimited: %.0f MB/s   sha256sum: %.0f MB/s   ratio %.2f   (200 MiB file)\n",
              mb / a, mb / b, b / a);
  return 0;
}
