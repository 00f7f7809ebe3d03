// CommandRecord: the signatures of the commands this agent has already handled, so that a
// captured command cannot be played again (a kill after the PID was reused, a command
// redelivered after a restart). An entry is dated by its command's own issued_at and kept as long
// as that command could still pass the age check; a local clock that jumps forward never empties
// the record. Entries survive restarts in an append-only file, which is refused, and every command
// with it, while another user could have written it.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>

#include "base/time.h"

namespace kesti::response {

class CommandRecord {
 public:
  using Clock = std::function<base::Time()>;
  static constexpr size_t kMaxEntries = 50000;

  enum class Verdict {
    kFirst,        // not seen before; recorded, on disk before FirstUse returns
    kReplay,       // already handled
    kUnavailable,  // the record cannot be trusted: nothing may run until it is mended
  };

  // Loads what path holds (path "" keeps the record in memory only) and rewrites it compacted.
  // retention: how long after its issued_at a command can still pass the age check (0: for ever,
  // the count bound alone then limits the record).
  CommandRecord(std::string path, base::Duration retention, size_t max_entries = kMaxEntries,
                Clock now = nullptr);
  ~CommandRecord();

  // The verdict on a signature (its normalised form: lower case, no white space around it) of a
  // command issued at issued_at; why receives the reason of kUnavailable. A record refused at
  // load is looked at again at every call, so that mending the file lets commands through again.
  Verdict FirstUse(std::string_view signature, base::Time issued_at, std::string* why = nullptr);
  size_t Size();

 private:
  bool loadLocked();
  bool stillTrustedLocked();
  void rewriteLocked();
  void expireLocked();
  void insertLocked(base::Time issued, std::string sig);

  std::mutex mu_;
  const std::string path_;
  const base::Duration retention_;
  const size_t max_;
  const Clock now_;
  std::multimap<base::Time, std::string> by_issue_;  // oldest issued_at first
  std::unordered_set<std::string> seen_;
  base::Time newest_{};        // the newest issued_at recorded
  std::string refused_;        // why the file is not trusted; "" when it is
  int fd_ = -1;                // the file, open for appending
  size_t lines_ = 0;           // lines in the file, to know when to compact it
  bool write_failed_ = false;  // logged once until a write works again
};

}  // namespace kesti::response
