// The allocator's hold on memory a long-lived agent freed. glibc keeps what a thread freed in
// that thread's arena, and raises its threshold for mapping large blocks each time one is freed,
// so the transient buffers of a scan of a large host (every process's files, a command's output)
// stay resident long after the scan. The agent bounds the arenas, keeps large blocks mapped, and
// gives free pages back after its collection cycles.
#pragma once

#include <chrono>

namespace kesti::base {

// Sets the allocator's limits for the agent's run: a few arenas, blocks of 256 KiB and more
// mapped and unmapped on their own. Called once, before any thread starts.
void TuneAllocator();

// Gives the allocator's free pages back to the system (malloc_trim), at most once per min_gap
// across every caller; returns whether it did.
bool ReleaseFreeMemory(std::chrono::steady_clock::duration min_gap = std::chrono::seconds(10));

}  // namespace kesti::base
