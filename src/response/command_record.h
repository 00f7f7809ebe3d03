// CommandRecord: the signatures of the commands this agent has already handled, so that a
// captured command cannot be played again (a kill after the PID was reused, a command
// redelivered after a restart). Entries are kept for a retention period after handling, at most
// a fixed number, and survive restarts in an append-only file.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>

#include "base/text.h"

namespace kesti::response {

class CommandRecord {
 public:
  using Clock = std::function<base::Time()>;
  static constexpr size_t kMaxEntries = 50000;

  // Loads what path holds (path "" keeps the record in memory only; a file another user can
  // write is not read), drops what is past retention, and rewrites the file compacted.
  CommandRecord(std::string path, base::Duration retention, size_t max_entries = kMaxEntries,
                Clock now = nullptr);
  ~CommandRecord();

  // True the first time a signature is offered (its normalised form: lower case, no white space
  // around it); it is then recorded, on disk before this returns. False for a repeat.
  bool FirstUse(std::string_view signature);
  size_t Size();

 private:
  void loadLocked();
  void rewriteLocked();
  void expireLocked(base::Time now);

  std::mutex mu_;
  const std::string path_;
  const base::Duration retention_;
  const size_t max_;
  const Clock now_;
  std::deque<std::pair<base::Time, std::string>> order_;  // oldest first
  std::unordered_set<std::string> seen_;
  int fd_ = -1;                // the file, open for appending
  size_t lines_ = 0;           // lines in the file, to know when to compact it
  bool write_failed_ = false;  // logged once until a write works again
};

}  // namespace kesti::response
