#include "base/memory.h"

#include <malloc.h>

#include <atomic>

namespace kesti::base {

namespace {

constexpr int kArenas = 4;
constexpr int kMapFrom = 256 * 1024;
std::atomic<int64_t> last_release{0};

}  // namespace

void TuneAllocator() {
  ::mallopt(M_ARENA_MAX, kArenas);
  // A fixed threshold also ends its raising as large blocks are freed.
  ::mallopt(M_MMAP_THRESHOLD, kMapFrom);
}

bool ReleaseFreeMemory(std::chrono::steady_clock::duration min_gap) {
  const int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
  int64_t last = last_release.load();
  if (last != 0 && now - last < min_gap.count()) return false;
  if (!last_release.compare_exchange_strong(last, now)) return false;  // another caller does it
  ::malloc_trim(0);
  return true;
}

}  // namespace kesti::base
