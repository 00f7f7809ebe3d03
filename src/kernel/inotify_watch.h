// The inotify records as the kernel writes them, decoded; the instance that reads them is the file
// event hub's (kernel/file_events.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kesti::kernel {

struct InotifyRecord {
  int32_t wd = 0;
  uint32_t mask = 0;
  std::string name;  // "" for an event on the watched object itself
};

// Decodes the records of buf; a record that runs past the end ends the decoding.
std::vector<InotifyRecord> DecodeInotify(std::string_view buf);

struct InotifyChange {
  std::string path;
  uint32_t mask = 0;
};

// Modify, attrib, moves, create, delete, delete-self, move-self.
inline constexpr uint32_t kInotifyMask = 0x00000fc6;
// A file created, moved in or written.
inline constexpr uint32_t kCreateOrWrite = 0x00000182;

}  // namespace kesti::kernel
