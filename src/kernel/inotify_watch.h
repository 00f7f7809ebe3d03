// An inotify instance on the raw system calls: directories (or single files) registered one by
// one, events decoded with the path they concern. Used where the native tree watch cannot mark a
// filesystem or does not start.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.h"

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

class InotifyWatch {
 public:
  static constexpr uint32_t kMask = 0x00000fc6;  // modify, attrib, moves, create, delete,
                                                 // delete-self, move-self
  // A file created, moved in or written.
  static constexpr uint32_t kCreateOrWrite = 0x00000182;
  static base::Result<std::unique_ptr<InotifyWatch>> Open();
  ~InotifyWatch();
  InotifyWatch(const InotifyWatch&) = delete;
  InotifyWatch& operator=(const InotifyWatch&) = delete;

  int Fd() const { return fd_; }
  // Registers path; false when it cannot be watched (gone, unreadable, no watches left).
  bool Add(const std::string& path);
  // Registers path for the events of mask; the error says why it cannot be watched.
  base::Status Watch(const std::string& path, uint32_t mask);
  size_t Watched() const { return paths_.size(); }
  // Reads what is queued without waiting; a queue overflow adds to lost.
  void Read(std::vector<InotifyChange>& out, uint64_t& lost);
  // Waits up to timeout for changes and reads them; false, with nothing read, once token has
  // fired.
  bool Wait(std::stop_token token, std::chrono::milliseconds timeout,
            std::vector<InotifyChange>& out, uint64_t& lost);
  // Waits as Wait does and keeps, of what came, the paths of files (not directories) created,
  // moved in or written.
  bool WaitForFileWrites(std::stop_token token, std::chrono::milliseconds timeout,
                         std::vector<std::string>& paths, uint64_t& lost);

 private:
  explicit InotifyWatch(int fd) : fd_(fd) {}
  int fd_;
  std::unordered_map<int32_t, std::string> paths_;
};

}  // namespace kesti::kernel
